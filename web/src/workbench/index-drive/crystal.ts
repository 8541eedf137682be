// The crystal index's share of the drive: runs and queued path operations form
// one chain (each starts when the previous one settled); the watcher and single
// refreshes act outside it. Every step re-checks that its Vault is still active.
import { errorText } from '../../base/async';
import { invoke } from '../../platform/ipc';
import type { CrystalIndexHealth } from '../../platform/ipc/commands';
import { useAppStore, type ManifestEntry } from '../workspace';
import { vaultManifest } from './manifest-store';
import { vaultEventBus } from './bus';
import { ports } from './ports';
import { isSarvoketraInternalPath } from './rules';
import { setIndexStatus } from './status';
import { CRYSTAL_INDEX_CHANGED_EVENT } from './load';

export { CRYSTAL_INDEX_CHANGED_EVENT };

export type { CrystalIndexHealth } from '../../platform/ipc/commands';

const activeVault = () => useAppStore.getState().vaultPath;

class StaleVault extends Error {}

export function announceCrystalIndexChanged(vaultPath: string, removedPaths: string[] = []): void {
  const detail: { vaultPath: string; removedPaths?: string[] } = { vaultPath };
  const unique = [...new Set(removedPaths)];
  if (unique.length > 0) detail.removedPaths = unique;
  window.dispatchEvent(new CustomEvent(CRYSTAL_INDEX_CHANGED_EVENT, { detail }));
}

const pendingOpens = new Map<string, Promise<CrystalIndexHealth>>();

export async function openCrystalIndex(vaultPath: string, announce = true): Promise<CrystalIndexHealth> {
  if (activeVault() !== vaultPath) throw new Error('CRYSTAL_INDEX_STALE_VAULT_OPEN');
  let open = pendingOpens.get(vaultPath);
  if (!open) {
    open = invoke('crystal_index_open_vault', { vaultPath });
    pendingOpens.set(vaultPath, open);
    const clear = () => {
      if (pendingOpens.get(vaultPath) === open) pendingOpens.delete(vaultPath);
    };
    open.then(clear, clear);
  }
  const health = await open;
  if (announce && activeVault() === vaultPath) announceCrystalIndexChanged(vaultPath);
  return health;
}

let chain: Promise<unknown> = Promise.resolve();

// Queues `op` after everything already queued; answers its own result.
function enqueue<T>(op: () => Promise<T>): Promise<T> {
  const run = chain.then(op, op);
  chain = run.catch(() => undefined);
  return run;
}

export interface CrystalRunOptions {
  verifyIndexed?: boolean;
}

export function runCrystalIndex(vaultPath: string, manifest?: ManifestEntry[], options: CrystalRunOptions = {}): Promise<void> {
  return enqueue(() => executeCrystalIndexRun(vaultPath, manifest, options));
}

export async function executeCrystalIndexRun(vaultPath: string, manifest?: ManifestEntry[], options: CrystalRunOptions = {}): Promise<void> {
  ensureCrystalWatcher();
  const entries = manifest ?? vaultManifest();
  const check = () => {
    if (activeVault() !== vaultPath) throw new StaleVault();
  };
  const status = (p: Parameters<typeof setIndexStatus>[2]) => setIndexStatus(vaultPath, 'crystal', p);
  try {
    check();
    status({ phase: 'running', done: 0, total: 0, failed: 0, error: null });
    const health = await openCrystalIndex(vaultPath);
    check();
    if (health.count === 0 || !health.integrity_seal || health.logic_version_stale) {
      const summary = await invoke('crystal_index_build');
      check();
      console.info('[CrystalIndex] full build:', JSON.stringify(summary));
      announceCrystalIndexChanged(vaultPath);
      const files = summary.total_files;
      status({ phase: 'ready', done: files, total: files });
      return;
    }
    const filePaths = entries.filter((e) => !e.isDir && e.path.endsWith('.md')).map((e) => e.path);
    const plan = await invoke('crystal_index_plan_scan', { filePaths, verifyIndexed: options.verifyIndexed ?? false });
    check();
    const total = plan.stale_paths.length + plan.needs_work.length;
    status({ total });
    let done = 0;
    let failed = 0;
    let upserted = 0;
    const removed: string[] = [];
    for (const filePath of plan.stale_paths) {
      try {
        await invoke('crystal_index_remove', { filePath });
        removed.push(filePath);
      } catch (e) {
        failed++;
        console.warn('[CrystalIndex] remove failed:', filePath, errorText(e));
        status({ failed, error: `${filePath}: ${errorText(e)}` });
      }
      check();
      status({ done: ++done });
    }
    if (removed.length > 0) announceCrystalIndexChanged(vaultPath, removed);
    for (const filePath of plan.needs_work) {
      try {
        await invoke('crystal_index_upsert', { filePath });
        upserted++;
      } catch (e) {
        failed++;
        console.warn('[CrystalIndex] upsert failed:', filePath, errorText(e));
        status({ failed, error: `${filePath}: ${errorText(e)}` });
      }
      check();
      status({ done: ++done });
    }
    console.info(
      `[CrystalIndex] run: changed=${upserted} stale_removed=${removed.length} stat_skipped=${plan.stat_skipped} missing=${plan.missing} failed=${failed}`,
    );
    if (upserted > 0) announceCrystalIndexChanged(vaultPath);
    status({ phase: 'ready' });
  } catch (e) {
    if (e instanceof StaleVault) return;
    console.error('[CrystalIndex] run failed:', errorText(e));
    status({ phase: 'failed', error: errorText(e) });
  }
}

// The watcher: each batch in order, one path at a time; it does not wait for the chain.
let watcherInstalled = false;
let watcherQueue: Promise<void> = Promise.resolve();

export function ensureCrystalWatcher(): void {
  if (watcherInstalled) return;
  watcherInstalled = true;
  vaultEventBus.subscribe({
    id: 'crystal-index',
    match: (p) => p.endsWith('.md') && !isSarvoketraInternalPath(p),
    onEvent: (paths) => {
      watcherQueue = watcherQueue.then(() => applyWatchedPaths(paths));
    },
  });
}

async function applyWatchedPaths(paths: string[]): Promise<void> {
  const vault = activeVault();
  let ok = 0;
  const removed: string[] = [];
  for (const filePath of paths) {
    try {
      if (await ports.exists(filePath)) await invoke('crystal_index_upsert', { filePath });
      else {
        await invoke('crystal_index_remove', { filePath });
        removed.push(filePath);
      }
      ok++;
    } catch (e) {
      console.warn('[CrystalIndex] watched path failed:', filePath, errorText(e));
    }
  }
  const now = activeVault();
  if (ok > 0 && now && now === vault) announceCrystalIndexChanged(now, removed);
}

export async function refreshCrystalIndexPath(path: string): Promise<void> {
  const vault = activeVault();
  if (!vault) throw new Error('vault unavailable');
  await invoke('crystal_index_upsert', { filePath: path });
  announceCrystalIndexChanged(vault);
}

export function removeCrystalIndexPath(path: string): Promise<void> {
  return enqueue(async () => {
    const vault = activeVault();
    if (!vault) throw new Error('vault unavailable');
    await invoke('crystal_index_remove', { filePath: path });
    announceCrystalIndexChanged(vault, [path]);
  });
}

export function replaceCrystalIndexPath(oldPath: string, newPath: string): Promise<void> {
  return enqueue(async () => {
    const vault = activeVault();
    if (!vault) throw new Error('vault unavailable');
    await invoke('crystal_index_remove', { filePath: oldPath });
    await invoke('crystal_index_upsert', { filePath: newPath });
    announceCrystalIndexChanged(vault, [oldPath]);
  });
}
