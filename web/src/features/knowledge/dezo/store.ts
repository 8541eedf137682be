// `useCrystalStore`: the crystal snapshot of the active Vault for the Vavodo Dezo
// sidebar, kept fresh from file changes, index announcements and the private-folder
// set becoming ready. Loads for one Vault are shared; a pending index is retried
// every 600 ms, 25 times, before the error shows.
import { create } from 'zustand';
import { errorText } from '../../../base/async';
import { sameVault } from '../../../base/paths';
import { SANCTUM_SET_READY_EVENT } from '../../../platform/private-domain';
import { CRYSTAL_INDEX_CHANGED_EVENT, isSarvoketraInternalPath, useAppStore, vaultEventBus } from '../../../workbench';
import {
  CrystalIndexPendingError,
  archivedQuery,
  fetchCrystalSnapshot,
  mapCrystalEntry,
  patchSnapshotConfidence,
  pruneCrystalSnapshot,
  queryAll,
  reassignCrystalDomains,
  type CrystalSnapshot,
  type DisplayedCrystal,
} from './snapshot';

export const PENDING_RETRY_MS = 600;
export const PENDING_RETRY_MAX = 25;
const CHANGE_DELAY_MS = 1000;
const INDEX_EVENT_DELAY_MS = 120;

type Status = 'idle' | 'loading' | 'ready' | 'error';

interface CrystalState {
  status: Status;
  error: string | null;
  vaultPath: string | null;
  snapshot: CrystalSnapshot | null;
  archived: DisplayedCrystal[];
  archivedStatus: Status;
  load(): Promise<void>;
  loadArchived(): Promise<void>;
  patchConfidence(path: string, value: number): void;
  pruned(paths: string[]): void;
  unarchived(path: string): void;
  reassigned(path: string, domains: string[]): void;
  reset(): void;
}

const activeVault = () => useAppStore.getState().vaultPath;

let generation = 0;
let retries = 0;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let running: { vault: string; promise: Promise<void> } | null = null;

function cancelRetry(): void {
  if (retryTimer !== null) clearTimeout(retryTimer);
  retryTimer = null;
}

export const useCrystalStore = create<CrystalState>((set, get) => ({
  status: 'idle',
  error: null,
  vaultPath: null,
  snapshot: null,
  archived: [],
  archivedStatus: 'idle',

  load() {
    installDisplayWatcher();
    const vault = activeVault();
    if (!vault) {
      set({ status: 'error', error: 'vault unavailable' });
      return Promise.resolve();
    }
    if (running && sameVault(running.vault, vault)) return running.promise;
    const gen = ++generation;
    cancelRetry();
    const s = get();
    const keep = s.snapshot !== null && s.status === 'ready' && sameVault(s.vaultPath, vault);
    if (!keep) set({ snapshot: s.vaultPath && !sameVault(s.vaultPath, vault) ? null : s.snapshot, status: keep ? s.status : 'loading', vaultPath: vault });
    const showing = () => get().snapshot !== null && sameVault(get().vaultPath, vault) && get().status === 'ready';
    const promise = (async () => {
      try {
        const snapshot = await fetchCrystalSnapshot(vault);
        if (gen !== generation || !sameVault(activeVault(), vault)) return;
        retries = 0;
        set({ snapshot, status: 'ready', error: null, vaultPath: vault });
      } catch (e) {
        if (gen !== generation || !sameVault(activeVault(), vault)) return;
        if (e instanceof CrystalIndexPendingError) {
          if (retries < PENDING_RETRY_MAX) {
            retries++;
            if (!showing()) set({ status: 'loading' });
            retryTimer = setTimeout(() => {
              retryTimer = null;
              if (sameVault(activeVault(), vault)) void get().load();
            }, PENDING_RETRY_MS);
            return;
          }
          retries = 0;
          set({ status: showing() ? 'ready' : 'error', error: e.message });
          return;
        }
        set({ status: showing() ? 'ready' : 'error', error: errorText(e) });
      }
    })();
    running = { vault, promise };
    void promise.finally(() => {
      if (running?.promise === promise) running = null;
    });
    return promise;
  },

  async loadArchived() {
    const vault = activeVault();
    if (!vault) return;
    set({ archivedStatus: 'loading' });
    try {
      const entries = await queryAll(archivedQuery());
      if (!sameVault(activeVault(), vault)) return;
      set({ archived: entries.map((e) => mapCrystalEntry(e, e.domain[0] ?? '')), archivedStatus: 'ready' });
    } catch (e) {
      if (!sameVault(activeVault(), vault)) return;
      if (errorText(e).includes('CFP_SANCTUM_INITIALIZING')) return;
      set({ archivedStatus: 'error', error: errorText(e) });
    }
  },

  patchConfidence(path, value) {
    const s = get().snapshot;
    if (s) set({ snapshot: patchSnapshotConfidence(s, path, value) });
  },
  pruned(paths) {
    const s = get().snapshot;
    if (s) set({ snapshot: pruneCrystalSnapshot(s, paths) });
  },
  unarchived(path) {
    set({ archived: get().archived.filter((c) => c.filePath !== path) });
  },
  reassigned(path, domains) {
    const s = get().snapshot;
    if (s) set({ snapshot: reassignCrystalDomains(s, path, domains) });
  },
  reset() {
    generation++;
    cancelRetry();
    retries = 0;
    set({ status: 'loading', error: null, snapshot: null, archived: [], archivedStatus: 'idle', vaultPath: activeVault() });
  },
}));

// Loads again, after the running load for the same Vault when there is one.
export function requestCrystalSnapshotRefresh(): void {
  const vault = activeVault();
  if (!vault) return;
  const after = running && sameVault(running.vault, vault) ? running.promise : Promise.resolve();
  void after.then(() => useCrystalStore.getState().load());
}

let watcherInstalled = false;
let refreshTimer: ReturnType<typeof setTimeout> | null = null;

function refreshAfter(ms: number): void {
  if (refreshTimer !== null) clearTimeout(refreshTimer);
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    requestCrystalSnapshotRefresh();
  }, ms);
}

export function installDisplayWatcher(): void {
  if (watcherInstalled) return;
  watcherInstalled = true;
  vaultEventBus.subscribe({
    id: 'crystal-snapshot',
    match: (p) => p.endsWith('.md') && (!isSarvoketraInternalPath(p) || p.includes('/.sarvoketra/isotopes/')),
    onEvent: () => refreshAfter(CHANGE_DELAY_MS),
  });
  window.addEventListener(SANCTUM_SET_READY_EVENT, () => requestCrystalSnapshotRefresh());
  window.addEventListener(CRYSTAL_INDEX_CHANGED_EVENT, (e) => {
    const vault = activeVault();
    if (!vault) return;
    const d = (e as CustomEvent<{ vaultPath?: string; removedPaths?: string[] }>).detail ?? {};
    if (d.vaultPath && !sameVault(d.vaultPath, vault)) return;
    if (d.removedPaths?.length) useCrystalStore.getState().pruned(d.removedPaths);
    refreshAfter(INDEX_EVENT_DELAY_MS);
  });
  useAppStore.subscribe(
    (s) => s.vaultPath,
    () => useCrystalStore.getState().reset(),
  );
}
