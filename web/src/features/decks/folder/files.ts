// The Vized folder's companion files: render sidecars, the director chat of each
// deck, the media history, downloaded slide images with their metadata, and the
// repair of stale "blob:" image comments. Every file goes through the Vault's file
// door (`fileService` / `vaultFiles`), which stages each write and publishes it by
// one rename; records read back are decoded against their exact keys.
import { errorText } from '../../../base/async';
import { baseName, vaultAbsolute } from '../../../base/paths';
import { fileService, isNotFound, vaultFiles } from '../../../platform/vault';
import type { DeckFrontmatter, Slide, VideoHistoryEntry } from '../format/deck';
import {
  assetDeckId,
  assetExtension,
  assetFileName,
  CHAT_DIR,
  chatDeckId,
  IMAGE_EXTENSIONS,
  MEDIA_HISTORY_FILE,
  PRISM_ASSETS_FOLDER,
  repairBlobText,
} from '../format/assets';
import { decodeRenderSidecar, emptyRenderSidecar, encodeRenderSidecar, type RenderSidecar } from '../format/sidecar';
import { cacheImageBlobUrl, imageMimeType } from './images';

export { emptyRenderSidecar };

// ---- render sidecar ---------------------------------------------------------------------

export const renderSidecarPath = (deckPath: string) => `${deckPath}.render.json`;

// The sidecar beside a deck, or null when it is missing or is not a sidecar.
export async function readRenderSidecar(deckPath: string): Promise<RenderSidecar | null> {
  try {
    return decodeRenderSidecar(await fileService.readFile(renderSidecarPath(deckPath)));
  } catch {
    return null;
  }
}

// Writes the sidecar (its deck path and time renewed); write errors reach the caller.
export async function writeRenderSidecar(deckPath: string, sidecar: RenderSidecar): Promise<string> {
  const path = renderSidecarPath(deckPath);
  await fileService.writeText(path, encodeRenderSidecar(sidecar, deckPath));
  return path;
}

// ---- blob repair ------------------------------------------------------------------------

export async function repairBlobUrls(text: string, vaultRoot: string, deckFileName: string): Promise<{ repaired: string; count: number }> {
  if (!text.includes('blob:') || !deckFileName || !vaultRoot) return { repaired: text, count: 0 };
  try {
    const entries = await vaultFiles.readDir(vaultAbsolute(vaultRoot, PRISM_ASSETS_FOLDER));
    const names = entries.filter((e) => e.isFile).map((e) => e.name);
    return repairBlobText(text, vaultRoot, deckFileName, names);
  } catch {
    return { repaired: text, count: 0 };
  }
}

// ---- director chat state ----------------------------------------------------------------

export interface DirectorMessage {
  id: string;
  role: 'user' | 'assistant' | 'system';
  content: string;
  timestamp: number;
  isStreaming?: boolean;
  canUndo?: boolean;
  slidesChanged?: number[];
  beforeSnapshot?: string;
  afterSnapshot?: string;
  beforeSlides?: Slide[];
  afterSlides?: Slide[];
}

export interface ChatState {
  directorMessages: DirectorMessage[];
  directorInputText: string;
  directorCrystalEnabled: boolean;
  directorReferencedNotes: Array<{ path: string; name: string }>;
}

export const DEFAULT_CHAT_STATE: Readonly<ChatState> = Object.freeze({ directorMessages: [], directorInputText: '', directorCrystalEnabled: true, directorReferencedNotes: [] });

export function chatStatePath(vaultRoot: string, deckPath: string): string | null {
  const id = chatDeckId(baseName(deckPath));
  return id === '' || !vaultRoot ? null : vaultAbsolute(vaultRoot, `${CHAT_DIR}/${id}.json`);
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const only = (o: Record<string, unknown>, keys: readonly string[]) => Object.keys(o).every((k) => keys.includes(k));
const MESSAGE_KEYS = ['id', 'role', 'content', 'timestamp', 'isStreaming', 'canUndo', 'slidesChanged', 'beforeSnapshot', 'afterSnapshot', 'beforeSlides', 'afterSlides'];
const STATE_KEYS = ['directorMessages', 'directorInputText', 'directorCrystalEnabled', 'directorReferencedNotes'];

function isMessage(v: unknown): v is DirectorMessage {
  if (!isObj(v) || !only(v, MESSAGE_KEYS)) return false;
  if (typeof v.id !== 'string' || !['user', 'assistant', 'system'].includes(v.role as string) || typeof v.content !== 'string' || typeof v.timestamp !== 'number') return false;
  if (v.isStreaming !== undefined && typeof v.isStreaming !== 'boolean') return false;
  if (v.canUndo !== undefined && typeof v.canUndo !== 'boolean') return false;
  if (v.slidesChanged !== undefined && !(Array.isArray(v.slidesChanged) && v.slidesChanged.every((n) => typeof n === 'number'))) return false;
  return true;
}

// The saved state, the defaults filling what it leaves out; null for anything else.
export function decodeChatState(text: string): ChatState | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObj(v) || !only(v, STATE_KEYS)) return null;
  const out: ChatState = { ...DEFAULT_CHAT_STATE, directorMessages: [], directorReferencedNotes: [] };
  if (v.directorMessages !== undefined) {
    if (!Array.isArray(v.directorMessages) || !v.directorMessages.every(isMessage)) return null;
    out.directorMessages = v.directorMessages;
  }
  if (v.directorInputText !== undefined) {
    if (typeof v.directorInputText !== 'string') return null;
    out.directorInputText = v.directorInputText;
  }
  if (v.directorCrystalEnabled !== undefined) {
    if (typeof v.directorCrystalEnabled !== 'boolean') return null;
    out.directorCrystalEnabled = v.directorCrystalEnabled;
  }
  if (v.directorReferencedNotes !== undefined) {
    const notes = v.directorReferencedNotes;
    if (!Array.isArray(notes) || !notes.every((n) => isObj(n) && only(n, ['path', 'name']) && typeof n.path === 'string' && typeof n.name === 'string')) return null;
    out.directorReferencedNotes = notes as ChatState['directorReferencedNotes'];
  }
  return out;
}

export async function saveChatState(vaultRoot: string, deckPath: string, state: ChatState): Promise<void> {
  const path = chatStatePath(vaultRoot, deckPath);
  if (!path) return;
  const directorMessages = state.directorMessages.map((m) => {
    const copy = { ...m };
    delete copy.beforeSlides;
    delete copy.afterSlides;
    delete copy.beforeSnapshot;
    delete copy.afterSnapshot;
    return copy;
  });
  try {
    await vaultFiles.mkdir(vaultAbsolute(vaultRoot, CHAT_DIR), true).catch(() => undefined);
    await fileService.writeText(path, JSON.stringify({ ...state, directorMessages }, null, 2));
  } catch (e) {
    console.warn('[Vized] Chat state not saved:', errorText(e));
  }
}

export async function loadChatState(vaultRoot: string, deckPath: string): Promise<ChatState | null> {
  const path = chatStatePath(vaultRoot, deckPath);
  if (!path) return null;
  try {
    return decodeChatState(await fileService.readFile(path));
  } catch {
    return null;
  }
}

let chatTimer: ReturnType<typeof setTimeout> | null = null;

export function debouncedSaveChatState(vaultRoot: string, deckPath: string, state: ChatState): void {
  cancelDebouncedSave();
  chatTimer = setTimeout(() => {
    chatTimer = null;
    void saveChatState(vaultRoot, deckPath, state);
  }, 1000);
}

export function cancelDebouncedSave(): void {
  if (chatTimer !== null) clearTimeout(chatTimer);
  chatTimer = null;
}

// ---- media history ----------------------------------------------------------------------

export interface MediaHistoryEntry {
  id: string;
  added: string;
}

export const MEDIA_HISTORY_LIMIT = 20;

function decodeMediaHistory(text: string): MediaHistoryEntry[] | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObj(v) || !only(v, ['youtube_history']) || !Array.isArray(v.youtube_history)) return null;
  const ok = v.youtube_history.every((e) => isObj(e) && only(e, ['id', 'added']) && typeof e.id === 'string' && typeof e.added === 'string');
  return ok ? (v.youtube_history as MediaHistoryEntry[]) : null;
}

// The recently inserted videos: the history file, else the deck's older front-matter list.
export async function loadMediaHistory(vaultRoot: string, frontmatter?: Partial<DeckFrontmatter>): Promise<Array<MediaHistoryEntry | VideoHistoryEntry>> {
  try {
    const list = decodeMediaHistory(await fileService.readFile(vaultAbsolute(vaultRoot, MEDIA_HISTORY_FILE)));
    if (list) return list;
  } catch {
    // fall through to the deck's own list
  }
  const old = frontmatter?.youtube_history;
  return Array.isArray(old) ? old : [];
}

// Puts a video first in the history (once), keeping the newest twenty.
export async function addToMediaHistory(vaultRoot: string, id: string, now = new Date()): Promise<MediaHistoryEntry[]> {
  let list: MediaHistoryEntry[] = [];
  try {
    list = decodeMediaHistory(await fileService.readFile(vaultAbsolute(vaultRoot, MEDIA_HISTORY_FILE))) ?? [];
  } catch (e) {
    if (!isNotFound(e)) console.warn('[Vized] Media history unreadable:', errorText(e));
  }
  const added = now.toISOString().slice(0, 10);
  const next = [{ id, added }, ...list.filter((e) => e.id !== id)].slice(0, MEDIA_HISTORY_LIMIT);
  await fileService.writeText(vaultAbsolute(vaultRoot, MEDIA_HISTORY_FILE), JSON.stringify({ youtube_history: next }, null, 2));
  return next;
}

// ---- downloaded slide images ------------------------------------------------------------

export const DOWNLOAD_MAX_BYTES = 25 * 1024 * 1024;
export const DOWNLOAD_TIME_LIMIT_MS = 30_000;

type ImageKind = (typeof IMAGE_EXTENSIONS)[number];

// The image type the first bytes show (PNG, JPEG, WebP, GIF), or null.
export function sniffImage(b: Uint8Array): ImageKind | null {
  const at = (i: number, ...v: number[]) => v.every((x, k) => b[i + k] === x);
  if (at(0, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'png';
  if (at(0, 0xff, 0xd8, 0xff)) return 'jpg';
  if (at(0, 0x47, 0x49, 0x46, 0x38) && (b[4] === 0x37 || b[4] === 0x39) && b[5] === 0x61) return 'gif';
  if (at(0, 0x52, 0x49, 0x46, 0x46) && at(8, 0x57, 0x45, 0x42, 0x50)) return 'webp';
  return null;
}

export interface DownloadOptions {
  unsplashUser?: string;
  unsplashId?: string;
  maxBytes?: number;
  timeLimitMs?: number;
  now?: Date;
}

// The body of an image answer, read as a stream and given up past the cap; null
// for a failed answer, an oversized body or the end of the time limit.
async function fetchImageBytes(url: string, maxBytes: number, timeLimitMs: number): Promise<Uint8Array | null> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeLimitMs);
  try {
    // No credentials and no headers of ours: an image host never sees the API key.
    const res = await fetch(url, { credentials: 'omit', cache: 'no-store', referrerPolicy: 'no-referrer', redirect: 'follow', signal: abort.signal });
    if (!res.ok || !res.body) return null;
    const declared = Number(res.headers.get('content-length') ?? '');
    if (Number.isFinite(declared) && declared > maxBytes) {
      abort.abort();
      return null;
    }
    const reader = res.body.getReader();
    const chunks: Uint8Array[] = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.byteLength;
      if (total > maxBytes) {
        abort.abort();
        return null;
      }
      chunks.push(value);
    }
    const out = new Uint8Array(total);
    let pos = 0;
    for (const c of chunks) {
      out.set(c, pos);
      pos += c.byteLength;
    }
    return out;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// Saves a remote slide image into the assets folder with its metadata file and answers
// its path, or null (the caller then keeps the remote address). Only an image (PNG,
// JPEG, WebP, GIF by its first bytes) of at most 25 MiB that arrives within the time
// limit is written.
export async function _downloadImageToLocal(
  url: string,
  slideIndex: number,
  vaultRoot: string,
  deckId: string | null,
  source: 'ai' | 'unsplash',
  prompt: string | null,
  options: DownloadOptions = {},
): Promise<string | null> {
  if (!/^https?:\/\//i.test(url) || !vaultRoot) return null;
  const bytes = await fetchImageBytes(url, options.maxBytes ?? DOWNLOAD_MAX_BYTES, options.timeLimitMs ?? DOWNLOAD_TIME_LIMIT_MS);
  if (!bytes) return null;
  const kind = sniffImage(bytes);
  if (!kind) return null;
  const named = assetExtension(url);
  const ext = (IMAGE_EXTENSIONS as readonly string[]).includes(named) && (named === kind || (kind === 'jpg' && named === 'jpeg')) ? named : kind;
  const now = options.now ?? new Date();
  const name = assetFileName(slideIndex + 1, assetDeckId(deckId), source, now, ext);
  const folder = vaultAbsolute(vaultRoot, PRISM_ASSETS_FOLDER);
  const path = `${folder}/${name}`;
  try {
    await vaultFiles.mkdir(folder, true).catch(() => undefined);
    await vaultFiles.writeBytes(path, bytes, { createParents: true });
  } catch (e) {
    console.warn('[Vized] Image not saved:', errorText(e));
    return null;
  }
  const meta: Record<string, unknown> = { prompt: prompt ?? null, source, deckId: deckId ?? null, slideIndex, createdAt: now.toISOString() };
  if (source === 'unsplash') {
    meta.unsplashUser = options.unsplashUser ?? null;
    meta.unsplashId = options.unsplashId ?? null;
  }
  await fileService.writeText(`${folder}/${name.replace(/\.[^.]+$/, '')}.meta.json`, JSON.stringify(meta)).catch(() => undefined);
  cacheImageBlobUrl(path, URL.createObjectURL(new Blob([bytes as BlobPart], { type: imageMimeType(path) })));
  return path;
}
