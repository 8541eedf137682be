// Keeps the cloud's capability manifest and policy current while the shell runs:
// both workers start once, and every change of the open Vault (and the start)
// pulls both at once into it.
import {
  startManifestWorker,
  startPolicyWorker,
  stopManifestWorker,
  stopPolicyWorker,
  triggerManifestPull,
  triggerPolicyPull,
  type WorkerSource,
} from '../platform/foundry';
import { cloudAccess } from './credentials';
import { useAppStore } from './workspace';

let stopFollowing: (() => void) | null = null;

export function startFoundryWorkers(): () => void {
  stopFoundryWorkers();
  const source: WorkerSource = {
    connection: () => {
      const { serverUrl, apiKey } = cloudAccess();
      return { serverUrl, apiKey };
    },
    vaultPath: () => useAppStore.getState().vaultPath,
  };
  startManifestWorker(source);
  startPolicyWorker(source);
  const pullNow = () => {
    triggerManifestPull();
    triggerPolicyPull();
  };
  stopFollowing = useAppStore.subscribe((s) => s.vaultPath, (vault) => {
    if (vault) pullNow();
  });
  pullNow();
  return stopFoundryWorkers;
}

export function stopFoundryWorkers(): void {
  stopFollowing?.();
  stopFollowing = null;
  stopManifestWorker();
  stopPolicyWorker();
}
