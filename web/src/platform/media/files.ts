// Media files of the Vault: their kinds, their bytes, and object URLs (cached per
// path for the life of the page).

import { vaultFs } from '../vault/vault-files';
export const MEDIA_TYPES: Record<string, string> = {
  jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp', svg: 'image/svg+xml', heic: 'image/heic',
  mp3: 'audio/mpeg', m4a: 'audio/mp4', wav: 'audio/wav', ogg: 'audio/ogg', aac: 'audio/aac', flac: 'audio/flac',
  mp4: 'video/mp4', mov: 'video/quicktime', webm: 'video/webm', pdf: 'application/pdf',
};

export type MediaKind = 'image' | 'audio' | 'video' | 'pdf' | null;

const extOf = (path: string) => path.slice(path.lastIndexOf('.') + 1).toLowerCase();

export function mediaKind(path: string): MediaKind {
  const ext = extOf(path);
  if (['jpg', 'jpeg', 'png', 'gif', 'webp', 'svg', 'heic'].includes(ext)) return 'image';
  if (['mp3', 'm4a', 'wav', 'ogg', 'aac', 'flac'].includes(ext)) return 'audio';
  if (['mp4', 'mov', 'webm'].includes(ext)) return 'video';
  if (ext === 'pdf') return 'pdf';
  return null;
}

export const mediaType = (path: string) => MEDIA_TYPES[extOf(path)] ?? 'application/octet-stream';

export async function fileBytes(path: string): Promise<Uint8Array> {
  const bin = atob(await vaultFs.readFile(path));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

const urls = new Map<string, Promise<string>>();

export function objectUrl(path: string): Promise<string> {
  let p = urls.get(path);
  if (!p) {
    p = fileBytes(path).then((bytes) => URL.createObjectURL(new Blob([bytes], { type: mediaType(path) })));
    p.catch(() => urls.delete(path));
    urls.set(path, p);
  }
  return p;
}
