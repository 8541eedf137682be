// The search panel (Ctrl+P): file names and tags of the manifest, and the
// search service's recall hits over the Vault with their modality chips.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { useAppStore, useIndexDrive, useVaultManifest } from '../../../workbench';
import { useSearchStore } from '../../../workbench/retrieval';
import { useFileTreeUi } from '../state';
import { fileNameHits, isTagQuery, modalityCounts, MODALITIES, showsGallery, tagHits, vaultHits, type Modality } from '../logic/search';
import { openSearchHit } from '../open-hit';
import { MediaGalleryGrid, SearchResultCard, type TextHit } from './SearchResults';

type Found = { state: 'idle' } | { state: 'loading' } | { state: 'error'; text: string } | { state: 'done'; hits: TextHit[] };

// The search service's hits for a query (it waits 300 ms after the last change,
// and only its latest search answers): recall over the Vault, on the keyword and
// crystal layers alone when the cloud cannot embed the query.
function useRecallHits(query: string, active: boolean): Found {
  const asked = useSearchStore((s) => s.query);
  const loading = useSearchStore((s) => s.loading);
  const error = useSearchStore((s) => s.error);
  const results = useSearchStore((s) => s.results);
  useEffect(() => {
    if (active) void useSearchStore.getState().search(query);
  }, [query, active]);
  return useMemo<Found>(() => {
    if (!active) return { state: 'idle' };
    if (asked !== query || loading) return { state: 'loading' };
    if (error) return { state: 'error', text: error };
    const hits = (results?.groups ?? []).flatMap((g) => g.hits);
    const seen = new Set<string>();
    const out: TextHit[] = [];
    for (const h of hits) {
      if (seen.has(h.file_path)) continue;
      seen.add(h.file_path);
      out.push({
        path: h.file_path, filename: h.filename, snippet: h.snippet, score: h.trust_evidence?.confidence ?? 0, locator: h.locator, mediaType: h.media_type,
        title: h.title, routingPath: h.trust_evidence?.routing_path ?? [], rawScores: h.trust_evidence?.raw_scores, crystal: h.crystal_meta ?? null,
      });
    }
    return { state: 'done', hits: out };
  }, [active, asked, query, loading, error, results]);
}

export function SearchPanel() {
  const t = useT();
  const open = useFileTreeUi((s) => s.searchOpen);
  const handed = useFileTreeUi((s) => s.searchQuery);
  const manifest = useVaultManifest((s) => s.entries);
  const vault = useAppStore((s) => s.vaultPath);
  const [query, setQuery] = useState('');
  const [modality, setModality] = useState<Modality>('all');
  const [sel, setSel] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  // The recent searches of the search service (kept in the settings store), and its last query.
  const history = useSearchStore((s) => s.searchHistory);
  useEffect(() => void useSearchStore.getState().loadHistory().catch(() => undefined), []);
  useEffect(() => {
    if (!open) return;
    setQuery(handed || useSearchStore.getState().query || '');
    setSel(0);
    setTimeout(() => input.current?.select(), 0);
  }, [open, handed]);
  const q = query.trim();
  const tagQuery = isTagQuery(q);
  const found = useRecallHits(q, open && !!q && !tagQuery && !!vault);
  const names = useMemo(() => (!q ? [] : tagQuery ? tagHits(manifest, q) : fileNameHits(manifest, q)), [manifest, q, tagQuery]);
  const scoped = useMemo(() => (found.state === 'done' && vault ? vaultHits(found.hits, vault, 'all') : []), [found, vault]);
  const counts = useMemo(() => modalityCounts(scoped), [scoped]);
  const shown = useMemo(() => (vault ? vaultHits(scoped, vault, modality) : []), [scoped, vault, modality]);
  const targets = [...names.map((n) => n.path), ...shown.map((h) => h.path)];
  const embedding = useIndexDrive((st) => st.embeddingIndexProgress);
  const indexing = embedding && embedding.vaultPath === vault && embedding.running && embedding.current < embedding.total ? embedding : null;
  if (!open) return null;
  const close = () => {
    useSearchStore.setState({ query: q });
    useFileTreeUi.getState().closeSearch();
  };
  // Opening records the query among the recent searches; an audio file or hit opens
  // the audio engine at the hit's start (0 for a plain file), another hit that
  // points into its file opens there, a file plainly.
  const choose = (path: string, hit?: TextHit) => {
    void useSearchStore.getState().addToHistory(q).catch((e) => console.warn('[Search] history not saved:', errorText(e)));
    close();
    openSearchHit(path, hit?.locator, hit?.mediaType);
  };
  const rel = (path: string) => (vault && path.startsWith(`${vault}/`) ? path.slice(vault.length + 1) : path);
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
              if (e.key === 'ArrowDown') { e.preventDefault(); setSel(Math.min(targets.length - 1, sel + 1)); }
              if (e.key === 'ArrowUp') { e.preventDefault(); setSel(Math.max(0, sel - 1)); }
              if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing && targets.length) {
                const i = Math.min(sel, targets.length - 1);
                choose(targets[i], i >= names.length ? shown[i - names.length] : undefined);
              }
              if (e.key === 'Escape') close();
            }}
          />
        </div>
        <div className="search__rows">
          {!q && history.length > 0 && <div className="search__group">{t('sidebar.search_recent')}</div>}
          {!q && history.map((h) => (
            <div key={h} className="search__row search__row--history" data-query={h}>
              <button className="search__history-pick" onClick={() => setQuery(h)}>{h}</button>
              <button className="search__history-remove" aria-label={t('sidebar.search_forget')} title={t('sidebar.search_forget')}
                onClick={() => void useSearchStore.getState().removeFromHistory(h).catch((e) => console.warn('[Search] history not saved:', errorText(e)))}><Icon name="close" size={12} /></button>
            </div>
          ))}
          {q && tagQuery && names.length === 0 && <div className="search__empty">{t('sidebar.search_no_tag_files')}</div>}
          {names.length > 0 && !tagQuery && <div className="search__group">{t('sidebar.search_navigate')}</div>}
          {names.map((r, i) => (
            <button key={r.path} className={`search__row${i === sel ? ' search__row--sel' : ''}`} data-path={r.path}
              data-cfp-selected={i === sel ? 'true' : undefined} onMouseEnter={() => setSel(i)} onClick={() => choose(r.path)}>
              <Icon name="file" size={15} />
              <span className="search__name">{tagQuery ? r.name.replace(/\.md$/i, '') : r.name}</span>
              {tagQuery ? <span className="search__where search__tags">{r.tags.map((x) => `#${x.replace(/^#/, '')}`).join(' ')}</span>
                : <span className="search__where">{rel(r.path)}</span>}
            </button>
          ))}
          {q && !tagQuery && indexing && (
            <div className="search__indexing" id="search-indexing">{t('sidebar.search_indexing', { current: indexing.current, total: indexing.total })}</div>
          )}
          {q && !tagQuery && scoped.length > 0 && (
            <div className="search__chips" role="tablist">
              {MODALITIES.map((m) => (
                <button key={m} role="tab" aria-selected={m === modality} data-modality={m}
                  className={`chip${m === modality ? ' chip--on' : ''}${m !== 'all' && counts[m] === 0 ? ' chip--dim' : ''}`}
                  onClick={() => { setModality(m); setSel(0); input.current?.focus(); }}>
                  {t(`sidebar.search_modality_${m}`)}{counts[m] > 0 && <span className="chip__count">{counts[m]}</span>}
                </button>
              ))}
            </div>
          )}
          {q && !tagQuery && found.state === 'loading' && [0, 1, 2].map((i) => <div key={i} className="search__placeholder" />)}
          {q && !tagQuery && found.state === 'error' && <div className="search__empty search__error">{found.text}</div>}
          {q && !tagQuery && found.state === 'done' && shown.length === 0 && (
            <div className="search__empty">
              {t('sidebar.search_no_content')}
              {modality !== 'all' && <div>{t('sidebar.search_try_all')}</div>}
            </div>
          )}
          {showsGallery(modality) && shown.length > 0 ? (
            <MediaGalleryGrid hits={shown} selectedPath={sel >= names.length ? targets[sel] ?? null : null}
              onHover={(p) => setSel(targets.indexOf(p))} onOpen={(p) => choose(p, shown.find((h) => h.path === p))} />
          ) : shown.map((h, j) => {
            const i = names.length + j;
            return (
              <SearchResultCard key={h.path} hit={h} query={q} selected={i === sel} where={rel(h.path)} fadeIndex={j}
                onHover={() => setSel(i)} onOpen={() => choose(h.path, h)} />
            );
          })}
          {shown.length > 0 && <div className="search__count">{t('sidebar.search_results', { count: shown.length })}</div>}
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
