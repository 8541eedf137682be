import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, type Deferred } from '../../base/async';

// A fake native side: the private-folder commands over an in-memory Vault.
const native = vi.hoisted(() => ({
  handlers: {} as Record<string, (args: Record<string, unknown>) => unknown>,
  calls: [] as string[],
  files: {} as Record<string, { text?: string; link?: boolean }>,
}));
vi.mock('../ipc', async (orig) => ({
  ...(await orig<typeof import('../ipc')>()),
  invoke: async (name: string, args: Record<string, unknown>) => {
    // The Vault's file door: links (and second names) are refused.
    if (name === 'vault_file_read_text' || name === 'vault_file_read_bytes') {
      const f = native.files[String(args.path)];
      if (!f) throw { code: 'VAULT_FILE_NOT_FOUND', message: 'not found' };
      if (f.link) throw { code: 'VAULT_FILE_LINK_REFUSED', message: 'Symbolic links are not followed in the Vault' };
      return name === 'vault_file_read_text' ? { content: f.text!, revision: 'r', size: 0, mtime: 0 } : { data: btoa(f.text!), revision: 'r', size: 0 };
    }
    native.calls.push(name);
    const h = native.handlers[name];
    if (!h) throw new Error(`unexpected command ${name}`);
    return h(args);
  },
  plugins: {
    fs: {
      lstat: async (path: string) => {
        const f = native.files[path];
        if (!f) throw new Error('not found');
        return { isFile: !f.link, isDirectory: false, isSymlink: !!f.link, size: 0, mtime: 0 };
      },
      readTextFile: async (path: string) => native.files[path].text!,
      readFile: async (path: string) => btoa(native.files[path].text!),
    },
  },
}));

import {
  beginSanctumRebind,
  clearSanctumBinding,
  designateSanctum,
  getSanctumRootsSnapshot,
  initSanctumSet,
  isSanctumPath,
  namespaceForPath,
  readBytesForCloud,
  readTextForCloud,
  refreshSanctumSet,
  revokeSanctum,
  sameVault,
  setSanctumChangeSource,
  waitForSanctumReady,
  type VaultChangeSubscriber,
} from './index';

// The native binding state: generation per rebind, roots per Vault, markers and the registry.
let generation = 0;
let roots: Record<string, string[]> = {};
let markers: Record<string, string> = {};
let registry = { version: 1, sanctum_roots: [] as string[], sanctum_ids: [] as string[] };

function standardNative() {
  native.handlers = {
    cfp_begin_sanctum_rebind: ({ vaultPath }) => ({ generation: ++generation, vault_path: vaultPath }),
    sanctum_registry_ensure: () => registry,
    sanctum_registry_load: () => registry,
    sanctum_registry_save: ({ registry: r }) => {
      registry = r as typeof registry;
      // A marked folder whose id is registered becomes a resident root on the next rescan.
      for (const [dir, id] of Object.entries(markers)) if (registry.sanctum_ids.includes(id) && !roots['/v'].includes(dir)) roots['/v'].push(dir);
    },
    cfp_refresh_sanctum_roots: ({ vaultPath, generation: g }) => ({ generation: g, vault_path: vaultPath, roots: roots[vaultPath as string] ?? [] }),
    sanctum_resolve_roots: ({ vaultPath }) => roots[vaultPath as string] ?? [],
    sanctum_marker_write: ({ dirPath }) => {
      markers[dirPath as string] ??= `id-${dirPath}`;
      return { version: 1, id: markers[dirPath as string] };
    },
    sanctum_marker_read: ({ dirPath }) => (markers[dirPath as string] ? { version: 1, id: markers[dirPath as string] } : null),
    sanctum_marker_remove: ({ dirPath }) => void delete markers[dirPath as string],
    sanctum_purge_vectors: () => ({ purged: 2 }),
  };
}

beforeEach(() => {
  clearSanctumBinding();
  generation = 0;
  roots = { '/v': ['/v/Private', '/v/notes/secret'], '/w': [] };
  markers = {};
  registry = { version: 1, sanctum_roots: [], sanctum_ids: [] };
  native.calls.length = 0;
  native.files = {};
  standardNative();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('classification', () => {
  it('counts every path as private until the roots arrive', async () => {
    expect(isSanctumPath('/v/public/a.md')).toBe(true);
    expect(namespaceForPath('public/a.md')).toBe('sanctum');
    const ready = initSanctumSet('/v');
    expect(isSanctumPath('/v/public/a.md')).toBe(true);
    await ready;
    expect(isSanctumPath('/v/public/a.md')).toBe(false);
  });

  const cases: [string, boolean][] = [
    ['/v/Private', true],
    ['/v/Private/', true],
    ['/v/Private/deep/a.md', true],
    ['\\v\\Private\\a.md', true],
    ['Private/a.md', true],
    ['notes/secret/x.png', true],
    ['./notes/secret/x.png', true],
    ['/v/public/../Private/a.md', true],
    ['public/../Private/a.md', true],
    ['../v/Private/a.md', true],
    ['/v/Private2/a.md', false],
    ['/v/private/a.md', false],
    ['/v/notes/secretive.md', false],
    ['notes/a.md', false],
    ['/elsewhere/Private/a.md', false],
  ];
  it('drive-letter paths compare without case', async () => {
    roots['C:/V'] = ['C:\\V\\Private'];
    await initSanctumSet('C:/V');
    expect(isSanctumPath('c:\\v\\private\\a.md')).toBe(true);
    expect(isSanctumPath('PRIVATE/a.md')).toBe(true);
    expect(isSanctumPath('c:/v/public/a.md')).toBe(false);
  });
  it.each(cases)('%s is private: %s', async (path, expected) => {
    await initSanctumSet('/v');
    expect(isSanctumPath(path)).toBe(expected);
  });

  it('a sealed Vault root makes every path of the Vault private, relative ones too', async () => {
    roots['/v'] = ['/v'];
    await initSanctumSet('/v');
    expect(isSanctumPath('/v/a.md')).toBe(true);
    expect(isSanctumPath('a.md')).toBe(true);
  });

  const vaults: [string, string, boolean][] = [
    ['C:\\Users\\A\\Vault\\', 'c:/Users/A/Vault', true],
    ['C:/Users/A/Vault', 'c:/users/a/vault', true],
    ['/home/A/vault', '/home/a/vault', false],
    ['/home/a/vault//', '/home/a/vault', true],
  ];
  it.each(vaults)('sameVault(%j, %j) = %s', (a, b, same) => {
    expect(sameVault(a, b)).toBe(same);
  });
});

describe('readiness', () => {
  it('switching Vaults twice quickly: the first attempt is superseded, only the second installs roots', async () => {
    const gate: Deferred<void> = deferred();
    native.handlers.cfp_begin_sanctum_rebind = async ({ vaultPath }) => {
      if (vaultPath === '/v') await gate.promise;
      return { generation: ++generation, vault_path: vaultPath };
    };
    const rebinds = () => native.calls.filter((c) => c === 'cfp_begin_sanctum_rebind').length;
    const first = initSanctumSet('/v');
    await vi.waitFor(() => expect(rebinds()).toBe(1));
    const second = initSanctumSet('/w');
    await new Promise((r) => setTimeout(r, 5));
    // The second native rebind waits for the first to settle.
    expect(rebinds()).toBe(1);
    gate.resolve();
    await expect(first).rejects.toThrow('Vault readiness was superseded by a newer Vault');
    await expect(second).resolves.toEqual([]);
    expect(rebinds()).toBe(2);
    expect(getSanctumRootsSnapshot('/w')).toEqual([]);
    expect(getSanctumRootsSnapshot('/v')).toBeNull();
  });

  const stale: [string, (a: Record<string, unknown>) => unknown, RegExp][] = [
    ['another Vault', ({ vaultPath }) => ({ generation: ++generation, vault_path: `${vaultPath}-other` }), /different Vault identity/],
    ['another generation', () => null, /Stale Vault readiness result was discarded/],
  ];
  it.each(stale)('an answer for %s is dropped', async (_n, begin, message) => {
    if (_n === 'another generation') {
      native.handlers.cfp_refresh_sanctum_roots = ({ vaultPath, generation: g }) => ({ generation: (g as number) + 1, vault_path: vaultPath, roots: [] });
    } else native.handlers.cfp_begin_sanctum_rebind = begin;
    await expect(initSanctumSet('/v')).rejects.toThrow(message);
    expect(isSanctumPath('/v/public/a.md')).toBe(true);
  });

  it('a ticket that is no longer current is refused; closing the Vault rejects a running attempt', async () => {
    const old = beginSanctumRebind('/v');
    beginSanctumRebind('/w');
    await expect(waitForSanctumReady('/v', old)).rejects.toThrow('Requested Vault readiness is no longer current');
    const running = initSanctumSet('/w');
    clearSanctumBinding();
    await expect(running).rejects.toThrow(/closed during privacy initialization|superseded/);
  });

  it('a failed refresh keeps the previous roots; a change report refreshes 800 ms after the last one', async () => {
    let subscriber: VaultChangeSubscriber | null = null;
    setSanctumChangeSource({ subscribe: (s) => ((subscriber = s), () => (subscriber = null)) });
    await initSanctumSet('/v');
    native.handlers.cfp_refresh_sanctum_roots = () => {
      throw new Error('native failure');
    };
    expect(await refreshSanctumSet('/v')).toBe(false);
    expect(isSanctumPath('/v/Private/a.md')).toBe(true);
    expect(isSanctumPath('/v/public/a.md')).toBe(false);

    standardNative();
    roots['/v'] = ['/v/public'];
    vi.useFakeTimers();
    try {
      subscriber!.onEvent(['/v/a.md']);
      vi.advanceTimersByTime(500);
      subscriber!.onEvent(['/v/b.md']);
      vi.advanceTimersByTime(700);
      expect(native.calls.filter((c) => c === 'cfp_refresh_sanctum_roots')).toHaveLength(2);
      vi.advanceTimersByTime(100);
    } finally {
      vi.useRealTimers();
    }
    await vi.waitFor(() => expect(isSanctumPath('/v/public/a.md')).toBe(true));
    setSanctumChangeSource(null);
  });
});

describe('reads for the cloud', () => {
  beforeEach(() => {
    native.files = {
      '/v/public/a.md': { text: 'hello' },
      '/v/Private/s.md': { text: 'secret' },
      '/v/public/link.md': { text: 'secret', link: true },
    };
  });

  it('refuse private content before the roots are known and inside private folders, always', async () => {
    expect(await readTextForCloud('/v/public/a.md')).toEqual({ blocked: true, name: 'a.md' });
    await initSanctumSet('/v');
    expect(await readTextForCloud('/v/public/a.md')).toEqual({ blocked: false, content: 'hello', namespace: 'master' });
    expect(await readTextForCloud('public/a.md')).toEqual({ blocked: false, content: 'hello', namespace: 'master' });
    expect(await readTextForCloud('/v/Private/s.md')).toEqual({ blocked: true, name: 's.md' });
    expect(await readBytesForCloud('Private/s.md')).toEqual({ blocked: true, name: 's.md' });
    const bytes = await readBytesForCloud('/v/public/a.md');
    expect(bytes.blocked === false && new TextDecoder().decode(bytes.bytes)).toBe('hello');
    await expect(readTextForCloud('/v/public/link.md')).rejects.toThrow('Not a regular file: link.md');
  });
});

describe('sealing and unsealing', () => {
  it('sealing writes the marker, registers its id, purges vectors and protects at once', async () => {
    await initSanctumSet('/v');
    const out = await designateSanctum('/v', '/v/public');
    expect(out).toEqual({ marker: { version: 1, id: 'id-/v/public' }, purgedVectors: { purged: 2 } });
    expect(registry.sanctum_ids).toEqual(['id-/v/public']);
    expect(isSanctumPath('public/a.md')).toBe(true);
  });

  it('sealing with no embedding store open protects the folder and purges nothing', async () => {
    await initSanctumSet('/v');
    native.handlers.sanctum_purge_vectors = () => {
      throw 'Embedding store not opened — call embedding_open_vault first';
    };
    expect((await designateSanctum('/v', '/v/public')).purgedVectors).toBeNull();
    expect(isSanctumPath('/v/public/a.md')).toBe(true);
  });

  it('sealing whose refresh fails reports that the protection waits for a restart', async () => {
    await initSanctumSet('/v');
    native.handlers.cfp_refresh_sanctum_roots = () => {
      throw new Error('native failure');
    };
    await expect(designateSanctum('/v', '/v/public')).rejects.toThrow(/sealed on disk.*restart/);
  });

  it('unsealing one of two folders with the same marker id keeps the id; the last one removes it', async () => {
    markers = { '/v/Private': 'shared', '/v/notes/secret': 'shared' };
    registry.sanctum_ids = ['shared'];
    await initSanctumSet('/v');
    native.handlers.sanctum_marker_remove = ({ dirPath }) => {
      delete markers[dirPath as string];
      roots['/v'] = roots['/v'].filter((r) => r !== dirPath);
    };
    await revokeSanctum('/v', '/v/Private/');
    expect(registry.sanctum_ids).toEqual(['shared']);
    expect(isSanctumPath('/v/Private/a.md')).toBe(false);
    await revokeSanctum('/v', '/v/notes/secret');
    expect(registry.sanctum_ids).toEqual([]);
    await expect(revokeSanctum('/v', '/v/public')).rejects.toThrow('/v/public is not a designated private root.');
  });
});
