// The audio history of a Vault: `SARVOKETRA_Audio/audio-history.json` (items and
// playlists), the older bare-array form with its playlists file, and the scan that
// adds the Vault's other audio files. Paths in the file are Vault-relative and
// never climb out of the Vault; saves merge with what another window wrote.
import { errorText } from '../../base/async';
import { baseName, isAbsolutePath, joinPath, vaultAbsolute, vaultRelative } from '../../base/paths';
import { fileService, vaultFiles } from '../../platform/vault';

export const AUDIO_FOLDER = 'SARVOKETRA_Audio';
export const HISTORY_FILE = `${AUDIO_FOLDER}/audio-history.json`;
export const OLD_PLAYLISTS_FILE = `${AUDIO_FOLDER}/audio-playlists.json`;
export const HISTORY_LIMIT = 200;
export const AUDIO_EXTENSIONS = ['.wav', '.mp3', '.m4a', '.ogg', '.flac', '.aac', '.wma'];

export interface HistoryItem {
  id: string;
  title: string;
  duration: number;
  date: string;
  audioUrl?: string;
  filePath: string;
  scriptPath: string;
  mode: string;
  lang: string;
  favorite: boolean;
  playlists: string[];
}

export interface Playlist {
  id: string;
  name: string;
  itemIds: string[];
  createdAt: string;
}

// A Vault-relative path with no way out of the Vault, or "" (the value is dropped).
export function safeRelative(v: unknown): string {
  if (typeof v !== 'string' || v === '') return '';
  if (isAbsolutePath(v) || v.startsWith('\\')) return '';
  if (v.split(/[\\/]/).some((s) => s === '..')) return '';
  return v.replace(/\\/g, '/');
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

export function normalizeItem(v: Record<string, unknown>, now = Date.now()): HistoryItem {
  const filePath = safeRelative(v.filePath);
  const scriptPath = safeRelative(v.scriptPath);
  if ((v.filePath && !filePath) || (v.scriptPath && !scriptPath)) console.warn('[AudioHistory] a path outside the Vault was dropped from item', v.id);
  return {
    id: typeof v.id === 'string' && v.id ? v.id : String(now),
    title: typeof v.title === 'string' && v.title ? v.title : 'Untitled',
    duration: typeof v.duration === 'number' && Number.isFinite(v.duration) ? v.duration : 0,
    date: typeof v.date === 'string' ? v.date : '',
    filePath,
    scriptPath,
    mode: typeof v.mode === 'string' && v.mode ? v.mode : 'deep',
    lang: typeof v.lang === 'string' && v.lang ? v.lang : 'en',
    favorite: v.favorite === true,
    playlists: Array.isArray(v.playlists) ? v.playlists.filter((p): p is string => typeof p === 'string') : [],
  };
}

export function normalizePlaylist(v: Record<string, unknown>): Playlist | null {
  if (typeof v.id !== 'string' || !v.id) return null;
  return {
    id: v.id,
    name: typeof v.name === 'string' ? v.name : '',
    itemIds: Array.isArray(v.itemIds) ? v.itemIds.filter((x): x is string => typeof x === 'string') : [],
    createdAt: typeof v.createdAt === 'string' ? v.createdAt : new Date(0).toISOString(),
  };
}

// Reads both forms; `oldForm` when the file was a bare array.
export function decodeHistory(text: string, oldPlaylists: string | null): { items: HistoryItem[]; playlists: Playlist[]; oldForm: boolean } {
  const v: unknown = JSON.parse(text);
  let rawItems: unknown[] = [];
  let rawPlaylists: unknown[] = [];
  let oldForm = false;
  if (Array.isArray(v)) {
    oldForm = true;
    rawItems = v;
    if (oldPlaylists) {
      try {
        const p: unknown = JSON.parse(oldPlaylists);
        if (Array.isArray(p)) rawPlaylists = p;
      } catch {
        console.warn('[AudioHistory] the old playlists file does not read');
      }
    }
  } else if (isObj(v)) {
    rawItems = Array.isArray(v.items) ? v.items : [];
    rawPlaylists = Array.isArray(v.playlists) ? v.playlists : [];
  }
  const items = rawItems.filter(isObj).map((x) => normalizeItem(x));
  const ids = new Set(items.map((i) => i.id));
  const playlists = rawPlaylists.filter(isObj).map(normalizePlaylist).filter((p): p is Playlist => p !== null).map((p) => {
    const kept = p.itemIds.filter((id) => ids.has(id));
    if (kept.length !== p.itemIds.length) console.info(`[AudioHistory] playlist ${p.id} lost ${p.itemIds.length - kept.length} entries of deleted items`);
    return { ...p, itemIds: kept };
  });
  return { items, playlists, oldForm };
}

export function encodeHistory(items: readonly HistoryItem[], playlists: readonly Playlist[]): string {
  return JSON.stringify({
    items: items.slice(0, HISTORY_LIMIT).map((i) => ({
      id: i.id,
      title: i.title,
      duration: i.duration,
      date: i.date,
      mode: i.mode,
      lang: i.lang,
      ...(i.filePath ? { filePath: i.filePath } : {}),
      ...(i.scriptPath ? { scriptPath: i.scriptPath } : {}),
      favorite: i.favorite,
      ...(i.playlists.length > 0 ? { playlists: i.playlists } : {}),
    })),
    playlists,
  }, null, 2);
}

// Ours first; theirs that we neither hold nor removed follow (by id).
export function mergeHistory(
  ours: { items: readonly HistoryItem[]; playlists: readonly Playlist[] },
  theirs: { items: readonly HistoryItem[]; playlists: readonly Playlist[] },
  removed: { items: ReadonlySet<string>; playlists: ReadonlySet<string> },
): { items: HistoryItem[]; playlists: Playlist[] } {
  const haveItems = new Set(ours.items.map((i) => i.id));
  const items = [...ours.items, ...theirs.items.filter((i) => !haveItems.has(i.id) && !removed.items.has(i.id))];
  const havePl = new Set(ours.playlists.map((p) => p.id));
  const playlists = [...ours.playlists, ...theirs.playlists.filter((p) => !havePl.has(p.id) && !removed.playlists.has(p.id))];
  return { items, playlists };
}

// The "mode: …" (or any "key: …") line of a script's text.
export function scriptLine(text: string, key: string): string | null {
  const m = new RegExp(`^${key}:[ \\t]*(.*)$`, 'm').exec(text);
  return m ? m[1].trim() : null;
}

const STAMP = /_\d{4}-\d{2}-\d{2}T[0-9-]+Z?$/;
const STAMP_START = /_\d{4}-\d{2}-\d{2}T/;

export const withoutExtension = (name: string) => (name.lastIndexOf('.') > 0 ? name.slice(0, name.lastIndexOf('.')) : name);

// "Quarterly_review_2025-05-02T07-05-07-123Z.mp3" → "Quarterly review".
export function titleFromFileName(name: string): string {
  const base = withoutExtension(name);
  const t = base.replace(STAMP, '').replace(/[-_]+/g, ' ').trim();
  return t || base;
}

// The part of a base name before its "_<ISO date>T" stamp, or null.
export function beforeStamp(base: string): string | null {
  const m = STAMP_START.exec(base);
  return m ? base.slice(0, m.index) : null;
}

export function audioItemId(relPath: string): string {
  let h = 0;
  for (let i = 0; i < relPath.length; i++) h = (Math.imul(h, 31) + relPath.charCodeAt(i)) | 0;
  return `audio_${h.toString(36).replace('-', 'n')}`;
}

export const shortDate = (ms: number) => new Date(ms).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });

export function isAudioFile(name: string): boolean {
  const n = name.toLowerCase();
  return AUDIO_EXTENSIONS.some((e) => n.endsWith(e));
}

// The companion script of an audio file of the audio folder among its ".md" names.
export async function findCompanionScript(audioName: string, relPath: string, scripts: readonly string[], readScript: (name: string) => Promise<string | null>): Promise<string | null> {
  const base = withoutExtension(audioName);
  const same = scripts.find((s) => withoutExtension(s) === base);
  if (same) return same;
  const head = beforeStamp(base);
  if (head) {
    const byHead = scripts.find((s) => withoutExtension(s).startsWith(`${head}_`) && STAMP_START.test(withoutExtension(s)));
    if (byHead) return byHead;
  }
  for (const s of scripts) {
    const text = await readScript(s);
    const line = text ? scriptLine(text, 'audio') : null;
    if (line && (line === relPath || line === audioName || line.endsWith(`/${audioName}`))) return s;
  }
  return null;
}

// --- Vault I/O -----------------------------------------------------------

async function readOrNull(path: string): Promise<string | null> {
  try {
    return await fileService.readFile(path);
  } catch {
    return null;
  }
}

export interface LoadedHistory {
  items: HistoryItem[];
  playlists: Playlist[];
  changed: boolean;
}

export async function readHistory(vault: string): Promise<LoadedHistory> {
  const text = await readOrNull(vaultAbsolute(vault, HISTORY_FILE));
  if (text === null) return { items: [], playlists: [], changed: false };
  let decoded;
  try {
    const old = text.trimStart().startsWith('[') ? await readOrNull(vaultAbsolute(vault, OLD_PLAYLISTS_FILE)) : null;
    decoded = decodeHistory(text, old);
  } catch (e) {
    console.warn('[AudioHistory] the history file does not read:', errorText(e));
    return { items: [], playlists: [], changed: false };
  }
  let changed = decoded.oldForm;
  for (const item of decoded.items) {
    if (item.mode !== 'imported' || !item.scriptPath) continue;
    const script = await readOrNull(vaultAbsolute(vault, item.scriptPath));
    const mode = script ? scriptLine(script, 'mode') : null;
    if (mode && mode !== 'imported') {
      item.mode = mode;
      changed = true;
    }
  }
  return { items: decoded.items, playlists: decoded.playlists, changed };
}

export async function writeHistory(vault: string, items: readonly HistoryItem[], playlists: readonly Playlist[], removed: { items: ReadonlySet<string>; playlists: ReadonlySet<string> }): Promise<{ items: HistoryItem[]; playlists: Playlist[] }> {
  const onDisk = await readHistory(vault).catch(() => ({ items: [], playlists: [], changed: false }));
  const merged = mergeHistory({ items, playlists }, onDisk, removed);
  await fileService.writeText(vaultAbsolute(vault, HISTORY_FILE), encodeHistory(merged.items, merged.playlists));
  return merged;
}

// Every audio file of the Vault: below the audio folder, then breadth-first through
// the rest (dot names, node_modules and the deck folder skipped).
export async function collectAudioFiles(vault: string): Promise<string[]> {
  const root = vaultAbsolute(vault, '');
  const audioDir = vaultAbsolute(vault, AUDIO_FOLDER);
  const found = new Set<string>();
  for (const f of await fileService.listFiles(audioDir, true)) if (isAudioFile(baseName(f))) found.add(f);
  const queue = [root];
  while (queue.length > 0) {
    const dir = queue.shift()!;
    let entries;
    try {
      entries = await vaultFiles.readDir(dir);
    } catch {
      continue;
    }
    for (const e of entries) {
      if (e.name.startsWith('.') || e.name === 'node_modules' || e.name === 'SARVOKETRA_Prism') continue;
      const p = joinPath(dir, e.name);
      if (e.isDirectory) {
        if (p !== audioDir) queue.push(p);
      } else if (e.isFile && isAudioFile(e.name)) {
        found.add(p);
      }
    }
  }
  return [...found];
}

// New history items for the Vault's audio files not yet in `items`.
export async function scanNewItems(vault: string, items: readonly HistoryItem[], isCurrent: () => boolean = () => true): Promise<HistoryItem[]> {
  const files = await collectAudioFiles(vault);
  const knownPaths = new Set(items.map((i) => i.filePath).filter(Boolean));
  const knownNames = new Set(items.map((i) => baseName(i.filePath)).filter(Boolean));
  const audioDir = vaultAbsolute(vault, AUDIO_FOLDER);
  let scripts: string[] | null = null;
  const scriptCache = new Map<string, string | null>();
  const out: HistoryItem[] = [];
  for (const abs of files) {
    if (!isCurrent()) return [];
    const rel = vaultRelative(vault, abs);
    if (rel === null) continue;
    const name = baseName(abs);
    if (knownPaths.has(rel) || knownNames.has(name)) continue;
    let scriptPath = '';
    let mode = 'imported';
    if (rel.startsWith(`${AUDIO_FOLDER}/`)) {
      scripts ??= (await vaultFiles.readDir(audioDir).catch(() => [])).filter((e) => e.isFile && /\.md$/i.test(e.name)).map((e) => e.name);
      const read = async (s: string) => {
        if (!scriptCache.has(s)) scriptCache.set(s, await readOrNull(joinPath(audioDir, s)));
        return scriptCache.get(s)!;
      };
      const script = await findCompanionScript(name, rel, scripts, read);
      if (script) {
        scriptPath = `${AUDIO_FOLDER}/${script}`;
        const m = scriptLine((await read(script)) ?? '', 'mode');
        if (m) mode = m;
      }
    }
    let date = '';
    try {
      const st = await vaultFiles.stat(abs);
      if (st.mtime > 0) date = shortDate(st.mtime);
    } catch {
      // no date from the file
    }
    if (!date) date = /\d{4}-\d{2}-\d{2}/.exec(name)?.[0] ?? 'Imported';
    out.push({ id: audioItemId(rel), title: titleFromFileName(name), duration: 0, date, filePath: rel, scriptPath, mode, lang: 'en', favorite: false, playlists: [] });
    knownPaths.add(rel);
    knownNames.add(name);
  }
  return out;
}
