// The library: every history item in one virtualized list with its filters, and the
// favourites view over the same list.
import { useRef, useState, useMemo } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import type { HistoryItem } from '../history';
import { MODE_LABEL_KEYS, matchesFilter, playItem, toggleFavorite, useAudioStore, type LibraryFilter } from '../store';
import { AudioContextMenu, type MenuAt } from './AudioContextMenu';

export function formatClock(sec: number): string {
  if (!Number.isFinite(sec) || sec <= 0) return '0:00';
  const s = Math.round(sec);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

const FILTERS: { id: LibraryFilter; key: string }[] = [
  { id: 'all', key: 'audio.lib_filter_all' },
  { id: 'podcasts', key: 'audio.lib_filter_podcasts' },
  { id: 'voice', key: 'audio.lib_filter_voice' },
  { id: 'meetings', key: 'audio.lib_filter_meetings' },
  { id: 'imported', key: 'audio.lib_filter_imported' },
];

export function ItemList({ items, emptyKey, id }: { items: HistoryItem[]; emptyKey: string; id: string }) {
  const t = useT();
  const current = useAudioStore((s) => s.currentItemId);
  const playing = useAudioStore((s) => s.isPlaying);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const parent = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: items.length, getScrollElement: () => parent.current, estimateSize: () => 52, overscan: 8 });
  if (items.length === 0) return <p className="audio-empty" id={`${id}-empty`}>{t(emptyKey)}</p>;
  return (
    <div className="audio-list" ref={parent} id={id}>
      <div className="audio-list__inner" style={{ height: v.getTotalSize() }}>
        {v.getVirtualItems().map((row) => {
          const item = items[row.index];
          const isCurrent = item.id === current;
          return (
            <div
              key={item.id}
              className={`audio-row${isCurrent ? ' audio-row--current' : ''}`}
              style={{ transform: `translateY(${row.start}px)`, height: row.size }}
              data-item={item.id}
              onDoubleClick={() => void playItem(item)}
              onContextMenu={(e) => { e.preventDefault(); setMenu({ item, x: e.clientX, y: e.clientY }); }}
            >
              <button className="audio-row__play" aria-label={t('audio.lib_play')} onClick={() => void playItem(item)}>
                <Icon name={isCurrent && playing ? 'audio' : 'play'} size={14} />
              </button>
              <div className="audio-row__main">
                <span className="audio-row__title">{item.title}</span>
                <span className="audio-row__sub">{t(MODE_LABEL_KEYS[item.mode] ?? 'audio.mode_imported')} · {item.date || '—'}{item.scriptPath ? ` · ${t('audio.lib_has_script')}` : ''}</span>
              </div>
              <span className="audio-row__dur">{formatClock(item.duration)}</span>
              <button className={`audio-row__fav${item.favorite ? ' audio-row__fav--on' : ''}`} aria-label={t('audio.lib_favorite')} onClick={() => toggleFavorite(item.id)}>{item.favorite ? '★' : '☆'}</button>
              <button className="audio-row__more icon-btn" aria-label={t('audio.lib_more')} onClick={(e) => setMenu({ item, x: e.clientX, y: e.clientY })}><Icon name="more" size={14} /></button>
            </div>
          );
        })}
      </div>
      {menu && <AudioContextMenu at={menu} onClose={() => setMenu(null)} />}
    </div>
  );
}

export function AudioLibrary() {
  const t = useT();
  const history = useAudioStore((s) => s.history);
  const [filter, setFilter] = useState<LibraryFilter>('all');
  const [query, setQuery] = useState('');
  const items = useMemo(() => {
    const q = query.trim().toLowerCase();
    return history.filter((h) => matchesFilter(h, filter) && (!q || h.title.toLowerCase().includes(q)));
  }, [history, filter, query]);
  return (
    <div className="audio-lib" id="audio-library">
      <div className="audio-lib__bar">
        <div className="audio-chips" role="tablist">
          {FILTERS.map((f) => (
            <button key={f.id} className={`audio-chip${filter === f.id ? ' audio-chip--on' : ''}`} role="tab" aria-selected={filter === f.id} onClick={() => setFilter(f.id)}>{t(f.key)}</button>
          ))}
        </div>
        <input className="audio-lib__search" placeholder={t('audio.lib_search')} value={query} onChange={(e) => setQuery(e.target.value)} />
      </div>
      <ItemList items={items} emptyKey="audio.lib_empty" id="audio-library-list" />
    </div>
  );
}

export function AudioFavorites() {
  const history = useAudioStore((s) => s.history);
  const items = useMemo(() => history.filter((h) => h.favorite), [history]);
  return <div className="audio-lib" id="audio-favorites"><ItemList items={items} emptyKey="audio.fav_empty" id="audio-favorites-list" /></div>;
}
