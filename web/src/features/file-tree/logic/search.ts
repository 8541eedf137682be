// What the search panel lists for a query over the manifest.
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
