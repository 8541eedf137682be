// What the search panel lists for a query over the manifest.
import { vaultRoot } from '../../../base/paths';
import { searchManifest, type SearchableEntry } from './fuzzy';

export interface PanelEntry extends SearchableEntry {
  path: string;
  name: string;
  tags: readonly string[];
}

export const isTagQuery = (q: string) => q.startsWith('#') && q.length > 1;

// Files whose name matches: queries of 2 to 24 characters without white space, or
// ending in an extension; names starting with the query (containing it when it
// ends in an extension); at most 5.
export function fileNameHits<E extends PanelEntry>(manifest: readonly E[], query: string): E[] {
  const q = query.trim();
  const withExt = /\.[A-Za-z0-9]{1,6}$/.test(q);
  if (!withExt && (q.length < 2 || q.length > 24 || /\s/.test(q))) return [];
  const lower = q.toLowerCase();
  return searchManifest(manifest, q, 8, false)
    .filter((e) => !e.isDir && (withExt ? e.nameWithExt.toLowerCase().includes(lower) : e.nameWithExt.toLowerCase().startsWith(lower)))
    .slice(0, 5);
}

export function tagHits<E extends PanelEntry>(manifest: readonly E[], query: string): E[] {
  const t = query.slice(1).toLowerCase().replace(/^#/, '');
  return manifest.filter((e) => !e.isDir && e.tags.some((x) => x.toLowerCase().replace(/^#/, '').includes(t))).slice(0, 30);
}

// Full-text hits and their modality buckets: images, audio and video by
// extension, everything else (PDF and text) is a document.
export type Modality = 'all' | 'document' | 'image' | 'audio' | 'video';
export const MODALITIES: readonly Modality[] = ['all', 'document', 'image', 'audio', 'video'];

const BUCKETS: Record<string, Exclude<Modality, 'all'>> = {
  png: 'image', jpg: 'image', jpeg: 'image', webp: 'image', heic: 'image', heif: 'image',
  mp3: 'audio', m4a: 'audio', wav: 'audio', aac: 'audio', flac: 'audio', ogg: 'audio',
  mp4: 'video', mov: 'video', webm: 'video', avi: 'video',
};

export function hitModality(path: string): Exclude<Modality, 'all'> {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return (dot > 0 && BUCKETS[name.slice(dot + 1).toLowerCase()]) || 'document';
}

// A hit's bucket: its media type when that names image, audio or video (PDF and text
// are documents), else by its extension.
export function hitBucket(h: { path: string; mediaType?: string }): Exclude<Modality, 'all'> {
  const m = h.mediaType;
  if (m === 'image' || m === 'audio' || m === 'video') return m;
  if (m === 'pdf' || m === 'text') return 'document';
  return hitModality(h.path);
}

export function modalityCounts(hits: readonly { path: string; mediaType?: string }[]): Record<Modality, number> {
  const counts: Record<Modality, number> = { all: hits.length, document: 0, image: 0, audio: 0, video: 0 };
  for (const h of hits) counts[hitBucket(h)]++;
  return counts;
}

// The hits of the open Vault (the root itself or below it) in the chosen bucket.
export function vaultHits<H extends { path: string; mediaType?: string }>(hits: readonly H[], vault: string, modality: Modality): H[] {
  const root = vaultRoot(vault);
  return hits.filter((h) => (h.path === root || h.path.startsWith(`${root}/`)) && (modality === 'all' || hitBucket(h) === modality));
}

// The image and video filters show the hits as a gallery of tiles.
export const showsGallery = (modality: Modality) => modality === 'image' || modality === 'video';
