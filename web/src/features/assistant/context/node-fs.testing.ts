// A RecordFs over node:fs for tests on a real temporary folder.
import { mkdtempSync, rmSync } from 'node:fs';
import { mkdir, readdir, readFile, rename, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { RecordFs } from './fs';

export const nodeRecordFs: RecordFs = {
  readText: (p) => readFile(p, 'utf8'),
  writeText: (p, t) => writeFile(p, t, 'utf8'),
  createNew: async (p, t) => {
    try {
      await writeFile(p, t, { encoding: 'utf8', flag: 'wx' });
      return true;
    } catch (e) {
      if ((e as NodeJS.ErrnoException).code === 'EEXIST') return false;
      throw e;
    }
  },
  exists: async (p) => {
    try {
      await stat(p);
      return true;
    } catch {
      return false;
    }
  },
  mkdir: async (p) => {
    await mkdir(p, { recursive: true });
  },
  rename: (a, b) => rename(a, b),
  remove: (p) => rm(p, { force: true }),
  listFiles: async (dir) => {
    try {
      return (await readdir(dir, { withFileTypes: true })).filter((e) => e.isFile()).map((e) => e.name);
    } catch {
      return null;
    }
  },
};

export function tempVault(): { root: string; dispose: () => void } {
  const root = mkdtempSync(join(tmpdir(), 'sv-vault-'));
  return { root, dispose: () => rmSync(root, { recursive: true, force: true }) };
}
