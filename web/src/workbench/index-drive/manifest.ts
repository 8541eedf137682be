// The Vault manifest: one flat walk of the Vault, stored once per Vault opening
// and read by the file tree, the search panel and every index run. The walk
// stores the entries first; the file tree reads the notes' tags afterwards, in
// the background and at low priority while the indexes are being built.
import { errorText } from '../../base/async';
import { joinPath } from '../../base/paths';
import type { ManifestEntry } from '../workspace';
import { useIndexDrive } from './status';

import { vaultFiles } from '../../platform/vault/vault-files';
// One walk in the native core, under the file tree's hidden names (dot names,
// "node_modules" folders and "Thumbs.db" files are not listed; neither are links);
// depth first in directory order. A folder that cannot be read is logged and skipped.
export async function buildVaultManifest(root: string, limit = 200_000): Promise<ManifestEntry[]> {
  const walk = await vaultFiles.walk(root, limit);
  for (const folder of walk.unreadable) console.warn(`[Manifest] Failed to read ${folder ? joinPath(root, folder) : root}:`, 'unreadable');
  const names = new Map<string, string[]>();
  for (const f of walk.folders) names.set(f.path, f.names);
  const out: ManifestEntry[] = [];
  // Each folder's names in directory order, a subfolder's entries right after its name.
  const expand = (rel: string, depth: number) => {
    for (const n of names.get(rel) ?? []) {
      const isDir = n.endsWith('/');
      const name = isDir ? n.slice(0, -1) : n;
      const relativePath = rel ? `${rel}/${name}` : name;
      const dot = name.lastIndexOf('.');
      const ext = !isDir && dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
      out.push({ path: joinPath(root, relativePath), relativePath, name: ext ? name.slice(0, dot) : name, nameWithExt: name, ext, isDir, tags: [] });
      if (isDir && depth < 256) expand(relativePath, depth + 1);
    }
  };
  expand('', 0);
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
