// The Files view of the sidebar: the Vault's tree, its file operations, the tags
// and the watch refresh.
import './files.css';
import { loadSetting } from '../../platform/storage';
import { registerSidebarView, useAppStore } from '../../workbench';
import { loadVault } from './actions';
import { FilesView } from './components/FilesView';
import { watchVault } from './watch';

registerSidebarView({ id: 'files', titleKey: 'sidebar.card_files_name', component: FilesView });

let stopWatch: (() => void) | null = null;
const onVault = (vault: string | null) => {
  stopWatch?.();
  stopWatch = null;
  if (!vault) return;
  void loadSetting<string>('sortMode', 'name-asc').then((mode) => {
    if (typeof mode === 'string') useAppStore.getState().setSortMode(mode);
    void loadVault(vault);
  });
  stopWatch = watchVault(vault);
};
useAppStore.subscribe((s) => s.vaultPath, onVault);
onVault(useAppStore.getState().vaultPath);
