import { beforeEach, describe, expect, it, vi } from 'vitest';

// The notes on "disk": path → text; every read is counted.
const disk = vi.hoisted(() => ({ files: {} as Record<string, string>, reads: [] as string[] }));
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

import type { ManifestEntry } from '../../workbench';
import { clearTagCache, enrichManifestWithTags, forgetTags } from './tree';

const V = '/v';
const md = (name: string): ManifestEntry => ({ path: `${V}/${name}`, relativePath: name, name: name.replace(/\.md$/, ''), nameWithExt: name, ext: 'md', isDir: false, tags: [] });
const manifest = () => [md('a.md'), md('b.md'), { ...md('pics'), ext: '', isDir: true }, md('c.md')];
const tagsOf = (m: ManifestEntry[]) => Object.fromEntries(m.filter((e) => !e.isDir).map((e) => [e.relativePath, e.tags]));

beforeEach(() => {
  clearTagCache();
  disk.reads = [];
  disk.files = { [`${V}/a.md`]: '#alpha', [`${V}/b.md`]: '---\ntags: [beta]\n---\ntext', [`${V}/c.md`]: 'none' };
});

describe('the manifest tags of a refresh', () => {
  it('reads only new and changed notes again; a report naming the Vault root reads all', async () => {
    expect(tagsOf(await enrichManifestWithTags(manifest()))).toEqual({ 'a.md': ['alpha'], 'b.md': ['beta'], 'c.md': [] });
    expect(disk.reads).toHaveLength(3);

    disk.reads = [];
    disk.files[`${V}/b.md`] = '#gamma';
    forgetTags([`${V}/b.md`], V);
    const next = [...manifest(), md('d.md')];
    disk.files[`${V}/d.md`] = '#delta';
    expect(tagsOf(await enrichManifestWithTags(next))).toEqual({ 'a.md': ['alpha'], 'b.md': ['gamma'], 'c.md': [], 'd.md': ['delta'] });
    expect(disk.reads.sort()).toEqual([`${V}/b.md`, `${V}/d.md`]);

    disk.reads = [];
    forgetTags([V], V);
    await enrichManifestWithTags(manifest());
    expect(disk.reads).toHaveLength(3);
  });

  it('stops reading once the manifest is stale', async () => {
    let n = 0;
    await enrichManifestWithTags(Array.from({ length: 100 }, (_, i) => md(`n${i}.md`)), () => n++ > 0);
    expect(disk.reads.length).toBeLessThanOrEqual(24);
  });
});
