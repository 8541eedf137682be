import { beforeEach, describe, expect, it, vi } from 'vitest';

// The notes and folders on "disk"; every read is counted.
const disk = vi.hoisted(() => ({ files: {} as Record<string, string>, dirs: new Set<string>(), reads: [] as string[] }));
vi.mock('../../platform/vault', async (orig) => ({
  ...(await orig<object>()),
  // The door's tag reading of many notes (paths below the Vault), each note counted as read.
  vaultFiles: {
    readTagTexts: async (root: string, paths: string[]) =>
      paths.map((rel) => {
        const p = `${root}/${rel}`;
        disk.reads.push(p);
        return p in disk.files ? { path: rel, text: disk.files[p] } : { path: rel, code: 'VAULT_FILE_NOT_FOUND' };
      }),
  },
  fileService: {
    readFile: async (p: string) => {
      disk.reads.push(p);
      if (!(p in disk.files)) throw new Error('missing');
      return disk.files[p];
    },
  },
}));
vi.mock('../../platform/ipc', async (orig) => {
  const real = await orig<typeof import('../../platform/ipc')>();
  // The Vault's file door: the entry itself, as stat answers it.
  const stat = async (p: string) => {
    if (p in disk.files) return { isFile: true, isDirectory: false, isSymlink: false, size: disk.files[p].length, mtime: 0, nlink: 1 };
    if (disk.dirs.has(p)) return { isFile: false, isDirectory: true, isSymlink: false, size: 0, mtime: 0, nlink: 1 };
    throw { code: 'VAULT_FILE_NOT_FOUND', message: 'No such file or directory' };
  };
  return {
    ...real,
    invoke: ((name: string, args: Record<string, unknown>, ...rest: unknown[]) =>
      name === 'vault_file_stat' ? stat(String(args.path)) : (real.invoke as (...a: unknown[]) => unknown)(name, args, ...rest)) as typeof real.invoke,
  };
});

import { useAppStore, useVaultManifest, type ManifestEntry } from '../../workbench';
import { refreshChangedNotes } from './actions';
import { useFileTreeUi } from './state';
import { clearTagCache, enrichManifestWithTags, forgetTags } from './tree';

const V = '/v';
const md = (name: string): ManifestEntry => ({ path: `${V}/${name}`, relativePath: name, name: name.replace(/\.md$/, ''), nameWithExt: name, ext: 'md', isDir: false, tags: [] });

beforeEach(async () => {
  clearTagCache();
  disk.files = { [`${V}/a.md`]: '#alpha', [`${V}/b.md`]: '#beta' };
  disk.dirs = new Set([`${V}/pics`]);
  const manifest = [md('a.md'), md('b.md'), { ...md('pics'), ext: '', isDir: true }];
  await enrichManifestWithTags(manifest);
  useAppStore.setState({ vaultPath: V });
  useVaultManifest.setState({ entries: manifest });
  useFileTreeUi.setState({ sortMode: 'name-asc' });
  useFileTreeUi.setState({ tags: [] });
  disk.reads = [];
});

describe('a watched change of notes the tree already lists', () => {
  it('reads only those notes for their tags and leaves the tree to be', async () => {
    disk.files[`${V}/b.md`] = '#gamma';
    forgetTags([`${V}/b.md`], V);
    expect(await refreshChangedNotes([`${V}/b.md`])).toBe(true);
    expect(disk.reads).toEqual([`${V}/b.md`]);
    const tags = Object.fromEntries(useVaultManifest.getState().entries.map((e) => [e.relativePath, e.tags]));
    expect(tags).toMatchObject({ 'a.md': ['alpha'], 'b.md': ['gamma'] });
    expect(useFileTreeUi.getState().tags.map((t) => t.tag).sort()).toEqual(['alpha', 'gamma']);
  });

  // Anything that can change what the tree lists or how it orders it is left to a whole refresh.
  it.each([
    ['a name the manifest does not know', () => { disk.files[`${V}/new.md`] = 'x'; }, [`${V}/new.md`]],
    ['a folder', () => {}, [`${V}/pics`]],
    ['a note that is gone', () => { delete disk.files[`${V}/a.md`]; }, [`${V}/a.md`]],
    ['a note that became a folder', () => { delete disk.files[`${V}/a.md`]; disk.dirs.add(`${V}/a.md`); }, [`${V}/a.md`]],
    ['a listed note beside an unknown name', () => {}, [`${V}/a.md`, `${V}/c.md`]],
    ['a tree sorted by date', () => useFileTreeUi.setState({ sortMode: 'modified-desc' }), [`${V}/a.md`]],
  ])('refreshes the whole tree for %s', async (_, arrange, paths) => {
    arrange();
    const before = useVaultManifest.getState().entries;
    expect(await refreshChangedNotes(paths)).toBe(false);
    expect(useVaultManifest.getState().entries).toBe(before);
    expect(disk.reads).toEqual([]);
  });
});
