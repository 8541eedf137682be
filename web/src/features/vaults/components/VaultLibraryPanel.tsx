// The library of known Vaults, over the sidebar: one row per Vault; a click
// switches to it with feedback on the row, the right button opens the entry's
// menu ("Rename Display Name…", reveal, "Copy Path", "Remove from Library").
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { revealLabelKey, useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { Icon, PopupMenu, Spinner, type PopupMenuItem } from '../../../ui';
import {
  cancelActiveVaultSwitchForPanel,
  createVault,
  failureText,
  librarySwitch,
  openLocalVault,
  removeVaultFromLibrary,
  renameVaultDisplay,
  startDesktopVaultSwitch,
  useAppStore,
} from '../api';
import { CreateVaultForm } from './CreateVaultForm';

type RowState = { path: string; phase: 'pending' | 'spinner' | 'slow' | 'failed' } | null;

// The prompt of "Rename Display Name…": Enter or "OK" saves, Escape or "Cancel" leaves the name.
function RenamePrompt({ name, onDone }: { name: string; onDone(text: string | null): void }) {
  const t = useT();
  const input = useRef<HTMLInputElement>(null);
  return (
    <form
      className="library__prompt"
      id="library-rename"
      onSubmit={(e) => {
        e.preventDefault();
        onDone(input.current?.value ?? null);
      }}
    >
      <label className="library__prompt-label" htmlFor="library-rename-input">{t('sidebar.rename_display_prompt')}</label>
      <input
        ref={input}
        id="library-rename-input"
        className="library__prompt-input"
        defaultValue={name}
        autoFocus
        spellCheck={false}
        onFocus={(e) => e.currentTarget.select()}
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          e.stopPropagation();
          e.nativeEvent.stopImmediatePropagation();
          onDone(null);
        }}
      />
      <div className="library__prompt-actions">
        <button type="button" className="btn btn--ghost" onClick={() => onDone(null)}>{t('common.cancel')}</button>
        <button type="submit" className="btn btn--primary">{t('common.ok')}</button>
      </div>
    </form>
  );
}

export function VaultLibraryPanel({ isOpen, onClose }: { isOpen?: boolean; onClose?: () => void }) {
  const t = useT();
  const vaultList = useAppStore((s) => s.vaultList);
  const vaultPath = useAppStore((s) => s.vaultPath);
  const [row, setRow] = useState<RowState>(null);
  const [view, setView] = useState<'list' | 'create'>('list');
  const [error, setError] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ path: string; x: number; y: number } | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const panel = useRef<HTMLDivElement>(null);

  const clearTimers = () => {
    timers.current.forEach(clearTimeout);
    timers.current = [];
  };
  const close = () => {
    cancelActiveVaultSwitchForPanel();
    clearTimers();
    setRow(null);
    onClose?.();
    setTimeout(() => {
      setView('list');
      setError(null);
    }, 200);
  };

  useEffect(() => {
    if (!isOpen) return;
    const onDown = (e: MouseEvent) => {
      if (panel.current && !panel.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && !e.defaultPrevented && close();
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  });
  useEffect(() => clearTimers, []);

  const choose = async (path: string) => {
    clearTimers();
    setRow({ path, phase: 'pending' });
    timers.current.push(setTimeout(() => setRow((r) => (r?.path === path && r.phase === 'pending' ? { path, phase: 'spinner' } : r)), 250));
    timers.current.push(setTimeout(() => setRow((r) => (r?.path === path && r.phase !== 'failed' ? { path, phase: 'slow' } : r)), 1200));
    const { execution } = startDesktopVaultSwitch(path);
    const result = await execution;
    if (result.outcome === 'superseded') return;
    clearTimers();
    if (result.outcome === 'success') {
      setRow(null);
      onClose?.();
    } else {
      console.warn('[VaultLibrary] switch failed:', result.error);
      setRow({ path, phase: 'failed' });
    }
  };

  const runAndClose = async (f: () => Promise<boolean>, fallbackKey: string) => {
    setError(null);
    try {
      if (await f()) close();
    } catch (e) {
      setError(failureText(e, fallbackKey));
    }
  };

  const entryMenu = (path: string): PopupMenuItem[] => [
    { id: 'rename-display', label: t('sidebar.rename_display_name'), run: () => setRenaming(path) },
    { id: 'reveal', label: t(revealLabelKey()), run: () => void plugins.opener.revealItemInDir(path).catch((e: unknown) => console.warn('[VaultLibrary] Reveal failed:', errorText(e))) },
    { id: 'copy-path', label: t('sidebar.copy_path'), run: () => void navigator.clipboard.writeText(path).catch((e: unknown) => console.warn('[VaultLibrary] Copy failed:', errorText(e))) },
    { id: 'remove-library', label: t('sidebar.remove_from_library'), run: () => void removeVaultFromLibrary(path), danger: true },
  ];
  const renamingEntry = renaming ? vaultList.find((v) => v.path === renaming) : undefined;

  return (
    <div className={`library${isOpen ? ' library--open' : ''}`} ref={panel} aria-hidden={!isOpen} id="vault-library">
      <div className="library__head">
        <div>
          <div className="library__title">{t('shell.libraries')}</div>
          <div className="library__tagline">{t('shell.libraries_tagline')}</div>
        </div>
        <button className="icon-btn" onClick={close} aria-label={t('common.close')}><Icon name="close" /></button>
      </div>
      {view === 'create' ? (
        <CreateVaultForm
          onBack={() => setView('list')}
          onCreate={async (name, location) => {
            if (await createVault(name, location, librarySwitch)) close();
          }}
        />
      ) : (
        <>
          <ul className="library__list">
            {vaultList.map((v) => {
              const state = row?.path === v.path ? row.phase : null;
              const current = v.path === vaultPath || (state !== null && state !== 'failed');
              return (
                <li key={v.path}>
                  <button
                    className={`library__row${current ? ' library__row--current' : ''}${state === 'failed' ? ' library__row--failed' : ''}`}
                    onClick={() => void choose(v.path)}
                    onContextMenu={(e) => {
                      e.preventDefault();
                      setMenu({ path: v.path, x: e.clientX, y: e.clientY });
                    }}
                    data-path={v.path}
                  >
                    <Icon name={state === 'failed' ? 'alert' : 'folder'} />
                    <span className="library__name">
                      <span>{v.name}</span>
                      <span className="library__path">
                        {state === 'failed' ? t('shell.open_failed_row') : state === 'slow' ? t('shell.still_opening') : v.path}
                      </span>
                    </span>
                    {(state === 'spinner' || state === 'slow') && <Spinner />}
                    {v.path === vaultPath && state === null && <Icon name="check" size={16} className="library__check" />}
                  </button>
                </li>
              );
            })}
          </ul>
          {renamingEntry && (
            <RenamePrompt
              key={renamingEntry.path}
              name={renamingEntry.name}
              onDone={(text) => {
                setRenaming(null);
                if (text !== null) void renameVaultDisplay(renamingEntry.path, text);
              }}
            />
          )}
          {menu && <PopupMenu id="library-menu" x={menu.x} y={menu.y} items={entryMenu(menu.path)} onClose={() => setMenu(null)} />}
          {error && <div className="form-error" role="alert">{error}</div>}
          <div className="library__actions">
            <button className="btn btn--ghost btn--wide" onClick={() => setView('create')} id="library-new-vault">
              <Icon name="plus" size={16} /> {t('shell.new_vault')}
            </button>
            <button className="btn btn--ghost btn--wide" onClick={() => void runAndClose(() => openLocalVault(librarySwitch), 'shell.open_failed')} id="library-open-local">
              <Icon name="folder-open" size={16} /> {t('shell.open_local_vault')}
            </button>
            <button className="btn btn--ghost btn--wide" disabled>{t('shell.open_from_sync')}</button>
          </div>
        </>
      )}
    </div>
  );
}
