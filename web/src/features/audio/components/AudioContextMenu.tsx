// The context menu of a library item.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { vaultAbsolute } from '../../../base/paths';
import { useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { placeInWindow, useDismiss } from '../../../ui';
import { useAppStore } from '../../../workbench';
import type { HistoryItem } from '../history';
import { addToPlaylist, createPlaylist, deleteAudioItem, playItem, playNext, renameAudioItem, toggleFavorite, useAudioStore } from '../store';

export interface MenuAt {
  item: HistoryItem;
  x: number;
  y: number;
}

export function AudioContextMenu({ at, onClose }: { at: MenuAt; onClose: () => void }) {
  const t = useT();
  const playlists = useAudioStore((s) => s.playlists);
  const [sub, setSub] = useState<'main' | 'playlist' | 'rename' | 'delete'>('main');
  const [name, setName] = useState(at.item.title);
  const vault = useAppStore((s) => s.vaultPath);
  const item = at.item;
  if (sub === 'rename' || sub === 'delete') {
    return (
      <MenuBox x={at.x} y={at.y} onClose={onClose}><div className="audio-dialog" role="dialog">
        {sub === 'rename' ? (
          <>
            <input autoFocus value={name} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing) { renameAudioItem(item.id, name); onClose(); }
              if (e.key === 'Escape') onClose();
            }} />
            <div className="audio-dialog__actions">
              <button className="btn btn--ghost" onClick={onClose}>{t('common.cancel')}</button>
              <button className="btn btn--primary" onClick={() => { renameAudioItem(item.id, name); onClose(); }}>{t('audio.lib_rename')}</button>
            </div>
          </>
        ) : (
          <>
            <p className="audio-dialog__title">{t('audio.lib_delete_confirm_title')}</p>
            <p className="audio-dialog__body">{item.title}</p>
            <div className="audio-dialog__actions">
              <button className="btn btn--ghost" onClick={onClose}>{t('common.cancel')}</button>
              <button className="btn btn--primary audio-danger" id="audio-delete-yes" onClick={() => { void deleteAudioItem(item.id); onClose(); }}>{t('audio.lib_delete')}</button>
            </div>
          </>
        )}
      </div></MenuBox>
    );
  }
  interface Row { id: string; label: string; run?: () => void; danger?: boolean; stay?: boolean }
  const rows: Row[] = sub === 'playlist'
    ? [
        { id: 'new', label: t('audio.pl_new'), run: () => { const n = window.prompt('New playlist name:'); if (n) createPlaylist(n, item.id); } },
        ...playlists.map((p) => ({ id: p.id, label: p.name, run: () => addToPlaylist(p.id, item.id) })),
      ]
    : [
        { id: 'play', label: t('audio.lib_play'), run: () => void playItem(item) },
        { id: 'next', label: t('audio.lib_play_next'), run: () => playNext(item.id) },
        { id: 'fav', label: item.favorite ? t('audio.lib_unfavorite') : t('audio.lib_favorite'), run: () => toggleFavorite(item.id) },
        { id: 'playlist', label: `${t('audio.lib_add_to_playlist')} ›`, run: () => setSub('playlist'), stay: true },
        { id: 'script', label: t('audio.lib_open_script'), run: item.scriptPath && vault ? () => useAppStore.getState().openTab(vaultAbsolute(vault, item.scriptPath)) : undefined },
        { id: 'analysis', label: t('audio.lib_view_analysis') },
        { id: 'reveal', label: t('audio.lib_reveal'), run: item.filePath && vault ? () => void plugins.opener.revealItemInDir(vaultAbsolute(vault, item.filePath)) : undefined },
        { id: 'rename', label: t('audio.lib_rename'), run: () => setSub('rename'), stay: true },
        { id: 'delete', label: t('audio.lib_delete'), danger: true, run: () => setSub('delete'), stay: true },
      ];
  return <MenuBox x={at.x} y={at.y} onClose={onClose}>
    {rows.map((r) => (
      <button key={r.id} className={`menu__item${r.danger ? ' menu__item--danger' : ''}`} role="menuitem" data-action={r.id} disabled={!r.run}
        onClick={() => { if (!r.stay) onClose(); r.run?.(); }}>{r.label}</button>
    ))}
  </MenuBox>;
}

function MenuBox({ x, y, onClose, children }: { x: number; y: number; onClose: () => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x, y });
  useLayoutEffect(() => {
    const r = ref.current?.getBoundingClientRect();
    if (r) setPos(placeInWindow(x, y, r.width, r.height, window.innerWidth, window.innerHeight));
  }, [x, y, children]);
  useDismiss(ref, true, onClose);
  useEffect(() => {
    const key = (e: KeyboardEvent) => { if (e.key === 'Escape') onClose(); };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [onClose]);
  return <div className="menu menu--context" role="menu" ref={ref} style={{ left: pos.x, top: pos.y }} id="audio-context-menu">{children}</div>;
}
