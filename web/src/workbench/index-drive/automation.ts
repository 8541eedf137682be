// Under automation only (the shell sets the flag): what the end-to-end tests of
// the drive read and set from the page — the index status, the cloud
// connection settings pointed at the loopback stand-in, and a sidebar view to open.
import { useSidebarNav } from '../navigation';
import { useCloudAccess } from '../credentials';
import { useIndexDrive } from './status';

export function installDriveAutomation(): void {
  const w = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketra_testDrive?: unknown };
  if (!w.__sarvoketraAutomation || w.__sarvoketra_testDrive) return;
  w.__sarvoketra_testDrive = {
    status: () => {
      const s = useIndexDrive.getState();
      return { vaultPath: s.vaultPath, indexes: s.indexes, embeddingIndexProgress: s.embeddingIndexProgress, searchReady: s.searchIndexReadyVault };
    },
    configure: (settings: { serverUrl?: string; apiKey?: string }) => useCloudAccess.getState().setCloudAccess(settings),
    // A sidebar view by id (the Mirror has no entry of its own until the calibration panel exists).
    openSidebarView: (id: string) => useSidebarNav.getState().open(id),
  };
}
