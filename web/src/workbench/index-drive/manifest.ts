// The Vault manifest: one flat walk of the Vault, stored once per Vault opening
// and read by the file tree, the search panel and every index run. The walk
// stores the entries first; the file tree reads the notes' tags afterwards, in
// the background and at low priority while the indexes are being built.
import { errorText } from '../../base/async';
import { joinPath } from '../../base/paths';
import type { ManifestEntry } from '../workspace';
import { useIndexDrive } from './status';

import { vaultFs } from '../../platform/vault/vault-files';
// Dot names, "node_modules" folders and "Thumbs.db" files are not listed (the
// file tree's hidden folders and files all begin with "." or are one of these).
function hidden(name: string, isDir: boolean): boolean {
  return name.startsWith('.') || (isDir ? name === 'node_modules' : name === 'Thumbs.db');
}

// Depth first in directory order; a folder that cannot be read is logged and skipped.
export async function buildVaultManifest(root: string, limit = 200_000): Promise<ManifestEntry[]> {
  const out: ManifestEntry[] = [];
  const walk = async (dir: string, rel: string) => {
    let entries;
    try {
      entries = await vaultFs.readDir(dir);
    } catch (e) {
      console.warn(`[Manifest] Failed to read ${dir}:`, errorText(e));
      return;
    }
    for (const e of entries) {
      if (out.length >= limit) return;
      if (hidden(e.name, e.isDirectory) || !(e.isDirectory || e.isFile)) continue;
      const path = joinPath(dir, e.name);
      const relativePath = rel ? `${rel}/${e.name}` : e.name;
      const dot = e.name.lastIndexOf('.');
      const ext = !e.isDirectory && dot > 0 ? e.name.slice(dot + 1).toLowerCase() : '';
      out.push({ path, relativePath, name: ext ? e.name.slice(0, dot) : e.name, nameWithExt: e.name, ext, isDir: e.isDirectory, tags: [] });
      if (e.isDirectory) await walk(path, relativePath);
    }
  };
  await walk(root, '');
  return out;
}

// Steps that follow the storing of a Vault's manifest at its opening (the file tree's tag reading).
type ManifestStep = (vaultPath: string, manifest: ManifestEntry[]) => void;
const afterStored: ManifestStep[] = [];

export function onVaultManifestStored(step: ManifestStep): () => void {
  afterStored.push(step);
  return () => {
    const i = afterStored.indexOf(step);
    if (i >= 0) afterStored.splice(i, 1);
  };
}

export function manifestStored(vaultPath: string, manifest: ManifestEntry[]): void {
  for (const step of [...afterStored]) {
    try {
      step(vaultPath, manifest);
    } catch (e) {
      console.error('[Manifest] step after storing failed:', errorText(e));
    }
  }
}

export const BUSY_PAUSE_MS = 200;

const indexBusy = () => Object.values(useIndexDrive.getState().indexes).some((s) => s.phase === 'running' || s.phase === 'waiting');

// Background work yields to the index runs: while one is waiting or running the
// caller goes on only after a pause (or as soon as the runs settle); when none
// is, at once.
export function yieldToIndexWork(pauseMs = BUSY_PAUSE_MS): Promise<void> {
  if (!indexBusy()) return Promise.resolve();
  return new Promise((resolve) => {
    let off = () => {};
    const done = () => {
      clearTimeout(timer);
      off();
      resolve();
    };
    const timer = setTimeout(done, pauseMs);
    off = useIndexDrive.subscribe(() => {
      if (!indexBusy()) done();
    });
  });
}
