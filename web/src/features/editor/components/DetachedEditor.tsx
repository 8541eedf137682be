// The detached editor window: opens the file named in the page URL as its tab,
// and watches its Vault so that a note without unsaved edits follows the disk
// here as in the main window.
import { useEffect } from 'react';
import { lastComponent } from '../../../base/paths';
import { useT } from '../../../platform/i18n';
import { entryParam, useAppStore, vaultEventBus } from '../../../workbench';
import { EditorArea } from './EditorArea';

export function DetachedEditor() {
  const t = useT();
  const file = entryParam('file');
  const vault = useAppStore((s) => s.vaultPath);
  useEffect(() => {
    if (file) useAppStore.getState().openTab(file);
  }, [file]);
  useEffect(() => {
    vaultEventBus.setVault(vault);
    return () => vaultEventBus.setVault(null);
  }, [vault]);
  return (
    <div className="detached" id="detached-editor">
      <header className="detached__bar">
        <div className="brand-mark" aria-hidden="true">S</div>
        <div className="detached__title">{file ? lastComponent(file) : t('editor.document')}</div>
      </header>
      <div className="detached__body"><EditorArea /></div>
    </div>
  );
}
