// The library: header, rail with recall, the virtualized justified mosaic and the inspector.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { AssetView, Command, LibraryView } from '../bridge';
import { buildMosaicRows, mosaicRowNavigationTarget, mosaicTargetPerRow, mosaicTargetScrollTop, rowOf, virtualMosaicWindow, MOSAIC_GAP } from '../mosaic';
import type { FacetLibraryThumbnailScheduler } from '../thumbnails';
import { FacetThumbnail } from './Thumbnail';
import { formatBytes, formatTime, shortId } from './format';

const CFP_TEXT: Record<string, [string, string]> = {
  absent: ['Recall unavailable', 'CFP is not present. Browse remains fully available.'],
  disabled: ['Recall disabled', 'CFP is disabled. Browse remains fully available.'],
  healthy: ['Recall ready', 'Semantic recall is available for this Vault.'],
  broken: ['Recall degraded', 'CFP cannot answer right now. Browse remains fully available.'],
};

function Inspector({ asset, scheduler, onOpen }: { asset: AssetView | null; scheduler: FacetLibraryThumbnailScheduler | null; onOpen: () => void }) {
  if (!asset) {
    return (
      <aside className="facet-inspector facet-inspector--empty" aria-label="Inspector">
        <div className="facet-inspector__title">No Asset selected</div>
        <p className="facet-muted">Select an image or video to inspect it without changing your Library position.</p>
      </aside>
    );
  }
  return (
    <aside className="facet-inspector" aria-label="Inspector" data-testid="facet-inspector">
      <div className="facet-inspector__preview">
        <FacetThumbnail asset={asset} scheduler={scheduler} width={280} height={200} priority="inspector" />
      </div>
      <div className="facet-inspector__title" title={asset.title}>{asset.title}</div>
      <AssetFacts asset={asset} />
      <button type="button" className="facet-btn facet-btn--primary" onClick={onOpen}>Open Viewer</button>
    </aside>
  );
}

export function AssetFacts({ asset }: { asset: AssetView }) {
  const rows: [string, string][] = [
    ['Identity', shortId(asset.assetId)],
    ['Type', `${asset.mediaType === 'video' ? 'Video' : 'Image'} · ${asset.mimeType}`],
    ['Dimensions', asset.width && asset.height ? `${asset.width} × ${asset.height}` : 'Not yet known'],
    ...(asset.mediaType === 'video' ? ([['Duration', asset.durationSeconds !== null ? formatTime(asset.durationSeconds) : 'Not yet known']] as [string, string][]) : []),
    ['Size', formatBytes(asset.byteLength)],
    ['Origin', asset.origin],
    ['Location', asset.vaultRelativePath ?? asset.location],
  ];
  return (
    <dl className="facet-facts">
      {rows.map(([k, v]) => (
        <div key={k} className="facet-facts__row">
          <dt>{k}</dt>
          <dd title={v}>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

export function FacetLibrary({ view, dispatch, scheduler, total }: { view: LibraryView; dispatch: (c: Command) => void; scheduler: FacetLibraryThumbnailScheduler | null; total: number }) {
  const scroller = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ width: 0, height: 0 });
  const [scrollTop, setScrollTop] = useState(0);
  const [focusIndex, setFocusIndex] = useState(0);
  const [sizes, setSizes] = useState<Record<string, [number, number]>>({});
  const [query, setQuery] = useState(view.recall?.query ?? '');
  const anchorDone = useRef(false);
  const frame = useRef(0);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setBox({ width: el.clientWidth - 32, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const items = useMemo(
    () => view.assets.map((a) => ({ ...a, width: a.width ?? sizes[a.assetId]?.[0] ?? null, height: a.height ?? sizes[a.assetId]?.[1] ?? null })),
    [view.assets, sizes],
  );
  const rows = useMemo(() => (box.width > 0 ? buildMosaicRows(items, mosaicTargetPerRow(box.width), box.width) : []), [items, box.width]);
  const win = useMemo(() => virtualMosaicWindow(rows, scrollTop, Math.max(1, box.height)), [rows, scrollTop, box.height]);

  // Scroll updates are taken once per animation frame.
  const onScroll = useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      if (scroller.current) setScrollTop(scroller.current.scrollTop);
    });
  }, []);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // When content shrinks, the scroll position is clamped to the new end.
  useEffect(() => {
    if (scroller.current && win.scrollTop !== scrollTop && rows.length) {
      scroller.current.scrollTop = win.scrollTop;
      setScrollTop(win.scrollTop);
    }
  }, [win.scrollTop, scrollTop, rows.length]);

  // An anchor scrolls once to its Asset after the first measurement.
  useEffect(() => {
    if (anchorDone.current || !rows.length || !scroller.current) return;
    const anchor = view.anchor;
    anchorDone.current = true;
    if (!anchor) return;
    const id = anchor.replace(/^asset:/, '');
    const index = items.findIndex((a) => a.assetId === id);
    if (index < 0) return;
    const row = rows[rowOf(rows, index)];
    scroller.current.scrollTop = mosaicTargetScrollTop(row, box.height);
    setFocusIndex(index);
  }, [rows, items, box.height, view]);

  const focusTile = (index: number) => {
    const row = rows[rowOf(rows, index)];
    if (!row || !scroller.current) return;
    const top = scroller.current.scrollTop;
    if (row.offsetTop < top || row.offsetTop + row.height > top + box.height) scroller.current.scrollTop = mosaicTargetScrollTop(row, box.height);
    setFocusIndex(index);
    requestAnimationFrame(() => scroller.current?.querySelector<HTMLElement>(`[data-index="${index}"]`)?.focus());
  };

  const open = (a: AssetView) =>
    dispatch({ type: 'navigate', intent: { type: 'open_asset', assetId: a.assetId, presentation: 'quick', back: { surface: 'library', anchor: `asset:${a.assetId}`, assetId: a.assetId } } });

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (!items.length) return;
    if (['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(e.key)) {
      e.preventDefault();
      focusTile(mosaicRowNavigationTarget(rows, focusIndex, e.key));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      open(items[focusIndex]);
    } else if (e.key === ' ') {
      e.preventDefault();
      dispatch({ type: 'select', assetId: items[focusIndex].assetId });
    } else if (e.key === 'Escape') {
      dispatch({ type: 'select', assetId: null });
      scroller.current?.querySelector<HTMLElement>(`[data-index="${focusIndex}"]`)?.focus();
    }
  };

  const selected = view.assets.find((a) => a.assetId === view.selectedAssetId) ?? null;
  const [cfpTitle, cfpDetail] = CFP_TEXT[view.cfp];
  const healthy = view.cfp === 'healthy';
  const state = view.state;
  const count = view.recall ? `${view.assets.length} recalled · ${total} total` : `${total} assets`;
  const viewportTop = win.scrollTop;
  const learn = useCallback((id: string, w: number, h: number) => setSizes((s) => (s[id] ? s : { ...s, [id]: [w, h] })), []);

  return (
    <div className="facet-library" data-testid="facet-library">
      <header className="facet-header">
        <div className="facet-brand">
          <span className="facet-brand__mark" aria-hidden="true">◈</span>
          <span className="facet-brand__name">Vorir</span>
          <span className="facet-brand__tag">Vision, surfaced.</span>
        </div>
        <div className="facet-header__actions">
          <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'import', source: 'desktop_picker', requestId: crypto.randomUUID(), target: 'library' })}>Import</button>
          <button type="button" className="facet-btn facet-btn--primary" data-testid="facet-create" onClick={() => dispatch({ type: 'navigate', intent: { type: 'open_create', entry: { kind: 'global' } } })}>Create</button>
          <button type="button" className="facet-btn facet-btn--ghost" onClick={() => dispatch({ type: 'navigate', intent: { type: 'close' } })}>Close</button>
        </div>
      </header>
      <div className="facet-library__body">
        <nav className="facet-rail" aria-label="Library">
          <div className="facet-rail__eyebrow">Vault media</div>
          <h2 className="facet-rail__title">Library</h2>
          <p className="facet-muted">Browse and recall one durable collection.</p>
          <div className="facet-rail__count" data-testid="facet-count">{count}</div>
          <form
            className="facet-recall"
            onSubmit={(e) => {
              e.preventDefault();
              if (query.trim()) dispatch({ type: 'recall', query: query.trim() });
            }}
          >
            <input className="facet-input" disabled={!healthy} value={query} placeholder={healthy ? 'Recall a scene, material, or feeling' : cfpTitle} onChange={(e) => setQuery(e.target.value)} aria-label="Recall" />
            <button type="submit" className="facet-btn" disabled={!healthy || !query.trim()}>Recall</button>
          </form>
          <div className={`facet-status facet-status--${view.cfp}`}>
            <strong>{cfpTitle}</strong>
            <span>{cfpDetail}</span>
          </div>
          {view.recall && (
            <button type="button" className="facet-link" onClick={() => dispatch({ type: 'clear_recall' })}>Return to Browse</button>
          )}
          {view.recall?.stale && <div className="facet-warning">Recall results are stale. Browse facts remain authoritative.</div>}
          {view.actionError && <div className="facet-warning">The action was not accepted. Library facts were not changed.</div>}
          {state.kind === 'discovering' && (
            <div className="facet-status facet-status--busy" data-testid="facet-discovering">
              <strong>Discovering media</strong>
              <span>{`${state.discovered} indexed · ${state.buffered} held behind your reading anchor`}</span>
            </div>
          )}
          {(state.kind === 'degraded' || view.importError) && (() => {
            const err = state.kind === 'degraded' ? state.error : { ...view.importError!, stage: view.importError!.stage };
            const permission = /PERMISSION|DENIED|FORBIDDEN/.test(err.code);
            return (
              <div className="facet-status facet-status--degraded" data-testid="facet-degraded">
                <strong>Library discovery degraded</strong>
                <span>{permission ? 'Some Vault locations need permission. Available media remains visible.' : 'Some Vault locations could not be read. Available media remains visible.'}</span>
                <code>{err.code}</code>
                <span className="facet-muted">{`${err.stage} · ${err.retryable ? 'retryable' : 'not retryable'}`}</span>
                {err.retryable && <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'discover', refresh: true })}>Retry discovery</button>}
              </div>
            );
          })()}
        </nav>
        <main className="facet-mosaic" ref={scroller} onScroll={onScroll} onKeyDown={onKeyDown} data-testid="facet-mosaic" tabIndex={-1}>
          {view.recall && view.assets.length === 0 ? (
            <div className="facet-empty">
              <h3>No recalled assets</h3>
              <p>{`Nothing matched “${view.recall.query}”. Your Library is unchanged.`}</p>
              <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'clear_recall' })}>Return to Browse</button>
            </div>
          ) : state.kind === 'empty' ? (
            <div className="facet-empty">
              <div className="facet-empty__eyebrow">A quiet instrument</div>
              <h3>Your Library is ready.</h3>
              <p>Import visible Vault media or create a new image. Vorir keeps ownership visible.</p>
              <button type="button" className="facet-btn facet-btn--primary" onClick={() => dispatch({ type: 'import', source: 'desktop_picker', requestId: crypto.randomUUID(), target: 'library' })}>Import media</button>
            </div>
          ) : (
            <div style={{ paddingTop: win.topSpacer, paddingBottom: win.bottomSpacer }} className="facet-mosaic__inner">
              {rows.slice(win.start, win.end).map((row) => {
                const visible = row.offsetTop < viewportTop + box.height && row.offsetTop + row.height > viewportTop;
                const inner = row.contentWidth - (row.assets.length - 1) * MOSAIC_GAP;
                return (
                  <div key={row.firstIndex} className="facet-row" style={{ height: row.height, marginBottom: MOSAIC_GAP }}>
                    {row.assets.map((a, j) => {
                      const index = row.firstIndex + j;
                      const w = Math.max(1, Math.floor(row.fractions[j] * inner));
                      const sel = a.assetId === view.selectedAssetId;
                      return (
                        <div
                          key={a.assetId}
                          className={`facet-tile${sel ? ' facet-tile--selected' : ''}`}
                          style={{ width: w, height: row.contentHeight }}
                          data-index={index}
                          data-asset-id={a.assetId}
                          tabIndex={index === focusIndex ? 0 : -1}
                          role="button"
                          aria-label={a.title}
                          aria-pressed={sel}
                          onClick={() => {
                            setFocusIndex(index);
                            dispatch({ type: 'select', assetId: a.assetId });
                          }}
                          onDoubleClick={() => open(a)}
                        >
                          <FacetThumbnail asset={a} scheduler={scheduler} width={w} height={row.contentHeight} priority={visible ? 'visible' : 'nearby'} onSize={learn} />
                          {a.mediaType === 'video' && <span className="facet-tile__badge">Video</span>}
                        </div>
                      );
                    })}
                  </div>
                );
              })}
            </div>
          )}
        </main>
        <Inspector asset={selected} scheduler={scheduler} onOpen={() => selected && dispatch({ type: 'navigate', intent: { type: 'open_asset', assetId: selected.assetId, presentation: 'full', back: { surface: 'library', anchor: `asset:${selected.assetId}`, assetId: selected.assetId } } })} />
      </div>
    </div>
  );
}
