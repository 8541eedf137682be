// The tree's context menus (file, folder, the Vault root), placed at the pointer
// and kept inside the window; drawn on the page's body, so that the window's
// coordinates hold while the sidebar's view slides in.
import { createPortal } from 'react-dom';
import { revealLabelKey, useT } from '../../../platform/i18n';
import { PopupMenu, type PopupMenuItem } from '../../../ui';
import { openEditorInNewWindow, useAppStore } from '../../../workbench';
import * as ops from '../actions';
import { isCrystalPath } from '../logic/crystal';
import { useFileTreeUi } from '../state';

export function ContextMenu() {
  const t = useT();
  const menu = useFileTreeUi((s) => s.menu);
  const selection = useFileTreeUi((s) => s.selectedPaths);
  const close = () => useFileTreeUi.getState().set({ menu: null });
  if (!menu) return null;
  const { target } = menu;
  const p = target.path;
  const ui = useFileTreeUi.getState();
  const items: PopupMenuItem[] = [];
  const add = (id: string, label: string, run: () => void, danger = false) => items.push({ id, label, run, danger });
  const reveal = () => add('reveal', t(revealLabelKey()), () => void ops.reveal(p));
  const copyPath = () => add('copy-path', t('sidebar.copy_path'), () => void ops.copyText(p));
  const startRename = () => ui.set({ renaming: p, renameError: null });
  if (target.kind === 'root') {
    add('new-file', t('sidebar.new_file'), () => void ops.newFile());
    add('new-folder', t('sidebar.new_folder'), () => void ops.newFolder());
    reveal();
    copyPath();
  } else if (target.kind === 'folder') {
    add('new-file-here', t('sidebar.new_file_here'), () => void ops.newFile(p));
    add('new-folder-here', t('sidebar.new_folder_here'), () => void ops.newFolder(p));
    add('rename', t('sidebar.rename'), startRename);
    add('duplicate', t('sidebar.duplicate'), () => void ops.duplicate(p, true));
    add('move', t('sidebar.move_to'), () => ui.set({ moving: p }));
    add('add-project', t('sidebar.add_to_project'), () => void ops.addToProject(p, true));
    add('add-rodod', t('sidebar.add_to_rodod'), () => void ops.addToRododUzori(p));
    add('collapse-all', t('sidebar.collapse_all'), () => ops.collapseAllChildren(p));
    add('expand-all', t('sidebar.expand_all'), () => void ops.expandAllChildren(p));
    reveal();
    copyPath();
    add('delete', t('sidebar.delete'), () => ui.set({ deleting: [p] }), true);
  } else {
    add('open-tab', t('sidebar.open_in_new_tab'), () => useAppStore.getState().openTab(p));
    add('open-window', t('sidebar.open_in_new_window'), () => void openEditorInNewWindow(p));
    add('rename', t('sidebar.rename'), startRename);
    add('duplicate', t('sidebar.duplicate'), () => void ops.duplicate(p, false));
    add('move', t('sidebar.move_to'), () => ui.set({ moving: p }));
    copyPath();
    add('copy-content', t('sidebar.copy_content'), () => void ops.copyContent(p));
    reveal();
    add('add-project', t('sidebar.add_to_project'), () => void ops.addToProject(p, false));
    if (!isCrystalPath(p) && /\.md$/i.test(p)) add('forge', t('sidebar.forge_crystal'), () => void ops.forgeCrystalFrom(p));
    if (isCrystalPath(p)) {
      add('open-source', t('sidebar.open_source_note'), () => void ops.openSourceNote(p));
      add('view-connections', t('sidebar.view_connections'), () => void ops.viewConnections(p));
    }
    add('delete', t('sidebar.delete'), () => ui.set({ deleting: [p] }), true);
  }
  if (selection.size > 1) {
    add('delete-selected', t('sidebar.delete_selected', { count: selection.size }), () => ui.set({ deleting: [...selection] }), true);
  }
  return createPortal(<PopupMenu x={menu.x} y={menu.y} items={items} onClose={close} id="tree-menu" />, document.body);
}
