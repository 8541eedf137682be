// `vaultEventBus`: the one recursive file watcher on the active Vault. Every
// report (a list of paths) is offered to each subscriber; its `match` picks the
// paths it takes and a non-empty remainder goes to its `onEvent`. Subscribing
// again with the same id replaces the earlier subscriber.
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

export function createVaultEventBus(backend: WatchBackend = pluginBackend) {
  const subscribers = new Map<string, VaultEventSubscriber>();
  let vault: string | null = null;
  let generation = 0;
  let stop: (() => void) | null = null;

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

  return {
    get vaultPath() {
      return vault;
    },
    setVault(path: string | null): void {
      if (path === vault) return;
      generation++;
      const gen = generation;
      stop?.();
      stop = null;
      vault = path;
      if (!path) return;
      backend.start(path, (paths) => {
        if (gen === generation) dispatch(paths);
      }).then(
        (s) => {
          if (gen === generation) stop = s;
          else s();
        },
        (e) => console.error('[VaultEventBus] watch registration failed:', errorText(e)),
      );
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
