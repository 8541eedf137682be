// The delete confirmation and the move dialog, mounted with the workspace (not the
// Files view), so that the editor's "Move to..." opens the move dialog while the
// Files view is closed. Both are drawn on the page's body: inside the sidebar's view,
// which slides in with a transform, a fixed dialog would be placed in the moving view
// (and clipped by it) and jump to the window's centre when the slide ends, so a click
// between the two lands beside its target.
import { useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { lastComponent } from '../../../base/paths';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { useAppStore } from '../../../workbench';
import * as ops from '../actions';
import { moveDestinations } from '../logic/ops';
import { useFileTreeUi } from '../state';

function Modal({ children, onCancel, id }: { children: React.ReactNode; onCancel: () => void; id: string }) {
  return createPortal(
    <div className="dlg" onMouseDown={(e) => { if (e.target === e.currentTarget) onCancel(); }}>
      <div className="dlg__card" role="dialog" aria-modal="true" id={id}>{children}</div>
    </div>,
    document.body,
  );
}

export function DeleteDialog() {
  const t = useT();
  const paths = useFileTreeUi((s) => s.deleting);
  const [isDir, setIsDir] = useState(false);
  useEffect(() => {
    if (!paths) return;
    setIsDir(paths.length === 1 && !!document.querySelector(`[data-path="${CSS.escape(paths[0])}"][data-dir]`));
  }, [paths]);
  useEffect(() => {
    if (!paths) return;
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') cancel();
      if (e.key === 'Enter') confirm();
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  });
  if (!paths) return null;
  const cancel = () => useFileTreeUi.getState().set({ deleting: null });
  const confirm = () => {
    cancel();
    void ops.removePaths(paths);
  };
  const title = paths.length === 1 ? t('sidebar.delete_title', { name: lastComponent(paths[0]) }) : t('sidebar.delete_selected', { count: paths.length });
  return (
    <Modal onCancel={cancel} id="delete-dialog">
      <h2 className="dlg__title">{title}</h2>
      <p className="dlg__text">{isDir || paths.length > 1 ? t('sidebar.delete_folder_text') : t('sidebar.delete_file_text')}</p>
      <div className="dlg__actions">
        <button className="btn btn--ghost" onClick={cancel}>{t('common.cancel')}</button>
        <button className="btn btn--danger" id="delete-confirm" onClick={confirm}>{t('sidebar.delete')}</button>
      </div>
    </Modal>
  );
}

export function MoveDialog() {
  const t = useT();
  const source = useFileTreeUi((s) => s.moving);
  const vault = useAppStore((s) => s.vaultPath);
  const [folders, setFolders] = useState<string[] | null>(null);
  const [filter, setFilter] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!source) return;
    setFolders(null);
    setFilter('');
    void ops.allFolders().then(setFolders);
    setTimeout(() => input.current?.focus(), 0);
  }, [source]);
  const shown = useMemo(() => (source && folders ? moveDestinations(folders, source, filter) : []), [folders, source, filter]);
  if (!source || !vault) return null;
  const cancel = () => useFileTreeUi.getState().set({ moving: null });
  const pick = (dest: string) => {
    cancel();
    void ops.moveTo(source, dest);
  };
  return (
    <Modal onCancel={cancel} id="move-dialog">
      <h2 className="dlg__title">{t('sidebar.move_title', { name: lastComponent(source) })}</h2>
      <p className="dlg__text">{t('sidebar.move_subtitle')}</p>
      <input
        ref={input}
        className="input"
        placeholder={t('sidebar.move_filter')}
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
        onKeyDown={(e) => { if (e.key === 'Escape') cancel(); }}
      />
      <div className="move__list">
        {folders === null ? null : shown.length === 0 ? (
          <div className="move__empty">{t('sidebar.move_none')}</div>
        ) : (
          shown.map((d) => (
            <button key={d} className="move__item" data-dest={d} onClick={() => pick(d)}>
              <Icon name="folder" size={16} />
              <span>{d === vault ? `${lastComponent(vault)} ${t('sidebar.move_root')}` : d.slice(vault.length + 1)}</span>
            </button>
          ))
        )}
      </div>
      <div className="dlg__actions">
        <button className="btn btn--ghost" onClick={cancel}>{t('common.cancel')}</button>
      </div>
    </Modal>
  );
}

export function FileDialogs() {
  return (
    <>
      <DeleteDialog />
      <MoveDialog />
    </>
  );
}
