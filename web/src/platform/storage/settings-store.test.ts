import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStore } from './memory-store';
import {
  forgetEarlySettings,
  loadEditorSession,
  loadSetting,
  loadTreeExpansionState,
  loadVaultList,
  loadVaultPath,
  readSelectedVaultPathAnchor,
  readSettingsEarly,
  replaceSelectedVaultPath,
  saveSetting,
  settingsFileSetAside,
  settingsStore,
  saveTreeExpansionState,
  setSettingsBackend,
  treeExpansionKey,
  type KeyValueStore,
} from './settings-store';
import { persistVaultRelocation } from '../vault/relocation';

let store: MemoryStore;
beforeEach(() => {
  store = new MemoryStore();
  setSettingsBackend(store);
  window.localStorage.clear();
});

describe('settings reads answer their fallback', () => {
  it.each([
    ['theme', null, 'dark', 'dark'],
    ['theme', undefined, 'dark', 'dark'],
    ['theme', 'light', 'dark', 'light'],
    ['editorFontSize', 0, 17, 0],
  ])('%s stored as %j with fallback %j', async (key, stored, fallback, want) => {
    if (stored !== undefined) store.values.set(key, stored);
    expect(await loadSetting(key, fallback)).toBe(want);
  });

  it('a store that cannot be read answers every fallback', async () => {
    const broken: KeyValueStore = { get: () => Promise.reject(new Error('io')), set: async () => {}, delete: async () => {}, save: async () => {}, reload: async () => {}, entries: async () => [] };
    setSettingsBackend(broken);
    expect(await loadSetting('theme', 'dark')).toBe('dark');
    expect(await loadVaultPath()).toBeNull();
    expect(await loadVaultList()).toEqual([]);
    expect(await loadEditorSession()).toBeNull();
    expect(await readSelectedVaultPathAnchor()).toEqual({ ok: false });
  });

  it.each([
    [undefined, { ok: true, value: null }],
    ['', { ok: true, value: null }],
    ['/v', { ok: true, value: '/v' }],
    [42, { ok: false }],
  ])('the selected-path anchor of %j', async (stored, want) => {
    if (stored !== undefined) store.values.set('vaultPath', stored);
    expect(await readSelectedVaultPathAnchor()).toEqual(want);
  });

  it('replacing the selected path with null deletes it and saves', async () => {
    store.values.set('vaultPath', '/v');
    await replaceSelectedVaultPath(null);
    expect(store.values.has('vaultPath')).toBe(false);
    expect(store.saves).toBe(1);
  });
});

describe('tree expansion state', () => {
  const root = '/home/u/Vault';
  it('keys a Vault by the hash of its root text', () => {
    expect(treeExpansionKey('abc')).toBe('treeExpansion:v1:375fut');
    expect(treeExpansionKey(root)).not.toBe(treeExpansionKey(`${root}/`));
  });

  it('migrates a legacy store value to the Vault key on first read, then reads it from there', async () => {
    store.values.set('expandedPaths', [`${root}/b`, `${root}/a`, '', `${root}/a`]);
    const first = await loadTreeExpansionState(root);
    expect(first).toEqual({ expandedPaths: [`${root}/a`, `${root}/b`], updatedAt: 0, vaultPath: root });
    expect(store.values.get(treeExpansionKey(root))).toEqual(first);
    store.values.delete('expandedPaths');
    window.localStorage.clear();
    expect(await loadTreeExpansionState(root)).toEqual(first);
    expect(JSON.parse(window.localStorage.getItem(treeExpansionKey(root))!)).toEqual(first);
  });

  it('prefers browser storage, skips malformed values and accepts a bare array', async () => {
    window.localStorage.setItem(treeExpansionKey(root), '{not json');
    store.values.set(treeExpansionKey(root), { expandedPaths: 'no' });
    window.localStorage.setItem('expandedPaths', JSON.stringify([`${root}/x`]));
    expect(await loadTreeExpansionState(root)).toEqual({ expandedPaths: [`${root}/x`], updatedAt: 0, vaultPath: root });
    await saveTreeExpansionState(root, [`${root}/y`]);
    const saved = await loadTreeExpansionState(root);
    expect(saved?.expandedPaths).toEqual([`${root}/y`]);
    expect(saved!.updatedAt).toBeGreaterThan(0);
    expect(await loadTreeExpansionState('/other')).toEqual({ expandedPaths: [`${root}/x`], updatedAt: 0, vaultPath: '/other' });
  });
});

describe('persistVaultRelocation', () => {
  it('keeps one entry for a Vault whose new path is already listed, at the first position, with the old name', async () => {
    store.values.set('vaultPath', '/old');
    store.values.set('vaultList', [
      { path: '/x', name: 'X' },
      { path: '/new', name: 'New copy' },
      { path: '/old', name: 'Notes' },
    ]);
    // What each save of the file carried: one save holds the new path and the new list together.
    const saved: unknown[][] = [];
    const save = store.save.bind(store);
    store.save = () => (saved.push([store.values.get('vaultPath'), store.values.get('vaultList')]), save());
    const list = await persistVaultRelocation('/old', '/new');
    expect(list).toEqual([{ path: '/x', name: 'X' }, { path: '/new', name: 'Notes' }]);
    expect(saved).toEqual([['/new', list]]);
  });

  it('appends the selected Vault when the list does not have it, and leaves an unselected unknown Vault alone', async () => {
    store.values.set('vaultPath', '/a/Work/');
    expect(await persistVaultRelocation('/a/Work/', '/b/Work/')).toEqual([{ path: '/b/Work/', name: 'Work' }]);
    store.values.set('vaultPath', '/z');
    const saves = store.saves;
    expect(await persistVaultRelocation('/q', '/r')).toEqual([{ path: '/b/Work/', name: 'Work' }]);
    expect(store.saves).toBe(saves);
  });
});

describe('the start-up reads sent before the interface has loaded', () => {
  // The shell's side of the set-aside check: answered when `answer` is called.
  let asked: string[] = [];
  let answer: (value: unknown) => void = () => undefined;
  const onInvoke = (e: Event) => {
    const { id, call } = (e as CustomEvent<{ id: number; call: string }>).detail;
    asked.push(call.split('\n')[0]);
    answer = (value) => window.dispatchEvent(new CustomEvent('sarvoketra:reply', { detail: { id, reply: '1' + JSON.stringify(value) } }));
  };
  beforeEach(() => {
    asked = [];
    window.addEventListener('sarvoketra:invoke', onInvoke);
  });
  afterEach(() => {
    window.removeEventListener('sarvoketra:invoke', onInvoke);
    forgetEarlySettings();
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('reads after the set-aside check, answers each key once, and hands the check its answer once', async () => {
    store.values.set('theme', 'light');
    const reads: string[] = [];
    const get = store.get.bind(store);
    store.get = async (key) => (reads.push(key), get(key));
    readSettingsEarly(['theme', 'vaultPath']);
    await settle();
    expect(asked).toEqual(['plugin:store|set_aside']);
    expect(reads).toEqual([]);
    answer('');
    await settle();
    expect(reads).toEqual(['theme', 'vaultPath']);
    store.values.set('theme', 'system');
    expect(await loadSetting('theme', 'dark')).toBe('light');
    expect(await settingsFileSetAside()).toBe('');
    // Taken: the next read and the next check ask again.
    expect(await loadSetting('theme', 'dark')).toBe('system');
    void settingsFileSetAside();
    await settle();
    expect(asked).toEqual(['plugin:store|set_aside', 'plugin:store|set_aside']);
  });

  it('answers the selected path\'s anchor from the same read, once', async () => {
    store.values.set('vaultPath', '/saved');
    const reads: string[] = [];
    const get = store.get.bind(store);
    store.get = async (key) => (reads.push(key), get(key));
    readSettingsEarly(['vaultPath']);
    answer('');
    await settle();
    expect(await loadVaultPath()).toBe('/saved');
    expect(await readSelectedVaultPathAnchor()).toEqual({ ok: true, value: '/saved' });
    expect(reads).toEqual(['vaultPath']);
    store.values.set('vaultPath', '/later');
    expect(await readSelectedVaultPathAnchor()).toEqual({ ok: true, value: '/later' });
  });

  it.each([
    ['a setting saved', () => saveSetting('theme', 'light')],
    ['a key set through the settings document\'s store', () => settingsStore().set('other', 1)],
    ['a key deleted', () => settingsStore().delete('other')],
    ['the file read again', () => settingsStore().reload()],
    ['another store put behind the access functions', () => setSettingsBackend(store)],
    ['the start-up ended', () => forgetEarlySettings()],
  ])('drops the answers not yet taken after %s', async (_, change) => {
    store.values.set('theme', 'dark');
    store.values.set('vaultPath', '/before');
    readSettingsEarly(['theme', 'vaultPath']);
    answer('');
    await settle();
    store.values.set('vaultPath', '/after');
    await change();
    expect(await loadVaultPath()).toBe('/after');
    expect(await readSelectedVaultPathAnchor()).toEqual({ ok: true, value: '/after' });
  });
});

describe('the store file in the shell', () => {
  // A stand-in for the shell's store: answers each call at once, the set-aside check
  // with a refusal while `checkFails` is set, every read with what `values` holds.
  let asked: string[] = [];
  let checkFails = false;
  const values = new Map<string, unknown>([['theme', 'light']]);
  const onInvoke = (e: Event) => {
    const { id, call } = (e as CustomEvent<{ id: number; call: string }>).detail;
    const [cmd, args] = call.split('\n');
    asked.push(cmd);
    const key = (JSON.parse(args) as { key?: string }).key ?? '';
    const reply = cmd === 'plugin:store|set_aside' && checkFails ? '0"the file cannot be read"'
      : cmd === 'plugin:store|get' ? '1' + JSON.stringify([values.get(key) ?? null, values.has(key)])
        : '1null';
    window.dispatchEvent(new CustomEvent('sarvoketra:reply', { detail: { id, reply } }));
  };
  beforeEach(() => {
    asked = [];
    window.addEventListener('sarvoketra:invoke', onInvoke);
  });
  afterEach(() => {
    window.removeEventListener('sarvoketra:invoke', onInvoke);
    checkFails = false;
  });

  it.each([
    ['answered: the set-aside check has opened it', false, ['plugin:store|set_aside', 'plugin:store|get', 'plugin:store|get']],
    ['refused: the first read opens it', true, ['plugin:store|set_aside', 'plugin:store|load', 'plugin:store|get', 'plugin:store|get']],
  ])('is read without loading it again once the set-aside check has %s', async (_, fails, calls) => {
    checkFails = fails;
    vi.resetModules();
    const fresh = await import('./settings-store');
    fresh.setSettingsBackend(null);
    fresh.readSettingsEarly(['theme']);
    expect(await fresh.loadSetting('theme', 'dark')).toBe('light');
    expect(await fresh.loadSetting('editorFontSize', 17)).toBe(17);
    expect(asked).toEqual(calls);
    fresh.forgetEarlySettings();
  });
});
