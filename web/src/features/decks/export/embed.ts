// Images made part of an exported file (the HTML page, the PPTX, a share upload):
// each reference becomes a data: URL. A local file (any plain path, or the web
// view's asset-protocol address of one) is read only when it lies inside the open
// Vault and outside its private folders; the Vault's file door refuses links and
// files with a second name, so a link cannot lead the read elsewhere. Anything else
// is left out and counted, so that the export can say how many it dropped.
import { baseName, isAbsolutePath, vaultAbsolute, vaultRelative } from '../../../base/paths';
import { bytesToBase64 } from '../../../platform/vault/vault-files';
import { PRISM_ASSETS_FOLDER } from '../format/assets';
import { imageMimeType } from '../folder/images';

export interface EmbedPorts {
  vaultRoot: string;
  // True for a private path, and for every path while the private set is not ready.
  isPrivate(path: string): boolean;
  readBytes(path: string): Promise<Uint8Array>;
  // Remote and blob: addresses; null when they cannot be had.
  fetchBytes(url: string): Promise<{ bytes: Uint8Array; type: string } | null>;
}

export type ImageRef =
  | { kind: 'data'; url: string }
  | { kind: 'fetch'; url: string }
  | { kind: 'local'; path: string }
  | { kind: 'refused'; reason: 'outside' | 'private' };

// The web view's addresses of local files: "asset://localhost/<path>" and
// "http(s)://asset.localhost/<path>", the path percent-encoded.
function assetPath(ref: string): string | null {
  const m = /^(?:asset:\/\/localhost|https?:\/\/asset\.localhost)\/(.*)$/i.exec(ref);
  if (!m) return null;
  try {
    const p = decodeURIComponent(m[1].split(/[?#]/)[0]);
    return /^[A-Za-z]:[\\/]/.test(p) ? p : `/${p.replace(/^\/+/, '')}`;
  } catch {
    return '';
  }
}

// What a reference is, and for a local file whether it may be read.
export function classifyImageRef(ref: string, vaultRoot: string, isPrivate: (path: string) => boolean): ImageRef {
  const v = ref.trim();
  if (/^data:/i.test(v)) return { kind: 'data', url: v };
  const asset = assetPath(v);
  if (asset === null && /^(?:https?:|blob:)/i.test(v)) return { kind: 'fetch', url: v };
  const local = asset ?? v;
  if (!vaultRoot || local === '' || /^[a-z][a-z0-9+.-]*:\/\//i.test(local)) return { kind: 'refused', reason: 'outside' };
  const rel = vaultRelative(vaultRoot, isAbsolutePath(local) ? local : local.replace(/^\.\//, ''));
  if (rel === null || rel === '') return { kind: 'refused', reason: 'outside' };
  const abs = vaultAbsolute(vaultRoot, rel);
  if (isPrivate(abs) || isPrivate(rel)) return { kind: 'refused', reason: 'private' };
  return { kind: 'local', path: abs };
}

export const bytesToDataUrl = (bytes: Uint8Array, type: string) => `data:${type};base64,${bytesToBase64(bytes)}`;

export class ImageEmbedder {
  private readonly done = new Map<string, Promise<string>>();
  // References left out: refused by the rule, or unreadable.
  readonly skipped = new Set<string>();
  constructor(private readonly ports: EmbedPorts) {}

  // The data: URL of a reference, "" when it is left out. Each reference is read once.
  embed(ref: string | null | undefined): Promise<string> {
    if (!ref || ref.trim() === '' || ref.trim() === 'none') return Promise.resolve('');
    let p = this.done.get(ref);
    if (!p) {
      p = this.read(ref).then((url) => {
        if (!url) this.skipped.add(ref);
        return url;
      });
      this.done.set(ref, p);
    }
    return p;
  }

  private async read(ref: string): Promise<string> {
    const c = classifyImageRef(ref, this.ports.vaultRoot, (p) => this.ports.isPrivate(p));
    if (c.kind === 'data') return c.url;
    if (c.kind === 'refused') {
      console.warn(`[Vized] Image left out of the export (${c.reason}):`, baseName(ref));
      return '';
    }
    if (c.kind === 'fetch') {
      const got = await this.ports.fetchBytes(c.url).catch(() => null);
      return got ? bytesToDataUrl(got.bytes, got.type || imageMimeType(c.url)) : '';
    }
    const own = await this.local(c.path);
    if (own) return own;
    // A deck moved from another machine: its images may sit in this Vault's assets folder.
    const fallback = vaultAbsolute(this.ports.vaultRoot, `${PRISM_ASSETS_FOLDER}/${baseName(c.path)}`);
    if (fallback === c.path || this.ports.isPrivate(fallback)) return '';
    const found = await this.local(fallback);
    if (found) console.info('[Vized] Image found in the assets folder (cross-platform fallback):', baseName(c.path));
    return found;
  }

  private async local(path: string): Promise<string> {
    try {
      const bytes = await this.ports.readBytes(path);
      // Checked again after the read: roots that arrived meanwhile still count.
      if (this.ports.isPrivate(path)) return '';
      return bytesToDataUrl(bytes, imageMimeType(path));
    } catch {
      return '';
    }
  }
}
