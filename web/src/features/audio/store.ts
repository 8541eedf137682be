// `useAudioStore`: the Brief panel's choices and status, the one shared audio
// element's playback state, and the Vault's audio history with its playlists.
import { create } from 'zustand';
import { errorText } from '../../base/async';
import { baseName, vaultAbsolute, vaultRelative } from '../../base/paths';
import { objectUrl, mediaType } from '../../platform/media';
import { vaultFiles } from '../../platform/vault';
import { useAppStore } from '../../workbench';
import { HISTORY_LIMIT, readHistory, safeRelative, scanNewItems, writeHistory, type HistoryItem, type Playlist } from './history';
import { HISTORY_REREAD_MS } from './history-reread';

export const PROTOCOLS = [
  { value: 'deep', key: 'audio.mode_deep_trace' },
  { value: 'boardroom', key: 'audio.mode_boardroom' },
  { value: 'brief', key: 'audio.mode_briefing' },
  { value: 'roast', key: 'audio.mode_roast' },
] as const;

export const OUTPUT_LANGUAGES = [
  ['Chinese (Mandarin)', 'cn'], ['English', 'en'], ['Chinese (Simplified)', 'zh-CN'], ['Chinese (Traditional)', 'zh-TW'],
  ['Japanese', 'ja'], ['Korean', 'ko'], ['French', 'fr'], ['German', 'de'], ['Spanish', 'es'], ['Portuguese', 'pt'],
  ['Arabic', 'ar'], ['Russian', 'ru'],
] as const;

export const MODE_LABEL_KEYS: Record<string, string> = {
  deep: 'audio.mode_deep_trace',
  boardroom: 'audio.mode_boardroom',
  roast: 'audio.mode_roast',
  brief: 'audio.mode_briefing',
  briefing: 'audio.mode_briefing',
  voice: 'audio.mode_voice_memo',
  meeting: 'audio.mode_meeting',
  imported: 'audio.mode_imported',
};

export type LibraryFilter = 'all' | 'podcasts' | 'voice' | 'meetings' | 'imported';
export const PODCAST_MODES = new Set(['deep', 'boardroom', 'roast', 'brief', 'briefing']);

export function matchesFilter(item: HistoryItem, f: LibraryFilter): boolean {
  if (f === 'all') return true;
  if (f === 'podcasts') return PODCAST_MODES.has(item.mode);
  if (f === 'voice') return item.mode === 'voice';
  if (f === 'meetings') return item.mode === 'meeting';
  return item.mode === 'imported';
}

export type BriefStatus = 'idle' | 'generating' | 'ready';

export interface AudioState {
  // Brief panel
  selectedFiles: string[];
  language: string;
  protocol: string;
  inputText: string;
  status: BriefStatus;
  generatingStartTime: number | null;
  isLangMenuOpen: boolean;
  isHistoryMenuOpen: boolean;
  isFileSearchOpen: boolean;
  // playback
  currentAudioUrl: string | null;
  currentTitle: string;
  currentDuration: number;
  currentItemId: string | null;
  pendingSeekMs: number | null;
  requestNowPlaying: number;
  isPlaying: boolean;
  progress: number;
  currentTime: number;
  playbackRate: number;
  // library
  history: HistoryItem[];
  playlists: Playlist[];
}

export const initialAudioState: AudioState = {
  selectedFiles: [],
  language: 'en',
  protocol: 'deep',
  inputText: '',
  status: 'idle',
  generatingStartTime: null,
  isLangMenuOpen: false,
  isHistoryMenuOpen: false,
  isFileSearchOpen: false,
  currentAudioUrl: null,
  currentTitle: '',
  currentDuration: 0,
  currentItemId: null,
  pendingSeekMs: null,
  requestNowPlaying: 0,
  isPlaying: false,
  progress: 0,
  currentTime: 0,
  playbackRate: 1,
  history: [],
  playlists: [],
};

export const MAX_BRIEF_FILES = 5;

export const useAudioStore = create<AudioState>(() => ({ ...initialAudioState }));

// --- the shared audio element -------------------------------------------

let element: HTMLAudioElement | null = null;
let listening = false;
let seeking = false;
let lastTime = 0;
let undoneJump = false;

export function getGlobalAudio(): HTMLAudioElement {
  if (!element) {
    element = new Audio();
    element.preload = 'auto';
  }
  return element;
}

export function initAudioListeners(): void {
  if (listening) return;
  listening = true;
  const a = getGlobalAudio();
  a.addEventListener('timeupdate', () => {
    const t = a.currentTime;
    // A backward jump of more than 5 s from past 10 s that no seek caused is put back once.
    if (!seeking && !undoneJump && lastTime > 10 && lastTime - t > 5) {
      undoneJump = true;
      a.currentTime = lastTime;
      return;
    }
    seeking = false;
    lastTime = t;
    const d = Number.isFinite(a.duration) && a.duration > 0 ? a.duration : useAudioStore.getState().currentDuration;
    useAudioStore.setState({ currentTime: t, progress: d > 0 ? (t / d) * 100 : 0 });
  });
  a.addEventListener('play', () => useAudioStore.setState({ isPlaying: true }));
  a.addEventListener('pause', () => useAudioStore.setState({ isPlaying: false }));
  a.addEventListener('ended', () => {
    a.currentTime = 0;
    lastTime = 0;
    useAudioStore.setState({ isPlaying: false, progress: 0, currentTime: 0 });
    setTimeout(() => {
      if (a.paused && a.currentTime === 0) useAudioStore.setState({ currentAudioUrl: null });
    }, 2000);
  });
  a.addEventListener('loadedmetadata', () => {
    if (!Number.isFinite(a.duration) || a.duration <= 0) return;
    const s = useAudioStore.getState();
    const patch: Partial<AudioState> = { currentDuration: a.duration };
    if (s.pendingSeekMs !== null) {
      seeking = true;
      a.currentTime = Math.min(a.duration, s.pendingSeekMs / 1000);
      patch.pendingSeekMs = null;
    }
    const i = s.history.findIndex((h) => h.title === s.currentTitle && h.duration === 0);
    if (i >= 0) {
      const history = s.history.slice();
      history[i] = { ...history[i], duration: Math.round(a.duration) };
      patch.history = history;
      useAudioStore.setState(patch);
      void saveHistoryToVault();
      return;
    }
    useAudioStore.setState(patch);
  });
}

export function setCurrentAudio(url: string, title: string, duration: number, autoplay = true, itemId: string | null = null): void {
  const a = getGlobalAudio();
  if (a.src !== url) a.src = url;
  a.playbackRate = useAudioStore.getState().playbackRate;
  lastTime = 0;
  undoneJump = false;
  useAudioStore.setState({ currentAudioUrl: url, currentTitle: title, currentDuration: duration, currentItemId: itemId, progress: 0, currentTime: 0 });
  if (autoplay) void play();
}

export async function play(): Promise<void> {
  try {
    await getGlobalAudio().play();
  } catch (e) {
    console.warn('[AudioEngine] play failed:', errorText(e));
  }
}

export function pause(): void {
  getGlobalAudio().pause();
}

export function togglePlay(): void {
  const a = getGlobalAudio();
  if (!useAudioStore.getState().currentAudioUrl) return;
  if (a.paused) void play();
  else pause();
}

export function seek(fraction: number): void {
  const a = getGlobalAudio();
  const d = Number.isFinite(a.duration) && a.duration > 0 ? a.duration : useAudioStore.getState().currentDuration;
  if (!(d > 0)) return;
  seeking = true;
  a.currentTime = Math.max(0, Math.min(1, fraction)) * d;
}

export function seekToMs(ms: number): void {
  const a = getGlobalAudio();
  if (Number.isFinite(a.duration) && a.duration > 0) {
    seeking = true;
    a.currentTime = Math.min(a.duration, Math.max(0, ms) / 1000);
  } else {
    useAudioStore.setState({ pendingSeekMs: ms });
  }
}

export function skipSeconds(sec: number): void {
  const a = getGlobalAudio();
  seeking = true;
  a.currentTime = Math.max(0, a.currentTime + sec);
}

export function setPlaybackRate(rate: number): void {
  getGlobalAudio().playbackRate = rate;
  useAudioStore.setState({ playbackRate: rate });
}

export const showNowPlaying = () => useAudioStore.setState((s) => ({ requestNowPlaying: s.requestNowPlaying + 1 }));

// A playable URL of a Vault audio file (absolute path).
export function resolveMediaUrl(path: string): Promise<string> {
  return objectUrl(path);
}

export async function openVaultAudioAt(path: string, ms: number, autoplay = true): Promise<void> {
  initAudioListeners();
  const url = await resolveMediaUrl(path);
  showNowPlaying();
  const vault = useAppStore.getState().vaultPath;
  const rel = vault ? vaultRelative(vault, path) : null;
  const item = rel ? useAudioStore.getState().history.find((h) => h.filePath === rel) : undefined;
  setCurrentAudio(url, baseName(path), 0, autoplay, item?.id ?? null);
  if (ms > 0) seekToMs(ms);
}

export async function playItem(item: HistoryItem): Promise<boolean> {
  initAudioListeners();
  useAudioStore.setState({ protocol: item.mode, language: item.lang });
  let url = item.audioUrl;
  if (!url) {
    const vault = useAppStore.getState().vaultPath;
    if (!vault || !item.filePath) {
      console.error('[AudioEngine] the item has no audio file:', item.id);
      return false;
    }
    try {
      const abs = vaultAbsolute(vault, item.filePath);
      const { bytes } = await vaultFiles.readBytes(abs);
      url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mediaType(abs).startsWith('audio/') ? mediaType(abs) : `audio/${abs.slice(abs.lastIndexOf('.') + 1)}` }));
      const history = useAudioStore.getState().history.map((h) => (h.id === item.id ? { ...h, audioUrl: url } : h));
      useAudioStore.setState({ history });
    } catch (e) {
      console.error('[AudioEngine] audio file not found:', item.filePath, errorText(e));
      return false;
    }
  }
  setCurrentAudio(url, item.title, item.duration, true, item.id);
  showNowPlaying();
  return true;
}

// --- history -------------------------------------------------------------

const removed = { items: new Set<string>(), playlists: new Set<string>() };
let historyVault: string | null = null;
// When the history file was last read: a reread within the rereads' own interval of
// that (the focus the window gets as it starts, just after the Vault's first read) reads nothing.
let historyReadAt = -Infinity;

export async function loadHistoryFromVault(vault: string | null, isCurrent: () => boolean = () => true): Promise<void> {
  useAudioStore.setState({ history: [], playlists: [] });
  historyVault = vault;
  removed.items.clear();
  removed.playlists.clear();
  if (!vault) return;
  historyReadAt = Date.now();
  const loaded = await readHistory(vault);
  if (!isCurrent()) return;
  useAudioStore.setState({ history: loaded.items, playlists: loaded.playlists });
  if (loaded.changed) await saveHistoryToVault();
}

// Another window may have changed the history file: this window takes it as it now
// reads, keeping the URLs it resolved. A save begun meanwhile carries this window's
// own changes, so a read that overlaps one is dropped.
let historySaves = 0;
let savesInFlight = 0;

export async function rereadHistoryFromVault(): Promise<void> {
  const vault = historyVault;
  if (!vault || savesInFlight > 0 || Date.now() - historyReadAt < HISTORY_REREAD_MS) return;
  historyReadAt = Date.now();
  const saves = historySaves;
  const loaded = await readHistory(vault);
  if (historyVault !== vault || historySaves !== saves) return;
  const urls = new Map(useAudioStore.getState().history.map((h) => [h.id, h.audioUrl]));
  useAudioStore.setState({ history: loaded.items.map((h) => ({ ...h, audioUrl: urls.get(h.id) })), playlists: loaded.playlists });
}

export async function saveHistoryToVault(): Promise<void> {
  const vault = historyVault;
  if (!vault) return;
  const s = useAudioStore.getState();
  historySaves++;
  savesInFlight++;
  try {
    const merged = await writeHistory(vault, s.history, s.playlists, removed);
    if (historyVault !== vault) return;
    // Items another window added appear here too (their URLs stay ours).
    const urls = new Map(useAudioStore.getState().history.map((h) => [h.id, h.audioUrl]));
    if (merged.items.length !== s.history.length || merged.playlists.length !== s.playlists.length) {
      useAudioStore.setState({ history: merged.items.map((h) => ({ ...h, audioUrl: urls.get(h.id) })), playlists: merged.playlists });
    }
  } catch (e) {
    console.warn('[AudioHistory] save failed:', errorText(e));
  } finally {
    savesInFlight--;
  }
}

export async function scanUserAudioFiles(vault: string, isCurrent: () => boolean = () => true): Promise<number> {
  try {
    const found = await scanNewItems(vault, useAudioStore.getState().history, isCurrent);
    if (!isCurrent() || found.length === 0) return 0;
    const history = [...useAudioStore.getState().history, ...found].slice(0, HISTORY_LIMIT);
    useAudioStore.setState({ history });
    await saveHistoryToVault();
    return found.length;
  } catch (e) {
    console.warn('[AudioHistory] scan failed:', errorText(e));
    return 0;
  }
}

const changeHistory = (fn: (s: AudioState) => Partial<AudioState>) => {
  useAudioStore.setState(fn);
  void saveHistoryToVault();
};

export function setHistory(history: HistoryItem[]): void {
  changeHistory(() => ({ history: history.slice(0, HISTORY_LIMIT) }));
}

export function addHistoryItem(item: HistoryItem, limit = 50): void {
  changeHistory((s) => ({ history: [item, ...s.history.filter((h) => h.id !== item.id)].slice(0, limit) }));
}

export function toggleFavorite(id: string): void {
  changeHistory((s) => ({ history: s.history.map((h) => (h.id === id ? { ...h, favorite: !h.favorite } : h)) }));
}

export function renameAudioItem(id: string, title: string): void {
  const t = title.trim();
  if (!t) return;
  changeHistory((s) => ({ history: s.history.map((h) => (h.id === id ? { ...h, title: t } : h)) }));
}

export function createPlaylist(name: string, firstItem?: string): Playlist | null {
  const n = name.trim();
  if (!n) return null;
  const p: Playlist = { id: `playlist_${Date.now()}`, name: n, itemIds: [], createdAt: new Date().toISOString() };
  changeHistory((s) => ({ playlists: [...s.playlists, p] }));
  if (firstItem) addToPlaylist(p.id, firstItem);
  return p;
}

export function deletePlaylist(id: string): void {
  removed.playlists.add(id);
  changeHistory((s) => ({
    playlists: s.playlists.filter((p) => p.id !== id),
    history: s.history.map((h) => (h.playlists.includes(id) ? { ...h, playlists: h.playlists.filter((x) => x !== id) } : h)),
  }));
}

export function addToPlaylist(playlistId: string, itemId: string): void {
  changeHistory((s) => ({
    playlists: s.playlists.map((p) => (p.id === playlistId && !p.itemIds.includes(itemId) ? { ...p, itemIds: [...p.itemIds, itemId] } : p)),
    history: s.history.map((h) => (h.id === itemId && !h.playlists.includes(playlistId) ? { ...h, playlists: [...h.playlists, playlistId] } : h)),
  }));
}

export function removeFromPlaylist(playlistId: string, itemId: string): void {
  changeHistory((s) => ({
    playlists: s.playlists.map((p) => (p.id === playlistId ? { ...p, itemIds: p.itemIds.filter((x) => x !== itemId) } : p)),
    history: s.history.map((h) => (h.id === itemId ? { ...h, playlists: h.playlists.filter((x) => x !== playlistId) } : h)),
  }));
}

export function reorderPlaylist(playlistId: string, from: number, to: number): void {
  changeHistory((s) => ({
    playlists: s.playlists.map((p) => {
      if (p.id !== playlistId || from === to || from < 0 || to < 0 || from >= p.itemIds.length || to >= p.itemIds.length) return p;
      const ids = p.itemIds.slice();
      const [moved] = ids.splice(from, 1);
      ids.splice(to, 0, moved);
      return { ...p, itemIds: ids };
    }),
  }));
}

// Moves the item directly after the playing one.
export function playNext(id: string): void {
  changeHistory((s) => {
    const cur = s.currentItemId;
    if (!cur || cur === id) return {};
    const item = s.history.find((h) => h.id === id);
    if (!item) return {};
    const rest = s.history.filter((h) => h.id !== id);
    const at = rest.findIndex((h) => h.id === cur);
    if (at < 0) return {};
    rest.splice(at + 1, 0, item);
    return { history: rest };
  });
}

// Removes the item, its playlist entries, and its audio and script files (inside the Vault only).
export async function deleteAudioItem(id: string): Promise<void> {
  const s = useAudioStore.getState();
  const item = s.history.find((h) => h.id === id);
  if (!item) return;
  const vault = useAppStore.getState().vaultPath;
  if (vault) {
    for (const rel of [item.filePath, item.scriptPath]) {
      const safe = safeRelative(rel);
      if (!safe) continue;
      const abs = vaultAbsolute(vault, safe);
      if (vaultRelative(vault, abs) === null) continue;
      try {
        await vaultFiles.remove(abs);
      } catch (e) {
        console.warn('[AudioHistory] could not remove', safe, errorText(e));
      }
    }
  }
  removed.items.add(id);
  changeHistory((st) => ({
    history: st.history.filter((h) => h.id !== id),
    playlists: st.playlists.map((p) => ({ ...p, itemIds: p.itemIds.filter((x) => x !== id) })),
  }));
}

// The history item before or after the playing one ("[" and "]").
export function neighbourItem(step: -1 | 1): HistoryItem | null {
  const s = useAudioStore.getState();
  const i = s.history.findIndex((h) => h.id === s.currentItemId);
  if (i < 0) return null;
  return s.history[i + step] ?? null;
}
