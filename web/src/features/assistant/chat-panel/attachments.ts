// Files from outside the Vault attached to a message: which ones the composer
// takes (private ones and files over 60 MiB are refused), how they are stored in
// the history's assets folder (photos re-encoded as JPEG, at most 1200 pixels
// wide) and how the message references them.
import { vaultRoot } from '../../../base/paths';
import { t } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { fileTypeOf, useChatStore, type SelectedItem } from './store';

import { vaultFs } from '../../../platform/vault/vault-files';
import { outsideFiles } from '../../../platform/vault/outside-files';
import { engine } from '../../../workbench/registry';
export const MAX_EXTERNAL_FILE_BYTES = 60 * 1024 * 1024;
export const PHOTO_MAX_WIDTH = 1200;
export const PHOTO_QUALITY = 0.8;
export const ASSETS_DIR = 'SARVOKETRA/history/assets';

const root = (vault: string) => vaultRoot(vault);
const extOf = (name: string) => (name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : '');
export const assetsDir = (vault: string) => `${root(vault)}/${ASSETS_DIR}`;

export interface Admission {
  items: SelectedItem[];
  // What the composer says about the files it did not take (translated).
  notices: string[];
}

// Paths dropped on the panel or chosen in the file dialog. A Vault file is added as
// a picked file; anything else as an external item.
export async function admitExternalPaths(paths: readonly string[], vault: string | null): Promise<Admission> {
  const items: SelectedItem[] = [];
  const notices: string[] = [];
  const base = vault ? root(vault) : '';
  // Until the private folders are known every path counts as private.
  if (vault && !engine('private-domain').isSanctumSetReady()) await engine('private-domain').initSanctumSet(vault).catch(() => undefined);
  for (const raw of paths) {
    const p = raw.replace(/\\/g, '/');
    const name = p.split('/').pop() || p;
    if (engine('private-domain').isSanctumPath(p)) {
      if (!notices.includes(t('chat.sanctum_skipped'))) notices.push(t('chat.sanctum_skipped'));
      continue;
    }
    // A link is not followed: what it points to could lie in a private folder.
    const st = await outsideFiles.stat(p).catch(() => null);
    if (!st || !st.isFile || st.isSymlink) continue;
    if (st.size > MAX_EXTERNAL_FILE_BYTES) {
      notices.push(t('chat.file_too_large_named', { name }));
      continue;
    }
    const inVault = base !== '' && p.startsWith(`${base}/`);
    items.push({ type: inVault ? 'file' : 'external', path: p, name, fileType: fileTypeOf(name) });
  }
  return { items, notices };
}

// The size a photo is stored at: its own when it is at most 1200 pixels wide, else
// scaled down to 1200 wide, the aspect ratio kept.
export function photoTargetSize(width: number, height: number): { width: number; height: number } {
  if (width <= PHOTO_MAX_WIDTH) return { width, height };
  return { width: PHOTO_MAX_WIDTH, height: Math.max(1, Math.round((height * PHOTO_MAX_WIDTH) / width)) };
}

// The name an attachment gets in the assets folder. A photo that was re-encoded is
// JPEG whatever it was before, and is named so.
export function storedAttachmentName(item: Pick<SelectedItem, 'name' | 'fileType'>, millis: number, reencoded = false): string {
  const ext = extOf(item.name);
  if (item.fileType === 'image') return `img_${millis}.${reencoded ? 'jpg' : ext || 'jpg'}`;
  if (item.fileType === 'audio') return `audio_${millis}.${ext || 'webm'}`;
  return `file_${millis}.${ext || 'bin'}`;
}

// The line of the message that refers to a stored attachment (or, for a photo that
// could not be stored, says which one it was).
export function attachmentReference(item: Pick<SelectedItem, 'name' | 'fileType'>, stored: string | null): string {
  if (stored === null) return item.fileType === 'image' ? `[📷 ${item.name}]` : `[${item.name}]`;
  const target = `<assets/${stored}>`;
  if (item.fileType === 'image') return `![${item.name}](${target})`;
  if (item.fileType === 'audio') return `[🎙 Voice](${target})`;
  return `[${item.name}](${target})`;
}

export function base64ToBytes(data: string): Uint8Array {
  const bin = atob(data);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

const IMAGE_MIME: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', bmp: 'image/bmp', svg: 'image/svg+xml',
};

// A photo decoded by the web view and drawn again as JPEG (on white, as JPEG has no
// transparency). Null when the web view cannot decode it.
export async function reencodePhoto(name: string, data: string): Promise<string | null> {
  try {
    const blob = new Blob([base64ToBytes(data) as BlobPart], { type: IMAGE_MIME[extOf(name)] ?? 'application/octet-stream' });
    const url = URL.createObjectURL(blob);
    let img: HTMLImageElement;
    try {
      img = await new Promise<HTMLImageElement>((resolve, reject) => {
        const el = new Image();
        el.onload = () => resolve(el);
        el.onerror = () => reject(new Error('decode failed'));
        el.src = url;
      });
    } finally {
      URL.revokeObjectURL(url);
    }
    if (!img.naturalWidth || !img.naturalHeight) return null;
    const size = photoTargetSize(img.naturalWidth, img.naturalHeight);
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, size.width, size.height);
    ctx.drawImage(img, 0, 0, size.width, size.height);
    const jpeg = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', PHOTO_QUALITY));
    if (!jpeg || jpeg.type !== 'image/jpeg') return null;
    return bytesToBase64(new Uint8Array(await jpeg.arrayBuffer()));
  } catch {
    return null;
  }
}

export interface StoredAttachment {
  stored: string | null; // the name in the assets folder; null when it could not be stored
  data: string; // base64 of what is sent with the message
  mimeType: string | null; // set when it differs from the one the name implies
}

type Reencode = (name: string, data: string) => Promise<string | null>;

// Copies an external file into the assets folder; photos are stored re-encoded. A
// photo the web view cannot re-encode is sent as it is and referenced by name only.
// Null when the file cannot be read at all.
export async function storeExternalAttachment(
  vault: string,
  item: SelectedItem,
  millis = Date.now(),
  reencode: Reencode = reencodePhoto,
): Promise<StoredAttachment | null> {
  const dir = assetsDir(vault);
  const original = await outsideFiles.readBase64(item.path).catch(() => null);
  if (original === null) return null;
  await vaultFs.mkdir(dir, true).catch(() => undefined);
  if (item.fileType === 'image') {
    const jpeg = await reencode(item.name, original);
    if (jpeg === null) return { stored: null, data: original, mimeType: null };
    const stored = storedAttachmentName(item, millis, true);
    const ok = await vaultFs.writeFile(`${dir}/${stored}`, jpeg).then(() => true, () => false);
    return { stored: ok ? stored : null, data: jpeg, mimeType: 'image/jpeg' };
  }
  const stored = storedAttachmentName(item, millis);
  const ok = await outsideFiles.copyIntoVault(item.path, `${dir}/${stored}`).then(() => true, () => false);
  return { stored: ok ? stored : null, data: original, mimeType: null };
}

let noticeTimer: ReturnType<typeof setTimeout> | null = null;

function applyAdmission({ items, notices }: Admission): void {
  const store = useChatStore.getState();
  for (const item of items) store.addSelectedItem(item);
  if (notices.length === 0) return;
  const text = notices.join(' ');
  store.setIndicator(text);
  if (noticeTimer) clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    if (useChatStore.getState().memoryIndicator === text) useChatStore.getState().setIndicator(null);
  }, 6000);
}

// Files dropped on the chat panel.
export async function addDroppedFiles(paths: readonly string[], vault: string | null): Promise<void> {
  applyAdmission(await admitExternalPaths(paths, vault));
}

// The composer's file dialog: the chosen files go through the same checks as a drop.
export async function attachFromFileDialog(vault: string | null): Promise<void> {
  const chosen = await plugins.dialog.open({ multiple: true }).catch(() => null);
  const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
  applyAdmission(await admitExternalPaths(paths, vault));
}
