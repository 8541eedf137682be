// `vaultEventBus`: the one recursive file watcher on the active Vault. Every
// report (a list of paths) is offered to each subscriber; its `match` picks the
// paths it takes and a non-empty remainder goes to its `onEvent`. Subscribing
// again with the same id replaces the earlier subscriber.
// A Vault being opened can be watched before it becomes the active one
// (`prepare`), so that a walk of it begun then misses no change: its reports are
// held, and handed to the subscribers once it is made active (`setVault`); the
// active Vault's own watch goes on meanwhile. Any other Vault made active, or
// `dropPrepared`, ends the prepared watch with what it held.
import { errorText } from '../../base/async';
import { invokeRaw, listen, plugins, type Unlisten } from '../../platform/ipc';

export interface VaultEventSubscriber {
  id: string;
  match(path: string): boolean;
  onEvent(paths: string[]): void;
}

interface WatchReport {
  paths?: string[];
  rescan?: boolean;
}

export interface WatchBackend {
  // Starts a recursive watch; answers its stop function.
  start(root: string, onReport: (paths: string[]) => void): Promise<() => void>;
}

const pluginBackend: WatchBackend = {
  async start(root, onReport) {
    // No delay of the platform: the subscribers debounce as each needs.
    const rid = Number(await plugins.fs.watch([root], true, 0));
    const off: Unlisten = listen<WatchReport>(`fs-watch:${rid}`, (r) => {
      const paths = (r?.paths ?? []).filter((p) => typeof p === 'string');
      // A rescan report names the root so that path-less listeners still hear of it.
      if (r?.rescan && paths.length === 0) paths.push(root);
      if (paths.length > 0) onReport(paths);
    });
    return () => {
      off();
      void invokeRaw('plugin:resources|close', { rid }).catch(() => undefined);
    };
  },
};

// Reports held for a prepared Vault beyond this many paths become one rescan
// report (the Vault's root).
export const HELD_PATHS_LIMIT = 10_000;

export function createVaultEventBus(backend: WatchBackend = pluginBackend) {
  const subscribers = new Map<string, VaultEventSubscriber>();
  let vault: string | null = null;
  let generation = 0;
  let stop: (() => void) | null = null;
  // The prepared Vault's watch and what it reported so far.
  let prepared: { path: string; generation: number; stop: (() => void) | null; held: string[] } | null = null;

  const dispatch = (paths: string[]) => {
    for (const sub of [...subscribers.values()]) {
      const mine = paths.filter((p) => sub.match(p));
      if (mine.length === 0) continue;
      try {
        sub.onEvent(mine);
      } catch (e) {
        console.error(`[VaultEventBus] subscriber ${sub.id} failed:`, errorText(e));
      }
    }
  };

  // Starts a watch of `path` heard while `current()`; `keep` takes its stop
  // function then, else the watch is stopped as soon as it is registered.
  const watch = (path: string, current: () => boolean, onReport: (paths: string[]) => void, keep: (s: () => void) => void) => {
    backend.start(path, (paths) => {
      if (current()) onReport(paths);
    }).then(
      (s) => {
        if (current()) keep(s);
        else s();
      },
      (e) => console.error('[VaultEventBus] watch registration failed:', errorText(e)),
    );
  };

  const endPrepared = () => {
    prepared?.stop?.();
    prepared = null;
  };

  return {
    get vaultPath() {
      return vault;
    },
    setVault(path: string | null): void {
      if (path === vault) {
        endPrepared();
        return;
      }
      generation++;
      const gen = generation;
      stop?.();
      stop = null;
      vault = path;
      if (path && prepared?.path === path) {
        // The prepared watch becomes the Vault's watch; what it held goes out now.
        const p = prepared;
        prepared = null;
        stop = p.stop;
        p.generation = gen;
        const held = p.held.splice(0);
        if (held.length > 0) dispatch(held);
        return;
      }
      endPrepared();
      if (!path) return;
      watch(path, () => gen === generation, dispatch, (s) => (stop = s));
    },
    // Watches a Vault that is about to become the active one; reports are held until then.
    prepare(path: string): void {
      if (path === vault || prepared?.path === path) return;
      endPrepared();
      const p: NonNullable<typeof prepared> = { path, generation: -1, stop: null, held: [] };
      prepared = p;
      const live = () => prepared === p || p.generation === generation;
      watch(path, live, (paths) => {
        if (prepared !== p) return dispatch(paths);
        if (p.held.length + paths.length > HELD_PATHS_LIMIT) p.held.splice(0, p.held.length, path);
        else if (!(p.held.length === 1 && p.held[0] === path)) p.held.push(...paths);
      }, (s) => {
        if (prepared === p) p.stop = s;
        else stop = s;
      });
    },
    // Ends the prepared watch (the Vault was not opened after all).
    dropPrepared(): void {
      endPrepared();
    },
    subscribe(sub: VaultEventSubscriber): () => void {
      subscribers.set(sub.id, sub);
      return () => {
        if (subscribers.get(sub.id) === sub) subscribers.delete(sub.id);
      };
    },
    // A report as the watcher would give it (tests, and writes the interface knows of).
    emit(paths: string[]): void {
      dispatch(paths);
    },
  };
}

export type VaultEventBus = ReturnType<typeof createVaultEventBus>;

export const vaultEventBus: VaultEventBus = createVaultEventBus();
