// The Files view of the sidebar: the Vault's tree, its file operations, the tags
// and the watch refresh.
import './files.css';
// With the page's other styles, in the same order, though the panel's code loads later.
import './components/search-results.css';
import { loadSetting } from '../../platform/storage';
import { afterFirstScreen, lazyComponent, lazyPanel, registerOverlay, registerService, registerSidebarView, registerSlot, useAppStore } from '../../workbench';
import { adoptOpenedTree, buildOpeningTree, loadVault, newFile, newFolder, rename } from './actions';
import { forgetPendingChanges, listenForVaultChanges } from './watch';
import { useFileTreeUi } from './state';

// The view is not on the first screen: its code loads once it is drawn (and is there
// by the time the Files card is clicked, so the view draws in the click's frame). The search panel is drawn closed until it is
// opened: its code loads as the other closed panels' does.
const loadFilesView = async () => (await import('./components/FilesView')).FilesView;
const loadSearchPanel = async () => (await import('./components/SearchPanel')).SearchPanel;
const FilesView = lazyComponent(loadFilesView);
registerSidebarView({ id: 'files', titleKey: 'sidebar.card_files_name', component: FilesView });
registerSlot('search-panel', lazyPanel(loadSearchPanel));
// The delete and move dialogs are the workspace's, so that they open with the view closed.
registerOverlay('file-dialogs', lazyPanel(async () => (await import('./components/Dialogs')).FileDialogs));
afterFirstScreen(FilesView.preload);
registerService('vault-new-entry', (kind) => (kind === 'file' ? newFile() : newFolder()));
// The Vault switch builds the Vault's tree as this view shows it, and hands over the
// tree it built for the Vault it commits.
registerService('vault-tree-build', buildOpeningTree);
registerService('vault-tree', (tree) => useFileTreeUi.getState().setFileTree(tree));
registerService('vault-tree-current', () => useFileTreeUi.getState().fileTree);
registerService('files-move', (path) => useFileTreeUi.getState().set({ moving: path }));
registerService('files-rename', (path, name) => rename(path, name, 'log'));
registerService('files-search', (query) => useFileTreeUi.getState().openSearch(query));

// Ctrl+P (Cmd+P) opens the search panel, unless the Vorir workstation (which marks
// the root while it is open) covers the workspace.
const workstationOpen = () => document.documentElement.hasAttribute('data-facet-workstation-open');
window.addEventListener('keydown', (e) => {
  if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'p' && useAppStore.getState().vaultPath && !workstationOpen()) {
    e.preventDefault();
    useFileTreeUi.getState().openSearch();
  }
});

listenForVaultChanges();
const onVault = (vault: string | null) => {
  forgetPendingChanges();
  if (!vault || adoptOpenedTree(vault)) return;
  void loadSetting<string>('sortMode', 'name-asc').then((mode) => {
    if (typeof mode === 'string') useFileTreeUi.getState().setSortMode(mode);
    void loadVault(vault);
  });
};
useAppStore.subscribe((s) => s.vaultPath, onVault);
onVault(useAppStore.getState().vaultPath);
