// The watch refresh: the file tree listens on the workspace's one Vault watcher.
// Changes outside the interface's internal folders are collected; 2 seconds after
// the last one the tree and the manifest are rebuilt (or, when only notes the tree
// lists changed, just their tags are read again) and each changed file whose
// extension is in the embedding whitelist is re-indexed (full text and vectors).
import { errorText } from '../../base/async';
import { reindexFile, useAppStore, useIndexDrive, vaultEventBus } from '../../workbench';
import { extOf } from './logic/filters';
import { refreshChangedNotes, refreshTree } from './actions';
import { clearTagCache, forgetTags } from './tree';

export function isInternalPath(vault: string, path: string): boolean {
  const rel = path.startsWith(`${vault}/`) ? path.slice(vault.length + 1) : path;
  return rel.split('/').some((c) => c.startsWith('.'));
}

const REFRESH_DELAY_MS = 2000;
let timer: ReturnType<typeof setTimeout> | undefined;
const pending = new Set<string>();
const reported = new Set<string>();

function onChanged(paths: string[]): void {
  forgetTags(paths, useAppStore.getState().vaultPath);
  for (const p of paths) reported.add(p);
  const whitelist = new Set(useIndexDrive.getState().extensionWhitelist.map((x) => x.toLowerCase()));
  for (const p of paths) if (whitelist.has(extOf(p))) pending.add(p);
  clearTimeout(timer);
  timer = setTimeout(() => {
    const changed = [...pending];
    pending.clear();
    const all = [...reported];
    reported.clear();
    void refreshAfter(all);
    for (const filePath of changed) {
      // A full-text index that is not built yet is no failure here.
      reindexFile(filePath).catch((e) => {
        if (!errorText(e).includes('Search index not built yet')) console.warn('[Sidebar] reindex failed:', filePath, errorText(e));
      });
    }
  }, REFRESH_DELAY_MS);
}

// Notes the tree already lists whose text changed (an editor's save, above all)
// leave the tree as it is: only their tags are read again. Anything else (a name
// the manifest does not know, a folder, a path that is gone) lists the tree anew.
async function refreshAfter(paths: string[]): Promise<void> {
  if (!(await refreshChangedNotes(paths))) await refreshTree();
}

// Subscribes once; the bus follows the active Vault.
export function listenForVaultChanges(): void {
  vaultEventBus.subscribe({
    id: 'file-tree-reindex',
    match: (p) => {
      const vault = useAppStore.getState().vaultPath;
      return !!vault && !isInternalPath(vault, p);
    },
    onEvent: onChanged,
  });
}

// A Vault change drops what was collected for the old one.
export function forgetPendingChanges(): void {
  clearTimeout(timer);
  pending.clear();
  reported.clear();
  clearTagCache();
}
