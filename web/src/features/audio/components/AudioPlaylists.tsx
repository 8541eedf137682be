// Playlists: create, delete, and reorder a playlist's items by dragging.
import { useState } from 'react';
import { DndContext, KeyboardSensor, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import { SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import type { HistoryItem } from '../history';
import { createPlaylist, deletePlaylist, playItem, removeFromPlaylist, reorderPlaylist, useAudioStore } from '../store';
import { formatClock } from './AudioLibrary';

export function NewPlaylistDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const [name, setName] = useState('');
  const create = () => {
    if (createPlaylist(name)) onClose();
  };
  return (
    <div className="audio-newpl" role="dialog" id="audio-new-playlist">
      <input autoFocus placeholder={t('audio.pl_name_placeholder')} value={name} onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => { if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) create(); if (e.key === 'Escape') onClose(); }} />
      <button className="btn btn--ghost" onClick={onClose}>{t('common.cancel')}</button>
      <button className="btn btn--primary" disabled={!name.trim()} onClick={create}>{t('common.create')}</button>
    </div>
  );
}

function SortableRow({ item, playlistId }: { item: HistoryItem; playlistId: string }) {
  const t = useT();
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({ id: item.id });
  return (
    <li ref={setNodeRef} className={`audio-plrow${isDragging ? ' audio-plrow--drag' : ''}`} style={{ transform: CSS.Transform.toString(transform), transition }} data-item={item.id}>
      <span className="audio-plrow__grip" {...attributes} {...listeners} aria-label={t('audio.pl_drag')}>⋮⋮</span>
      <button className="audio-row__play" onClick={() => void playItem(item)} aria-label={t('audio.lib_play')}><Icon name="play" size={13} /></button>
      <span className="audio-plrow__title">{item.title}</span>
      <span className="audio-row__dur">{formatClock(item.duration)}</span>
      <button className="icon-btn" onClick={() => removeFromPlaylist(playlistId, item.id)} aria-label={t('audio.pl_remove')}><Icon name="close" size={12} /></button>
    </li>
  );
}

export function AudioPlaylists() {
  const t = useT();
  const playlists = useAudioStore((s) => s.playlists);
  const history = useAudioStore((s) => s.history);
  const [openId, setOpenId] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));
  const open = playlists.find((p) => p.id === openId) ?? playlists[0] ?? null;
  const byId = new Map(history.map((h) => [h.id, h]));
  const onDragEnd = (e: DragEndEvent) => {
    if (!open || !e.over || e.active.id === e.over.id) return;
    reorderPlaylist(open.id, open.itemIds.indexOf(String(e.active.id)), open.itemIds.indexOf(String(e.over.id)));
  };
  return (
    <div className="audio-pls" id="audio-playlists">
      <aside className="audio-pls__side">
        <button className="btn btn--ghost audio-pls__new" onClick={() => setCreating(true)} id="audio-playlist-new"><Icon name="plus" size={14} /> {t('audio.pl_new')}</button>
        {creating && <NewPlaylistDialog onClose={() => setCreating(false)} />}
        {playlists.map((p) => (
          <button key={p.id} className={`audio-pls__item${open?.id === p.id ? ' audio-pls__item--on' : ''}`} onClick={() => setOpenId(p.id)}>
            <span>{p.name}</span><span className="audio-pls__count">{p.itemIds.length}</span>
          </button>
        ))}
      </aside>
      <section className="audio-pls__main">
        {!open ? <p className="audio-empty">{t('audio.pl_empty')}</p> : (
          <>
            <header className="audio-pls__head">
              <h3>{open.name}</h3>
              <button className="btn btn--ghost audio-danger" onClick={() => deletePlaylist(open.id)}>{t('audio.pl_delete')}</button>
            </header>
            {open.itemIds.length === 0 ? <p className="audio-empty">{t('audio.pl_items_empty')}</p> : (
              <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
                <SortableContext items={open.itemIds} strategy={verticalListSortingStrategy}>
                  <ol className="audio-pls__list">
                    {open.itemIds.map((id) => byId.get(id)).filter((x): x is HistoryItem => !!x).map((item) => <SortableRow key={item.id} item={item} playlistId={open.id} />)}
                  </ol>
                </SortableContext>
              </DndContext>
            )}
          </>
        )}
      </section>
    </div>
  );
}
