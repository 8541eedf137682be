// Once per Vault: the panel state, the history, then the scan of the Vault's audio files.
import { sameVault } from '../../base/paths';
import { useAppStore } from '../../workbench';
import { loadStateFromVault } from './panel';
import { initAudioListeners, loadHistoryFromVault, scanUserAudioFiles } from './store';

let startedFor: string | null | undefined;

export async function startAudioEngine(vault: string | null): Promise<void> {
  if (startedFor !== undefined && sameVault(startedFor, vault)) return;
  startedFor = vault;
  const current = () => sameVault(useAppStore.getState().vaultPath, vault);
  initAudioListeners();
  await loadStateFromVault(vault);
  await loadHistoryFromVault(vault, current);
  if (vault && current()) await scanUserAudioFiles(vault, current);
}

export function resetAudioEngineStart(): void {
  startedFor = undefined;
}
