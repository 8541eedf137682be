// The Vault manifest: one flat walk of the Vault, stored once per Vault opening
// and read by the file tree, the search panel and every index run. The walk
// stores the entries first; the file tree reads the notes' tags afterwards, in
// the background and at low priority while the indexes are being built.
import { errorText } from '../../base/async';
import { joinPath } from '../../base/paths';
import type { ManifestEntry } from '../workspace';
import { useIndexDrive } from './status';

import { vaultFiles } from '../../platform/vault/vault-files';
const NO_TAGS = Object.freeze([]) as unknown as string[];

// The page's first walk is marked where it is asked for and where its entries are
// built (the web benchmarks read the marks).
let walkMarked = false;
const mark = (name: string) => {
  try {
    performance.mark(name);
  } catch {
    // marks are optional
  }
};

// One walk in the native core, under the file tree's hidden names (dot names,
// "node_modules" folders and "Thumbs.db" files are not listed; neither are links);
// depth first in directory order. A folder that cannot be read is logged and skipped.
export async function buildVaultManifest(root: string, limit = 200_000): Promise<ManifestEntry[]> {
  const first = !walkMarked;
  walkMarked = true;
  if (first) mark('manifest:walk');
  const walk = await vaultFiles.walk(root, limit);
  for (const folder of walk.unreadable) console.warn(`[Manifest] Failed to read ${folder ? joinPath(root, folder) : root}:`, 'unreadable');
  const names = new Map<string, string[]>();
  for (const f of walk.folders) names.set(f.path, f.names);
  const out: ManifestEntry[] = [];
  // 50,000 entries are built on the page's one thread as the Vault opens: the root's
  // prefix once, each folder's once, each distinct extension lower-cased once, and
  // one empty tag list shared until a note's tags are read (they are replaced, never
  // changed in place).
  const top = root.endsWith('/') || root.endsWith('\\') ? root : `${root}/`;
  const lowered = new Map<string, string>();
  // Each folder's names in directory order, a subfolder's entries right after its name.
  const expand = (rel: string, base: string, depth: number) => {
    const list = names.get(rel);
    if (!list) return;
    for (let i = 0; i < list.length; i++) {
      const n = list[i];
      if (n.charCodeAt(n.length - 1) === 47) {
        const name = n.slice(0, -1);
        const relativePath = base + name;
        out.push({ path: top + relativePath, relativePath, name, nameWithExt: name, ext: '', isDir: true, tags: NO_TAGS });
        if (depth < 256) expand(relativePath, `${relativePath}/`, depth + 1);
        continue;
      }
      const relativePath = base + n;
      const dot = n.lastIndexOf('.');
      let ext = '';
      if (dot > 0) {
        const raw = n.slice(dot + 1);
        ext = lowered.get(raw) ?? '';
        if (!lowered.has(raw)) lowered.set(raw, (ext = raw.toLowerCase()));
      }
      out.push({ path: top + relativePath, relativePath, name: ext ? n.slice(0, dot) : n, nameWithExt: n, ext, isDir: false, tags: NO_TAGS });
    }
  };
  expand('', '', 0);
  if (first) mark('manifest:walked');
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
