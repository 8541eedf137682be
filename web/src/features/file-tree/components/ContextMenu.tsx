// The tree's context menus (file, folder, the Vault root), placed at the pointer
// and kept inside the window.
import { useLayoutEffect, useRef, useState, useEffect } from 'react';
import { useT } from '../../../platform/i18n';
import { openEditorInNewWindow, useAppStore } from '../../../workbench';
import * as ops from '../actions';
import { isCrystalPath } from '../logic/crystal';
import { useFileTreeUi } from '../state';

interface Item {
  id: string;
  label: string;
  run(): void;
  danger?: boolean;
}

export function ContextMenu() {
  const t = useT();
  const menu = useFileTreeUi((s) => s.menu);
  const selection = useAppStore((s) => s.selectedPaths);
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x: 0, y: 0 });
  const close = () => useFileTreeUi.getState().set({ menu: null });
  useLayoutEffect(() => {
    if (!menu || !ref.current) return;
    const r = ref.current.getBoundingClientRect();
    const x = Math.max(4, Math.min(menu.x, window.innerWidth - r.width - 8));
    const y = Math.max(4, Math.min(menu.y, window.innerHeight - r.height - 8));
    setPos({ x, y });
  }, [menu]);
  useEffect(() => {
    if (!menu) return;
    const down = (e: MouseEvent) => { if (!ref.current?.contains(e.target as Node)) close(); };
    const key = (e: KeyboardEvent) => { if (e.key === 'Escape') close(); };
    window.addEventListener('mousedown', down);
    window.addEventListener('keydown', key);
    return () => { window.removeEventListener('mousedown', down); window.removeEventListener('keydown', key); };
  }, [menu]);
  if (!menu) return null;
  const { target } = menu;
  const p = target.path;
  const ui = useFileTreeUi.getState();
  const items: Item[] = [];
  const add = (id: string, label: string, run: () => void, danger = false) => items.push({ id, label, run, danger });
  const reveal = () => add('reveal', t('sidebar.reveal'), () => void ops.reveal(p));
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
    if (isCrystalPath(p)) {
      add('open-source', t('sidebar.open_source_note'), () => void ops.openSourceNote(p));
      add('view-connections', t('sidebar.view_connections'), () => void ops.viewConnections(p));
    }
    add('delete', t('sidebar.delete'), () => ui.set({ deleting: [p] }), true);
  }
  if (selection.size > 1) {
    add('delete-selected', t('sidebar.delete_selected', { count: selection.size }), () => ui.set({ deleting: [...selection] }), true);
  }
  return (
    <div className="menu menu--context" role="menu" ref={ref} style={{ left: pos.x, top: pos.y }} id="tree-menu">
      {items.map((it) => (
        <button
          key={it.id}
          className={`menu__item${it.danger ? ' menu__item--danger' : ''}`}
          role="menuitem"
          data-action={it.id}
          onClick={() => { close(); it.run(); }}
        >
          {it.label}
        </button>
      ))}
    </div>
  );
}
