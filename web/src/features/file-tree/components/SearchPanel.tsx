// The search panel (Ctrl+P): file names and tags of the manifest.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { useAppStore, useFileRequests, useSearchHandOff } from '../../../workbench';
import { fileNameHits, isTagQuery, tagHits } from '../logic/search';

const history: string[] = [];

export function SearchPanel() {
  const t = useT();
  const open = useFileRequests((s) => s.searchOpen);
  const handed = useSearchHandOff((s) => s.query);
  const manifest = useAppStore((s) => s.fileManifest);
  const vault = useAppStore((s) => s.vaultPath);
  const [query, setQuery] = useState('');
  const [sel, setSel] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open) return;
    setQuery(handed || history[0] || '');
    setSel(0);
    setTimeout(() => input.current?.select(), 0);
  }, [open, handed]);
  const rows = useMemo(() => {
    const q = query.trim();
    if (!q) return [];
    return isTagQuery(q) ? tagHits(manifest, q) : fileNameHits(manifest, q);
  }, [manifest, query]);
  if (!open) return null;
  const close = () => {
    useFileRequests.getState().closeSearch();
    useSearchHandOff.setState({ query: '' });
  };
  const choose = (path: string) => {
    const q = query.trim();
    if (q && history[0] !== q) history.unshift(q);
    history.length = Math.min(history.length, 20);
    close();
    useAppStore.getState().openFile(path);
  };
  return (
    <div className="dlg search" onMouseDown={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div className="search__card" role="dialog" id="search-panel">
        <div className="search__field">
          <Icon name="search" size={16} />
          <input
            ref={input}
            value={query}
            placeholder={t('sidebar.search_placeholder')}
            onChange={(e) => { setQuery(e.target.value); setSel(0); }}
            onKeyDown={(e) => {
              if (e.key === 'ArrowDown') { e.preventDefault(); setSel(Math.min(rows.length - 1, sel + 1)); }
              if (e.key === 'ArrowUp') { e.preventDefault(); setSel(Math.max(0, sel - 1)); }
              if (e.key === 'Enter' && !e.nativeEvent.isComposing && rows[sel]) choose(rows[sel].path);
              if (e.key === 'Escape') close();
            }}
          />
        </div>
        <div className="search__rows">
          {query.trim() === ''
            ? history.map((h) => <button key={h} className="search__row search__row--history" onClick={() => setQuery(h)}>{h}</button>)
            : rows.length === 0
              ? <div className="search__empty">{t('sidebar.search_no_results')}</div>
              : rows.map((r, i) => (
                <button key={r.path} className={`search__row${i === sel ? ' search__row--sel' : ''}`} data-path={r.path} onMouseEnter={() => setSel(i)} onClick={() => choose(r.path)}>
                  <Icon name="file" size={15} />
                  <span className="search__name">{r.name}</span>
                  <span className="search__where">{vault && r.path.startsWith(vault) ? r.relativePath : r.path}</span>
                </button>
              ))}
        </div>
        <div className="search__footer">
          <span><kbd>↑↓</kbd> {t('sidebar.search_select')}</span>
          <span><kbd>↵</kbd> {t('sidebar.search_open')}</span>
          <span><kbd>esc</kbd> {t('sidebar.search_exit')}</span>
          <span className="search__mode">CFP · default_search</span>
        </div>
      </div>
    </div>
  );
}
