// Local slide images for display: a path in a deck is read once through the Vault's
// file door and served from then on as an object URL of its bytes. At most three
// reads run at a time; a path that cannot be read is looked for by its file name in
// the Vault's assets folder (a deck moved from another machine keeps its images).
// The cache and the queue live as long as the window; object URLs are never revoked.
import { baseName, isAbsolutePath, vaultAbsolute } from '../../../base/paths';
import { vaultFiles } from '../../../platform/vault';
import { useAppStore } from '../../../workbench';
import type { Slide } from '../format/deck';
import { PRISM_ASSETS_FOLDER } from '../format/assets';

export const MAX_CONCURRENT_READS = 3;

const cache = new Map<string, string>();
const pending = new Map<string, Promise<string>>();
let active = 0;
const waiting: Array<() => void> = [];

let vaultRoot = useAppStore.getState().vaultPath ?? '';
useAppStore.subscribe((s) => {
  vaultRoot = s.vaultPath ?? '';
});

export const isLocalPath = (path: string) => !/^(?:blob:|https?:\/\/|data:)/i.test(path);

const MIME: Record<string, string> = { jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif', svg: 'image/svg+xml' };
export const imageMimeType = (path: string) => MIME[(/\.([^./\\]+)$/.exec(path)?.[1] ?? '').toLowerCase()] ?? 'image/png';

async function acquire(): Promise<void> {
  if (active < MAX_CONCURRENT_READS) {
    active++;
    return;
  }
  await new Promise<void>((resolve) => waiting.push(resolve));
}

function release(): void {
  const next = waiting.shift();
  if (next) next();
  else active--;
}

// Where a path as written in a deck lies: absolute, or below the open Vault.
function absolute(path: string): string {
  const p = path.replace(/\\/g, '/');
  return isAbsolutePath(p) ? p : vaultAbsolute(vaultRoot, p);
}

async function readAsUrl(path: string): Promise<string | null> {
  try {
    const { bytes } = await vaultFiles.readBytes(path);
    return URL.createObjectURL(new Blob([bytes as BlobPart], { type: imageMimeType(path) }));
  } catch {
    return null;
  }
}

// A displayable address for a path; "" when it has none or cannot be read. Never throws.
export async function resolveImageUrl(path: string | null | undefined): Promise<string> {
  if (!path || path.trim() === '' || path.trim() === 'none') return '';
  const key = path;
  if (!isLocalPath(key)) return key;
  const hit = cache.get(key);
  if (hit) return hit;
  // One read per path: a second request for a path being read waits for that read.
  const reading = pending.get(key);
  if (reading) return reading;
  const read = readOnce(key);
  pending.set(key, read);
  try {
    return await read;
  } finally {
    pending.delete(key);
  }
}

async function readOnce(key: string): Promise<string> {
  await acquire();
  try {
    const again = cache.get(key);
    if (again) return again;
    const first = absolute(key.trim());
    let url = await readAsUrl(first);
    if (url === null && vaultRoot) {
      const fallback = vaultAbsolute(vaultRoot, `${PRISM_ASSETS_FOLDER}/${baseName(first)}`);
      if (fallback !== first) url = await readAsUrl(fallback);
    }
    if (url === null) {
      console.warn('[Vized] Image not found:', baseName(first));
      return '';
    }
    cache.set(key, url);
    return url;
  } finally {
    release();
  }
}

// The cached address of a local path, the path itself when it is not local, else nothing.
export function resolveImageSync(path: string | null | undefined): string | undefined {
  if (!path || path.trim() === '' || path.trim() === 'none') return undefined;
  return isLocalPath(path) ? cache.get(path) : path;
}

export function cacheImageBlobUrl(path: string, url: string): void {
  cache.set(path, url);
}

// Every distinct local image of the slides that is not cached yet, one after the other.
export async function resolveAllImages(slides: readonly Slide[]): Promise<Map<string, string>> {
  const paths = new Set<string>();
  for (const s of slides) {
    for (const p of [s.image, s.bgImage, ...(s.imageUrls ?? [])]) {
      if (p && p.trim() !== '' && p.trim() !== 'none' && isLocalPath(p) && !cache.has(p)) paths.add(p);
    }
  }
  const out = new Map<string, string>();
  for (const p of paths) {
    const url = await resolveImageUrl(p);
    if (url) out.set(p, url);
  }
  return out;
}

// For tests: forget every cached address.
export function clearImageCache(): void {
  cache.clear();
}
