// The settings-store file "sarvoketra-config.json" (in the app-data folder,
// through the shell's store plug-in) and the access functions every feature
// uses. Reads swallow errors and answer their fallback; writes set one key, save
// the file at once and propagate errors.
import { EarlyAnswers, plugins } from '../ipc';
import { vaultHash } from '../../base/hash';

export const STORE_FILE = 'sarvoketra-config.json';

export interface KeyValueStore {
  get(key: string): Promise<unknown>; // undefined when absent
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
  save(): Promise<void>;
  reload(): Promise<void>; // re-read the file from disk
  entries(): Promise<[string, unknown][]>;
}

// The set-aside check opens the file in the shell (the answer tells whether it had
// to be kept aside): once it has answered, the file is open and needs no loading.
let openedByCheck = false;

function checkSetAside(): Promise<unknown> {
  return plugins.store.setAside(STORE_FILE).then((aside) => {
    openedByCheck = true;
    return aside;
  });
}

// The page's handle on the store file, opened lazily once per page.
function pluginStore(): KeyValueStore {
  let opened: Promise<unknown> | null = null;
  const open = () => (openedByCheck ? Promise.resolve() : (opened ??= plugins.store.load(STORE_FILE).catch((e) => {
    opened = null;
    throw e;
  })));
  return {
    async get(key) {
      await open();
      const [value, present] = await plugins.store.get(STORE_FILE, key);
      return present ? value : undefined;
    },
    async set(key, value) {
      await open();
      await plugins.store.set(STORE_FILE, key, value);
    },
    async delete(key) {
      await open();
      await plugins.store.delete(STORE_FILE, key);
    },
    async save() {
      await plugins.store.save(STORE_FILE);
    },
    async reload() {
      await open();
      await plugins.store.reload(STORE_FILE);
    },
    async entries() {
      await open();
      return plugins.store.entries(STORE_FILE);
    },
  };
}

let backend: KeyValueStore | null = null;
let guarded: KeyValueStore | null = null;
// The store behind the access functions; a write or a reload through it drops the
// early answers (below).
function kv(): KeyValueStore {
  if (guarded) return guarded;
  const b = (backend ??= pluginStore());
  return (guarded = {
    get: (key) => b.get(key),
    set: (key, value) => (dropEarlyReads(), b.set(key, value)),
    delete: (key) => (dropEarlyReads(), b.delete(key)),
    save: () => b.save(),
    reload: () => (dropEarlyReads(), b.reload()),
    entries: () => b.entries(),
  });
}

// The store behind the access functions (the settings document builds on it).
export function settingsStore(): KeyValueStore {
  return kv();
}

// Tests and detached shells may put another store behind the access functions.
export function setSettingsBackend(store: KeyValueStore | null): void {
  forgetEarlySettings();
  backend = store;
  guarded = null;
}

// The main window's first reads, sent by the page's first script while the rest of
// the interface's code loads: the check whether the file had to be kept aside, then,
// once it has answered, the given keys. Each answer is taken once, by the first read
// of its key; any write through the store, a reload, another store behind the access
// functions or the end of the start-up (`forgetEarlyReads`) drops the answers not yet
// taken.
const earlyReads = new EarlyAnswers();
const earlySetAside = new EarlyAnswers();
// The saved Vault's read answers the selected path's anchor too (the Vault switch at
// start-up checks it before saving the path), once, under the same rules.
const earlyAnchor = new EarlyAnswers();

function dropEarlyReads(): void {
  earlyReads.clear();
  earlyAnchor.clear();
}

// Answers each read sent, by key, for the first script's own early calls that need a
// value read (taking nothing: the start-up still takes each answer where it reads).
export function readSettingsEarly(keys: readonly string[]): ReadonlyMap<string, Promise<unknown>> {
  const checked = checkSetAside();
  earlySetAside.send('set-aside', () => checked);
  const opened = checked.catch(() => null);
  const sent = new Map<string, Promise<unknown>>();
  for (const key of keys) {
    const answer = opened.then(() => kv().get(key));
    earlyReads.send(key, () => answer);
    if (key === 'vaultPath') earlyAnchor.send(key, () => answer);
    sent.set(key, answer);
  }
  return sent;
}

export function forgetEarlySettings(): void {
  dropEarlyReads();
  earlySetAside.clear();
}

// Whether the settings file had to be kept aside when it was opened: the name it was
// kept under, or an empty answer.
export function settingsFileSetAside(): Promise<unknown> {
  return earlySetAside.take('set-aside') ?? checkSetAside();
}

function readKey(key: string): Promise<unknown> {
  return earlyReads.take(key) ?? kv().get(key);
}

export async function loadSetting<T>(key: string, fallback: T): Promise<T> {
  try {
    const v = await readKey(key);
    return v === undefined || v === null ? fallback : (v as T);
  } catch {
    return fallback;
  }
}

export function saveSetting(key: string, value: unknown): Promise<void> {
  return saveSettings({ [key]: value });
}

// Several keys written in one save of the file.
export async function saveSettings(values: Readonly<Record<string, unknown>>): Promise<void> {
  for (const [key, value] of Object.entries(values)) await kv().set(key, value);
  await kv().save();
}

async function deleteSetting(key: string): Promise<void> {
  await kv().delete(key);
  await kv().save();
}

// ---- the selected Vault and the library ----------------------------------------

export interface VaultListEntry {
  path: string;
  name: string;
}

export function saveVaultPath(path: string): Promise<void> {
  return saveSetting('vaultPath', path);
}

export async function loadVaultPath(): Promise<string | null> {
  const v = await loadSetting<unknown>('vaultPath', null);
  return typeof v === 'string' && v.length > 0 ? v : null;
}

export type PathAnchor = { ok: true; value: string | null } | { ok: false };

export async function readSelectedVaultPathAnchor(): Promise<PathAnchor> {
  try {
    const v = await (earlyAnchor.take('vaultPath') ?? kv().get('vaultPath'));
    if (v === undefined || v === null || v === '') return { ok: true, value: null };
    return typeof v === 'string' ? { ok: true, value: v } : { ok: false };
  } catch {
    return { ok: false };
  }
}

export function replaceSelectedVaultPath(path: string | null): Promise<void> {
  return path === null ? deleteSetting('vaultPath') : saveSetting('vaultPath', path);
}

function isVaultEntry(v: unknown): v is VaultListEntry {
  if (!v || typeof v !== 'object') return false;
  const e = v as Record<string, unknown>;
  return typeof e.path === 'string' && typeof e.name === 'string';
}

export async function loadVaultList(): Promise<VaultListEntry[]> {
  const v = await loadSetting<unknown>('vaultList', []);
  return Array.isArray(v) ? v.filter(isVaultEntry).map((e) => ({ path: e.path, name: e.name })) : [];
}

export function saveVaultList(list: VaultListEntry[]): Promise<void> {
  return saveSetting('vaultList', list);
}

// ---- the editor session --------------------------------------------------------

export interface EditorSession {
  openTabs: string[];
  activeFile: string | null;
}

export function saveEditorSession(openTabs: string[], activeFile: string | null): Promise<void> {
  return saveSetting('editorSession', { openTabs, activeFile });
}

export async function loadEditorSession(): Promise<EditorSession | null> {
  const v = await loadSetting<unknown>('editorSession', null);
  if (!v || typeof v !== 'object') return null;
  const s = v as Record<string, unknown>;
  if (!Array.isArray(s.openTabs) || !s.openTabs.every((t) => typeof t === 'string')) return null;
  const active = typeof s.activeFile === 'string' ? s.activeFile : null;
  return { openTabs: s.openTabs as string[], activeFile: active };
}

// ---- the file tree's expansion state, per Vault ---------------------------------

export interface TreeExpansionSnapshot {
  expandedPaths: string[];
  updatedAt: number;
  vaultPath: string;
}

export function treeExpansionKey(vaultRoot: string): string {
  return `treeExpansion:v1:${vaultHash(vaultRoot)}`;
}

function cleanPaths(paths: unknown[]): string[] {
  return [...new Set(paths.filter((p): p is string => typeof p === 'string' && p.length > 0))].sort();
}

// A stored snapshot, or a bare array (read with updatedAt 0); null when malformed.
export function parseSnapshot(value: unknown, vaultRoot: string): TreeExpansionSnapshot | null {
  if (Array.isArray(value)) return { expandedPaths: cleanPaths(value), updatedAt: 0, vaultPath: vaultRoot };
  if (!value || typeof value !== 'object') return null;
  const s = value as Record<string, unknown>;
  if (!Array.isArray(s.expandedPaths)) return null;
  return {
    expandedPaths: cleanPaths(s.expandedPaths),
    updatedAt: typeof s.updatedAt === 'number' ? s.updatedAt : 0,
    vaultPath: typeof s.vaultPath === 'string' ? s.vaultPath : vaultRoot,
  };
}

function readLocal(key: string): unknown {
  try {
    const text = window.localStorage.getItem(key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

function writeLocal(key: string, value: unknown): void {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // browser storage full or unavailable: the store keeps the state
  }
}

async function readStore(key: string): Promise<unknown> {
  try {
    return await kv().get(key);
  } catch {
    return undefined;
  }
}

export async function loadTreeExpansionState(vaultRoot: string): Promise<TreeExpansionSnapshot | null> {
  const key = treeExpansionKey(vaultRoot);
  const local = parseSnapshot(readLocal(key), vaultRoot);
  if (local) return local;
  const stored = parseSnapshot(await readStore(key), vaultRoot);
  if (stored) {
    writeLocal(key, stored);
    return stored;
  }
  for (const legacy of [readLocal('expandedPaths'), await readStore('expandedPaths')]) {
    const migrated = parseSnapshot(legacy, vaultRoot);
    if (migrated) {
      writeLocal(key, migrated);
      try {
        await saveSetting(key, migrated);
      } catch {
        // the browser-storage copy is enough to read it back
      }
      return migrated;
    }
  }
  return null;
}

export async function saveTreeExpansionState(vaultRoot: string, paths: string[]): Promise<void> {
  const key = treeExpansionKey(vaultRoot);
  const snapshot: TreeExpansionSnapshot = { expandedPaths: cleanPaths(paths), updatedAt: Date.now(), vaultPath: vaultRoot };
  writeLocal(key, snapshot);
  try {
    await saveSetting(key, snapshot);
  } catch {
    // the store half of an expansion save may fail silently
  }
}

export interface ExpandableNode {
  path: string;
  isDir: boolean;
  isExpanded?: boolean;
  children?: ExpandableNode[];
}

export function expandedFolders(tree: ExpandableNode[]): string[] {
  const out: string[] = [];
  const walk = (nodes: ExpandableNode[]) => {
    for (const n of nodes) {
      if (n.isDir && n.isExpanded) out.push(n.path);
      if (n.children) walk(n.children);
    }
  };
  walk(tree);
  return out;
}

export function persistTreeExpansionState(vaultRoot: string, tree: ExpandableNode[]): Promise<void> {
  return saveTreeExpansionState(vaultRoot, expandedFolders(tree));
}
