// The watch refresh: changes outside the interface's internal folders are
// collected; 2 seconds after the last one the tree and the manifest are rebuilt
// and each changed text file is re-indexed for full-text search.
import { listen, plugins, invokeRaw } from '../../platform/ipc';
import { extOf } from './logic/filters';
import { reindex, refreshTree } from './actions';

const INDEXED = new Set(['md', 'txt', 'json', 'yaml', 'yml', 'csv', 'pdf', 'png', 'jpg', 'jpeg', 'webp', 'wav', 'mp3', 'm4a']);

export function isInternalPath(vault: string, path: string): boolean {
  const rel = path.startsWith(`${vault}/`) ? path.slice(vault.length + 1) : path;
  return rel.split('/').some((c) => c.startsWith('.'));
}

export function watchVault(vault: string): () => void {
  let stopped = false;
  let rid: number | null = null;
  let off: (() => void) | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const pending = new Set<string>();
  const onBatch = (b: { paths?: string[]; rescan?: boolean }) => {
    let relevant = !!b.rescan;
    for (const p of b.paths ?? []) {
      if (isInternalPath(vault, p)) continue;
      relevant = true;
      if (INDEXED.has(extOf(p))) pending.add(p);
    }
    if (!relevant) return;
    clearTimeout(timer);
    timer = setTimeout(() => {
      const paths = [...pending];
      pending.clear();
      void refreshTree();
      reindex(paths);
    }, 2000);
  };
  void plugins.fs.watch([vault], true, 200).then(
    (id) => {
      rid = Number(id);
      if (stopped) return void invokeRaw('plugin:resources|close', { rid }).catch(() => undefined);
      off = listen<{ paths?: string[]; rescan?: boolean }>(`fs-watch:${rid}`, onBatch);
    },
    (e) => console.warn('[Sidebar] watch failed:', e),
  );
  return () => {
    stopped = true;
    clearTimeout(timer);
    off?.();
    if (rid !== null) void invokeRaw('plugin:resources|close', { rid }).catch(() => undefined);
  };
}
