// Media files as object URLs (cached per path for the life of the page), and
// the lookup of embedded names.
import { plugins } from '../../../platform/ipc';
import { fileService } from '../../../platform/vault';

export const MEDIA_TYPES: Record<string, string> = {
  jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp', svg: 'image/svg+xml', heic: 'image/heic',
  mp3: 'audio/mpeg', m4a: 'audio/mp4', wav: 'audio/wav', ogg: 'audio/ogg', aac: 'audio/aac', flac: 'audio/flac',
  mp4: 'video/mp4', mov: 'video/quicktime', webm: 'video/webm', pdf: 'application/pdf',
};

export type MediaKind = 'image' | 'audio' | 'video' | 'pdf' | null;

export function mediaKind(path: string): MediaKind {
  const ext = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  if (['jpg', 'jpeg', 'png', 'gif', 'webp', 'svg', 'heic'].includes(ext)) return 'image';
  if (['mp3', 'm4a', 'wav', 'ogg', 'aac', 'flac'].includes(ext)) return 'audio';
  if (['mp4', 'mov', 'webm'].includes(ext)) return 'video';
  if (ext === 'pdf') return 'pdf';
  return null;
}

const urls = new Map<string, Promise<string>>();

export async function fileBytes(path: string): Promise<Uint8Array> {
  const bin = atob(await plugins.fs.readFile(path));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

export function objectUrl(path: string): Promise<string> {
  let p = urls.get(path);
  if (!p) {
    p = fileBytes(path).then((bytes) => {
      const ext = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
      return URL.createObjectURL(new Blob([bytes], { type: MEDIA_TYPES[ext] ?? 'application/octet-stream' }));
    });
    p.catch(() => urls.delete(path));
    urls.set(path, p);
  }
  return p;
}

const vaultFiles = new Map<string, Promise<string[]>>();

export function listVaultFiles(vault: string): Promise<string[]> {
  let p = vaultFiles.get(vault);
  if (!p) {
    p = fileService.listFiles(vault);
    vaultFiles.set(vault, p);
  }
  return p;
}

// Where an embedded name lives: beside the note, its "assets", the Vault root, the
// Vault's "assets", then any Vault file of that name (case ignored).
export async function resolveEmbed(name: string, notePath: string, vault: string): Promise<string> {
  if (name.startsWith('/')) return name;
  const dir = notePath.slice(0, notePath.lastIndexOf('/'));
  for (const c of [`${dir}/${name}`, `${dir}/assets/${name}`, `${vault}/${name}`, `${vault}/assets/${name}`]) {
    if (await fileService.exists(c)) return c;
  }
  const lower = name.toLowerCase();
  const hit = (await listVaultFiles(vault)).find((p) => p.slice(p.lastIndexOf('/') + 1).toLowerCase() === lower);
  return hit ?? `${vault}/${name}`;
}
