// The composer's add panel: files from the computer, the memory mode and persona
// (each click moves to the next), web search (always on), and the picker of the
// current document, folders and files of the Vault.
import { useEffect, useState, type KeyboardEvent } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { engine, useAppStore, useMemoryPersona, useVaultManifest } from '../../../workbench';
import { currentMemoryMode, cycleMemoryMode, cyclePersona } from '../chat-panel/add-panel';
import { attachFromFileDialog } from '../chat-panel/attachments';
import { MAX_CONTEXT_FILE_BYTES } from '../chat-panel/context';
import { fileTypeOf, useChatStore, type SelectedItem } from '../chat-panel/store';

import { outsideFiles } from '../../../platform/vault/outside-files';
function AddOptions({ onClose }: { onClose: () => void }) {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const memory = useMemoryPersona((s) => currentMemoryMode(s.memoryMode));
  const persona = useMemoryPersona((s) => s.activePrompt);
  return (
    <div className="chat-add__options">
      <button className="chat-history__row" id="chat-attach-files" onClick={() => {
        onClose();
        void attachFromFileDialog(vault);
      }}>
        <Icon name="files" />
        <span className="chat-history__title">{t('chat.attach_files')}</span>
      </button>
      <button className="chat-history__row" id="chat-memory-cycle" data-mode={memory} onClick={() => void cycleMemoryMode()}>
        <Icon name="memory" />
        <span className="chat-history__title">{t('chat.add_memory')}</span>
        <span className="chat-add__value">{t(`chat.memory_mode_${memory}`)}</span>
      </button>
      <button className="chat-history__row" id="chat-persona-cycle" disabled={!vault} onClick={() => void cyclePersona()}>
        <Icon name="spark" />
        <span className="chat-history__title">{t('chat.add_persona')}</span>
        <span className="chat-add__value">{persona}</span>
      </button>
      <div className="chat-history__row chat-add__static">
        <Icon name="search" />
        <span className="chat-history__title">{t('chat.add_web_search')}</span>
        <span className="chat-add__value">{t('chat.web_search_always_on')}</span>
      </div>
    </div>
  );
}

export function ComposerAddPanel({ onClose }: { onClose: () => void }) {
  const t = useT();
  const manifest = useVaultManifest((s) => s.entries);
  const active = useAppStore((s) => s.activeFile);
  const [query, setQuery] = useState('');
  const [cursor, setCursor] = useState(0);
  const q = query.trim().toLowerCase();
  const match = (e: { name: string; relativePath: string }) => !q || e.name.toLowerCase().includes(q) || e.relativePath.toLowerCase().includes(q);
  const folders = manifest.filter((e) => e.isDir && match(e)).slice(0, q ? 12 : 5);
  const files = manifest.filter((e) => !e.isDir && e.path !== active && match(e)).slice(0, q ? 50 : 20);
  type Row = { path: string; name: string; type: SelectedItem['type']; label?: string };
  const rows: Row[] = [
    ...(active ? [{ path: active, name: active.split('/').pop() ?? active, type: 'active' as const, label: `${t('chat.picker_current')} · ${active.split('/').pop()}` }] : []),
    ...folders.map((f) => ({ path: f.path, name: f.name, type: 'folder' as const })),
    ...files.map((f) => ({ path: f.path, name: f.nameWithExt || f.name, type: 'file' as const })),
  ];
  // The sizes of the first 24 files shown: those over 48 MiB cannot be sent.
  const [sizes, setSizes] = useState<Record<string, number>>({});
  const visibleFiles = rows.filter((r) => r.type !== 'folder').slice(0, 24).map((r) => r.path).join('\n');
  useEffect(() => {
    let live = true;
    const unknown = visibleFiles.split('\n').filter((p) => p && !(p in sizes));
    if (unknown.length === 0) return;
    void Promise.all(unknown.map((p) => outsideFiles.stat(p).then((st) => [p, st.size] as const, () => [p, 0] as const))).then((found) => {
      if (live) setSizes((old) => ({ ...old, ...Object.fromEntries(found) }));
    });
    return () => {
      live = false;
    };
  }, [visibleFiles]);
  const tooLarge = (r: Row) => r.type !== 'folder' && (sizes[r.path] ?? 0) > MAX_CONTEXT_FILE_BYTES;
  const pickable = rows.map((r, i) => (engine('private-domain').isSanctumPath(r.path) || tooLarge(r) ? -1 : i)).filter((i) => i >= 0);
  useEffect(() => setCursor(0), [query]);
  const pick = (r: Row) => {
    useChatStore.getState().addSelectedItem({ type: r.type, path: r.path, name: r.name, fileType: r.type === 'folder' ? 'other' : fileTypeOf(r.name) });
    onClose();
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Escape' || (e.key === 'Enter' && (e.metaKey || e.ctrlKey))) {
      e.preventDefault();
      onClose();
    } else if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && pickable.length) {
      e.preventDefault();
      setCursor((c) => (c + (e.key === 'ArrowDown' ? 1 : pickable.length - 1)) % pickable.length);
    } else if (e.key === 'Enter' && !e.nativeEvent.isComposing && pickable.length) {
      e.preventDefault();
      pick(rows[pickable[cursor % pickable.length]]);
    }
  };
  const row = (r: Row, i: number) => {
    const priv = engine('private-domain').isSanctumPath(r.path);
    const large = !priv && tooLarge(r);
    const on = pickable[cursor % Math.max(1, pickable.length)] === i;
    return (
      <button key={r.path} className={`chat-history__row chat-picker__item${on ? ' chat-history__item--active' : ''}`} disabled={priv || large} onClick={() => pick(r)}>
        <Icon name={r.type === 'folder' ? 'folder' : 'file'} />
        <span className="chat-history__title">{priv ? t('chat.private_item') : r.label ?? r.name}</span>
        {large && <span className="chat-add__value">{t('chat.picker_too_large')}</span>}
      </button>
    );
  };
  const firstFolder = active ? 1 : 0;
  const firstFile = firstFolder + folders.length;
  return (
    <div className="chat-history chat-picker" role="menu">
      <AddOptions onClose={onClose} />
      <input className="input chat-picker__filter" autoFocus placeholder={t('chat.picker_filter')} value={query} onChange={(e) => setQuery(e.target.value)} onKeyDown={onKey} />
      {active && row(rows[0], 0)}
      {folders.length > 0 && <div className="chat-picker__group">{t('chat.picker_folders')}</div>}
      {rows.slice(firstFolder, firstFile).map((r, i) => row(r, firstFolder + i))}
      {files.length > 0 && <div className="chat-picker__group">{t('chat.picker_files')}</div>}
      {rows.slice(firstFile).map((r, i) => row(r, firstFile + i))}
    </div>
  );
}
