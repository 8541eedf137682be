// The open Vault's name over the card home, with its menu (right button):
// "Rename Vault Display…" edits the name in place (Enter or leaving the field
// saves, Escape cancels), reveal, "Copy Path", "New File", "New Folder" and
// "Remove from Library".
import { useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { errorText } from '../../../base/async';
import { lastComponent } from '../../../base/paths';
import { revealLabelKey, useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { PopupMenu, type PopupMenuItem } from '../../../ui';
import { removeVaultFromLibrary, renameVaultDisplay, service, useAppStore, useSidebarNav } from '../../../workbench';


function NameField({ initial, onDone }: { initial: string; onDone(text: string | null): void }) {
  const done = useRef(false);
  const finish = (text: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(text);
  };
  return (
    <input
      className="sidebar__vault-input"
      id="vault-display-input"
      defaultValue={initial}
      autoFocus
      onFocus={(e) => e.currentTarget.select()}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) finish(e.currentTarget.value);
        if (e.key === 'Escape') finish(null);
      }}
      onBlur={(e) => finish(e.currentTarget.value)}
      spellCheck={false}
    />
  );
}

export function VaultHeader() {
  const t = useT();
  const vaultPath = useAppStore((s) => s.vaultPath);
  const name = useAppStore((s) => s.vaultList.find((v) => v.path === s.vaultPath)?.name) ?? (vaultPath ? lastComponent(vaultPath) : '');
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [editing, setEditing] = useState(false);
  if (!vaultPath) return null;
  const newEntry = (kind: 'file' | 'folder') => {
    useSidebarNav.getState().open('files');
    void service('vault-new-entry')?.(kind);
  };
  const items: PopupMenuItem[] = [
    { id: 'rename-display', label: t('sidebar.rename_vault_display'), run: () => setEditing(true) },
    { id: 'reveal', label: t(revealLabelKey()), run: () => void plugins.opener.revealItemInDir(vaultPath).catch((e: unknown) => console.warn('[Sidebar] Reveal failed:', errorText(e))) },
    { id: 'copy-path', label: t('sidebar.copy_path'), run: () => void navigator.clipboard.writeText(vaultPath).catch((e: unknown) => console.warn('[Sidebar] Copy failed:', errorText(e))) },
    { id: 'new-file', label: t('sidebar.new_file'), run: () => newEntry('file') },
    { id: 'new-folder', label: t('sidebar.new_folder'), run: () => newEntry('folder') },
    { id: 'remove-library', label: t('sidebar.remove_from_library'), run: () => void removeVaultFromLibrary(vaultPath), danger: true },
  ];
  return (
    <div
      className="sidebar__title"
      id="vault-header"
      onContextMenu={(e) => {
        e.preventDefault();
        if (!editing) setMenu({ x: e.clientX, y: e.clientY });
      }}
    >
      {editing ? (
        <NameField initial={name} onDone={(text) => {
          setEditing(false);
          if (text !== null) void renameVaultDisplay(vaultPath, text);
        }} />
      ) : (
        <div className="sidebar__vault" title={vaultPath}>{name}</div>
      )}
      <div className="sidebar__sub">{t('shell.workspace')}</div>
      {menu && createPortal(<PopupMenu x={menu.x} y={menu.y} items={items} onClose={() => setMenu(null)} id="vault-menu" />, document.body)}
    </div>
  );
}
