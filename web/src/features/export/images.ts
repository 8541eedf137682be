// Images of a note made self-contained for export: every embed and image whose
// reference names an image file is looked up beside the note and in the Vault,
// read once, and written back as a base64 data URI. Nothing is fetched from the
// network, and nothing inside a private folder is read.
import { vaultRoot } from '../../base/paths';
import { imageSize, type PixelSize } from './image-size';

export const MAX_IMAGE_BYTES = 20 * 1024 * 1024;
export const MAX_TOTAL_IMAGE_BYTES = 64 * 1024 * 1024;

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'heic', 'bmp', 'tiff'];
const MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  svg: 'image/svg+xml',
  heic: 'image/heic',
  bmp: 'image/bmp',
  tiff: 'image/tiff',
};

export type UnresolvedReason = 'unsafe_reference' | 'not_found' | 'private' | 'too_large' | 'total_too_large' | 'read_failed';

export interface EmbeddedImage extends PixelSize {
  mime: string;
  bytes: Uint8Array;
}

export interface ResolvedImages {
  markdown: string;
  imageMap: Map<string, EmbeddedImage>; // data URI → its bytes and size
  unresolved: { reference: string; reason: UnresolvedReason }[];
  assetCount: number;
}

// What the resolution reads through: the file plug-in in the app, a fake in tests.
export interface ImageIo {
  size(path: string): Promise<number | null>; // null: no such regular file
  read(path: string): Promise<Uint8Array>;
  // The private folders of the Vault (absolute paths); a failure means none can be trusted.
  privateRoots(): Promise<string[]>;
}

// `name` without its query and fragment.
function bare(name: string): string {
  return name.replace(/[?#].*$/, '');
}

export function extensionOf(name: string): string {
  const b = bare(name);
  const slash = b.lastIndexOf('/');
  const dot = b.lastIndexOf('.');
  return dot > slash ? b.slice(dot + 1).toLowerCase() : '';
}

export function hasImageExtension(name: string): boolean {
  return IMAGE_EXTENSIONS.includes(extensionOf(name));
}

export function mimeForExtension(ext: string): string {
  return MIME[ext.toLowerCase()] ?? 'image/png';
}

const EMBED = /!\[\[([^\]\n]+?)\]\]/g;
const IMAGE = /!\[((?:\\.|[^\]\\\n])*)\]\(\s*(<[^>\n]*>|[^\s)]+)(?:\s+(?:"[^"\n]*"|'[^'\n]*'))?\s*\)/g;

interface Occurrence {
  start: number;
  end: number;
  alt: string;
  reference: string;
}

function decodeReference(raw: string): string {
  const r = raw.startsWith('<') && raw.endsWith('>') ? raw.slice(1, -1) : raw;
  try {
    return decodeURI(r);
  } catch {
    return r;
  }
}

function unescapeAlt(alt: string): string {
  return alt.replace(/\\([\\\]\[])/g, '$1');
}

export function collectImageReferences(markdown: string): Occurrence[] {
  const out: Occurrence[] = [];
  for (const m of markdown.matchAll(EMBED)) {
    const [name, alt] = m[1].split('|', 2);
    const reference = name.trim();
    if (!hasImageExtension(reference) || /^data:/i.test(reference)) continue;
    out.push({ start: m.index!, end: m.index! + m[0].length, alt: (alt ?? reference).trim(), reference });
  }
  for (const m of markdown.matchAll(IMAGE)) {
    const reference = decodeReference(m[2]);
    if (!hasImageExtension(reference) || /^data:/i.test(reference)) continue;
    out.push({ start: m.index!, end: m.index! + m[0].length, alt: unescapeAlt(m[1]), reference });
  }
  return out.sort((a, b) => a.start - b.start);
}

export function unsafeReference(reference: string): boolean {
  const r = bare(reference);
  if (r.startsWith('/') || /^[A-Za-z]:/.test(r) || r.includes('\\') || r.includes('\0')) return true;
  if (/^(?:data|https?):/i.test(reference) || /^[A-Za-z][A-Za-z0-9+.-]*:/.test(r)) return true;
  return r.split('/').some((c) => c === '' || c === '.' || c === '..');
}

const trimSlash = (p: string) => vaultRoot(p);
const parentOf = (p: string) => {
  const t = trimSlash(p);
  const i = t.lastIndexOf('/');
  return i <= 0 ? '/' : t.slice(0, i);
};
const join = (dir: string, rel: string) => `${trimSlash(dir)}/${rel}`;

export function insideAny(path: string, roots: string[]): boolean {
  return roots.some((root) => {
    const r = trimSlash(root);
    return path === r || path.startsWith(`${r}/`);
  });
}

// The folders a reference is looked up in, first hit wins.
export function searchFolders(vaultRoot: string, currentFile: string | null): string[] {
  const dirs: string[] = [];
  if (currentFile) {
    const here = parentOf(currentFile);
    dirs.push(here, join(here, 'assets'));
  }
  dirs.push(trimSlash(vaultRoot), join(vaultRoot, 'assets'));
  return dirs.filter((d, i) => dirs.indexOf(d) === i);
}

function base64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function dataUriToBytes(uri: string): { mime: string; bytes: Uint8Array } | null {
  const m = /^data:([^;,]+);base64,([A-Za-z0-9+/=]*)$/.exec(uri);
  if (!m) return null;
  const bin = atob(m[2]);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return { mime: m[1], bytes };
}

const escapeAlt = (alt: string) => alt.replace(/[\\\]]/g, (c) => `\\${c}`);

export async function resolveImagesForExport(
  markdown: string,
  vaultRoot: string,
  currentFile: string | null,
  io: ImageIo,
): Promise<ResolvedImages> {
  const found = collectImageReferences(markdown);
  const imageMap = new Map<string, EmbeddedImage>();
  const unresolved: ResolvedImages['unresolved'] = [];
  if (found.length === 0) return { markdown, imageMap, unresolved, assetCount: 0 };

  let privateRoots: string[] | null;
  try {
    privateRoots = await io.privateRoots();
  } catch {
    privateRoots = null; // unknown: every file counts as private
  }
  const folders = searchFolders(vaultRoot, currentFile);
  const byReference = new Map<string, { uri: string } | { reason: UnresolvedReason }>();
  let total = 0;

  const resolveOne = async (reference: string): Promise<{ uri: string } | { reason: UnresolvedReason }> => {
    if (unsafeReference(reference)) return { reason: 'unsafe_reference' };
    const rel = bare(reference);
    let hit: { path: string; size: number } | null = null;
    for (const dir of folders) {
      const path = join(dir, rel);
      const size = await io.size(path).catch(() => null);
      if (size !== null) {
        hit = { path, size };
        break;
      }
    }
    if (!hit) return { reason: 'not_found' };
    if (privateRoots === null || insideAny(hit.path, privateRoots)) return { reason: 'private' };
    if (hit.size > MAX_IMAGE_BYTES) return { reason: 'too_large' };
    if (total + hit.size > MAX_TOTAL_IMAGE_BYTES) return { reason: 'total_too_large' };
    let bytes: Uint8Array;
    try {
      bytes = await io.read(hit.path);
    } catch {
      return { reason: 'read_failed' };
    }
    if (bytes.length > MAX_IMAGE_BYTES) return { reason: 'too_large' };
    if (total + bytes.length > MAX_TOTAL_IMAGE_BYTES) return { reason: 'total_too_large' };
    const mime = mimeForExtension(extensionOf(rel));
    const size = imageSize(bytes, mime);
    if (!size) return { reason: 'read_failed' };
    total += Math.max(hit.size, bytes.length);
    const uri = `data:${mime};base64,${base64(bytes)}`;
    imageMap.set(uri, { mime, bytes, ...size });
    return { uri };
  };

  let out = '';
  let at = 0;
  for (const occ of found) {
    if (occ.start < at) continue; // inside an occurrence already taken
    let r = byReference.get(occ.reference);
    if (!r) {
      r = await resolveOne(occ.reference);
      byReference.set(occ.reference, r);
      if ('reason' in r) unresolved.push({ reference: occ.reference, reason: r.reason });
    }
    out += markdown.slice(at, occ.start);
    out += 'uri' in r ? `![${escapeAlt(occ.alt)}](${r.uri})` : markdown.slice(occ.start, occ.end);
    at = occ.end;
  }
  out += markdown.slice(at);
  return { markdown: out, imageMap, unresolved, assetCount: imageMap.size };
}
