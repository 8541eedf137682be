// The library: header, rail with recall, the virtualized justified mosaic and the inspector.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { AssetView, Command, LibraryView } from '../bridge';
import { buildMosaicRows, mosaicRowNavigationTarget, updateMosaicRows, mosaicTargetPerRow, mosaicTargetScrollTop, rowOf, virtualMosaicWindow, MOSAIC_GAP, type MosaicRow } from '../mosaic';
import type { FacetLibraryThumbnailScheduler } from '../thumbnails';
import { useT } from '../../../platform/i18n';
import { FacetThumbnail } from './Thumbnail';
import { formatBytes, formatTime, shortId } from './format';

// The recall states' title and detail keys (facet.cfp_<state>_title / _detail).
const CFP_STATES = new Set(['absent', 'disabled', 'healthy', 'broken']);

// The least time between two layouts for sizes learnt from decoded tiles.
const LEARN_SPACING_MS = 120;

function Inspector({ asset, scheduler, onOpen }: { asset: AssetView | null; scheduler: FacetLibraryThumbnailScheduler | null; onOpen: () => void }) {
  const t = useT();
  if (!asset) {
    return (
      <aside className="facet-inspector facet-inspector--empty" aria-label={t('facet.inspector')}>
        <div className="facet-inspector__title">{t('facet.no_asset_selected')}</div>
        <p className="facet-muted">{t('facet.no_asset_hint')}</p>
      </aside>
    );
  }
  return (
    <aside className="facet-inspector" aria-label={t('facet.inspector')} data-testid="facet-inspector">
      <div className="facet-inspector__preview">
        <FacetThumbnail asset={asset} scheduler={scheduler} width={280} height={200} priority="inspector" />
      </div>
      <div className="facet-inspector__title" title={asset.title}>{asset.title}</div>
      <AssetFacts asset={asset} />
      <button type="button" className="facet-btn facet-btn--primary" onClick={onOpen}>{t('facet.open_viewer')}</button>
    </aside>
  );
}

export function AssetFacts({ asset }: { asset: AssetView }) {
  const t = useT();
  const unknown = t('facet.not_yet_known');
  const rows: [string, string][] = [
    [t('facet.fact_identity'), shortId(asset.assetId)],
    [t('facet.fact_type'), `${asset.mediaType === 'video' ? t('facet.type_video') : t('facet.type_image')} · ${asset.mimeType}`],
    [t('facet.fact_dimensions'), asset.width && asset.height ? `${asset.width} × ${asset.height}` : unknown],
    ...(asset.mediaType === 'video' ? ([[t('facet.fact_duration'), asset.durationSeconds !== null ? formatTime(asset.durationSeconds) : unknown]] as [string, string][]) : []),
    [t('facet.fact_size'), formatBytes(asset.byteLength)],
    [t('facet.fact_origin'), asset.origin],
    [t('facet.fact_location'), asset.vaultRelativePath ?? asset.location],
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

// What the mosaic draws at a scroll position: the mounted rows and the rows in view.
function windowKey(rows: ReturnType<typeof buildMosaicRows>, top: number, height: number): string {
  if (!rows.length) return '';
  const w = virtualMosaicWindow(rows, top, height);
  let first = -1;
  let last = -1;
  for (let i = w.start; i < w.end; i++) {
    const r = rows[i];
    if (r.offsetTop < w.scrollTop + height && r.offsetTop + r.height > w.scrollTop) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return `${w.start}:${w.end}:${first}:${last}:${w.scrollTop === top ? '' : w.scrollTop}`;
}

interface MosaicRowProps {
  row: MosaicRow<AssetView>;
  visible: boolean;
  selectedAssetId: string | null; // only when the selected Asset is in this row
  focusIndex: number; // only when the focused Asset is in this row, else -1
  scheduler: FacetLibraryThumbnailScheduler | null;
  onSelect: (index: number, assetId: string) => void;
  onOpen: (asset: AssetView) => void;
  onSize: (assetId: string, w: number, h: number) => void;
}

// A new layout builds new row objects: a row whose Assets, shares and height are
// the same draws the same tiles.
const sameRow = (a: MosaicRow<AssetView>, b: MosaicRow<AssetView>) =>
  a === b ||
  (a.firstIndex === b.firstIndex &&
    a.contentHeight === b.contentHeight &&
    a.contentWidth === b.contentWidth &&
    a.height === b.height &&
    a.assets.length === b.assets.length &&
    a.assets.every((x, i) => x === b.assets[i] && a.fractions[i] === b.fractions[i]));

// One row of the mosaic; scrolling redraws only the rows that mount or change.
const MosaicRowView = memo(
  function MosaicRowView({ row, visible, selectedAssetId, focusIndex, scheduler, onSelect, onOpen, onSize }: MosaicRowProps) {
    const t = useT();
    const inner = row.contentWidth - (row.assets.length - 1) * MOSAIC_GAP;
    return (
      <div className="facet-row" style={{ height: row.height, marginBottom: MOSAIC_GAP }}>
        {row.assets.map((a, j) => {
          const index = row.firstIndex + j;
          const w = Math.max(1, Math.floor(row.fractions[j] * inner));
          const sel = a.assetId === selectedAssetId;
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
              onClick={() => onSelect(index, a.assetId)}
              onDoubleClick={() => onOpen(a)}
            >
              <FacetThumbnail asset={a} scheduler={scheduler} width={w} height={row.contentHeight} priority={visible ? 'visible' : 'nearby'} onSize={onSize} />
              {a.mediaType === 'video' && <span className="facet-tile__badge">{t('facet.type_video')}</span>}
            </div>
          );
        })}
      </div>
    );
  },
  (a, b) =>
    a.visible === b.visible &&
    a.selectedAssetId === b.selectedAssetId &&
    a.focusIndex === b.focusIndex &&
    a.scheduler === b.scheduler &&
    a.onSelect === b.onSelect &&
    a.onOpen === b.onOpen &&
    a.onSize === b.onSize &&
    sameRow(a.row, b.row),
);

export function FacetLibrary({ view, dispatch, scheduler, total }: { view: LibraryView; dispatch: (c: Command) => void; scheduler: FacetLibraryThumbnailScheduler | null; total: number }) {
  const t = useT();
  const scroller = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ width: 0, height: 0 });
  const [scrollTop, setScrollTop] = useState(0);
  const [focusIndex, setFocusIndex] = useState(0);
  // Sizes learnt from decoded tiles, by Asset id; `sizesLearnt` counts their layouts.
  const learntSizes = useRef(new Map<string, [number, number]>());
  const [sizesLearnt, setSizesLearnt] = useState(0);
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

  // An Asset keeps its object while nothing about it changed, so a new view of
  // the library (a size learnt, a page of the snapshot) redraws only the tiles
  // whose Asset did change.
  const merged = useRef(new WeakMap<AssetView, { size: [number, number]; item: AssetView }>());
  const items = useMemo(
    () =>
      view.assets.map((a) => {
        if (a.width && a.height) return a;
        const size = learntSizes.current.get(a.assetId);
        if (!size) return a;
        const known = merged.current.get(a);
        if (known && known.size === size) return known.item;
        const item = { ...a, width: a.width ?? size[0], height: a.height ?? size[1] };
        merged.current.set(a, { size, item });
        return item;
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [view.assets, sizesLearnt],
  );
  // Each layout keeps the rows whose Assets did not change (a size learnt lays out its own row).
  const laidOut = useRef<{ width: number; rows: MosaicRow<AssetView>[] }>({ width: 0, rows: [] });
  const rows = useMemo(() => {
    if (box.width <= 0) return [];
    const next = updateMosaicRows(laidOut.current.width === box.width ? laidOut.current.rows : [], items, mosaicTargetPerRow(box.width), box.width);
    laidOut.current = { width: box.width, rows: next };
    return next;
  }, [items, box.width]);
  const win = useMemo(() => virtualMosaicWindow(rows, scrollTop, Math.max(1, box.height)), [rows, scrollTop, box.height]);

  // Scroll updates are taken once per animation frame, and only when they change
  // what is drawn: the mounted rows or the rows in view (which decide priorities).
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const heightRef = useRef(box.height);
  heightRef.current = box.height;
  const drawnKey = useRef('');
  const onScroll = useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const el = scroller.current;
      if (!el) return;
      const key = windowKey(rowsRef.current, el.scrollTop, Math.max(1, heightRef.current));
      if (key === drawnKey.current) return;
      drawnKey.current = key;
      setScrollTop(el.scrollTop);
    });
  }, []);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  useEffect(() => {
    drawnKey.current = windowKey(rows, scrollTop, Math.max(1, box.height));
  }, [rows, scrollTop, box.height]);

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

  const open = useCallback(
    (a: AssetView) =>
      dispatch({ type: 'navigate', intent: { type: 'open_asset', assetId: a.assetId, presentation: 'quick', back: { surface: 'library', anchor: `asset:${a.assetId}`, assetId: a.assetId } } }),
    [dispatch],
  );
  const select = useCallback(
    (index: number, assetId: string) => {
      setFocusIndex(index);
      dispatch({ type: 'select', assetId });
    },
    [dispatch],
  );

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
  const cfpState = CFP_STATES.has(view.cfp) ? view.cfp : 'broken';
  const cfpTitle = t(`facet.cfp_${cfpState}_title`);
  const cfpDetail = t(`facet.cfp_${cfpState}_detail`);
  const healthy = view.cfp === 'healthy';
  const state = view.state;
  const count = view.recall ? t('facet.count_recalled', { shown: view.assets.length, total }) : t('facet.count_assets', { total });
  const viewportTop = win.scrollTop;
  // Sizes learnt from decoded tiles are laid out together: the first of a quiet
  // spell on the next frame, then at most every LEARN_SPACING_MS. A fast scroll
  // decodes tiles on nearly every frame, and each layout of the whole library is
  // a render of every mounted row that changed.
  const learnt = useRef<Record<string, [number, number]>>({});
  const learnFrame = useRef(0);
  const learnTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const learntAt = useRef(-Infinity);
  useEffect(
    () => () => {
      cancelAnimationFrame(learnFrame.current);
      if (learnTimer.current) clearTimeout(learnTimer.current);
    },
    [],
  );
  const learn = useCallback((id: string, w: number, h: number) => {
    learnt.current[id] = [w, h];
    if (learnFrame.current || learnTimer.current) return;
    const layOut = () => {
      learnTimer.current = null;
      learnFrame.current = requestAnimationFrame(() => {
        learnFrame.current = 0;
        learntAt.current = performance.now();
        const batch = learnt.current;
        learnt.current = {};
        let fresh = false;
        for (const [k, v] of Object.entries(batch)) {
          if (learntSizes.current.has(k)) continue;
          learntSizes.current.set(k, v);
          fresh = true;
        }
        if (fresh) setSizesLearnt((n) => n + 1);
      });
    };
    const wait = learntAt.current + LEARN_SPACING_MS - performance.now();
    if (wait > 0) learnTimer.current = setTimeout(layOut, wait);
    else layOut();
  }, []);

  return (
    <div className="facet-library" data-testid="facet-library">
      <header className="facet-header">
        <div className="facet-brand">
          <span className="facet-brand__mark" aria-hidden="true">◈</span>
          <span className="facet-brand__name">Vorir</span>
          <span className="facet-brand__tag">{t('facet.brand_tagline')}</span>
        </div>
        <div className="facet-header__actions">
          <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'import', source: 'desktop_picker', requestId: crypto.randomUUID(), target: 'library' })}>{t('facet.import')}</button>
          <button type="button" className="facet-btn facet-btn--primary" data-testid="facet-create" onClick={() => dispatch({ type: 'navigate', intent: { type: 'open_create', entry: { kind: 'global' } } })}>{t('facet.create')}</button>
          <button type="button" className="facet-btn facet-btn--ghost" onClick={() => dispatch({ type: 'navigate', intent: { type: 'close' } })}>{t('facet.close')}</button>
        </div>
      </header>
      <div className="facet-library__body">
        <nav className="facet-rail" aria-label={t('facet.rail_title')}>
          <div className="facet-rail__eyebrow">{t('facet.rail_eyebrow')}</div>
          <h2 className="facet-rail__title">{t('facet.rail_title')}</h2>
          <p className="facet-muted">{t('facet.rail_detail')}</p>
          <div className="facet-rail__count" data-testid="facet-count">{count}</div>
          <form
            className="facet-recall"
            onSubmit={(e) => {
              e.preventDefault();
              if (query.trim()) dispatch({ type: 'recall', query: query.trim() });
            }}
          >
            <input className="facet-input" disabled={!healthy} value={query} placeholder={healthy ? t('facet.recall_placeholder') : cfpTitle} onChange={(e) => setQuery(e.target.value)} aria-label={t('facet.recall')} />
            <button type="submit" className="facet-btn" disabled={!healthy || !query.trim()}>{t('facet.recall')}</button>
          </form>
          <div className={`facet-status facet-status--${view.cfp}`}>
            <strong>{cfpTitle}</strong>
            <span>{cfpDetail}</span>
          </div>
          {view.recall && (
            <button type="button" className="facet-link" onClick={() => dispatch({ type: 'clear_recall' })}>{t('facet.return_to_browse')}</button>
          )}
          {view.recall?.stale && <div className="facet-warning">{t('facet.recall_stale')}</div>}
          {view.actionError && <div className="facet-warning">{t('facet.action_refused_library')}</div>}
          {state.kind === 'discovering' && (
            <div className="facet-status facet-status--busy" data-testid="facet-discovering">
              <strong>{t('facet.discovering_title')}</strong>
              <span>{t('facet.discovering_detail', { discovered: state.discovered, buffered: state.buffered })}</span>
            </div>
          )}
          {(state.kind === 'degraded' || view.importError) && (() => {
            const err = state.kind === 'degraded' ? state.error : { ...view.importError!, stage: view.importError!.stage };
            const permission = /PERMISSION|DENIED|FORBIDDEN/.test(err.code);
            return (
              <div className="facet-status facet-status--degraded" data-testid="facet-degraded">
                <strong>{t('facet.degraded_title')}</strong>
                <span>{permission ? t('facet.degraded_permission') : t('facet.degraded_unreadable')}</span>
                <code>{err.code}</code>
                <span className="facet-muted">{`${err.stage} · ${err.retryable ? t('facet.retryable') : t('facet.not_retryable')}`}</span>
                {err.retryable && <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'discover', refresh: true })}>{t('facet.retry_discovery')}</button>}
              </div>
            );
          })()}
        </nav>
        <main className="facet-mosaic" ref={scroller} onScroll={onScroll} onKeyDown={onKeyDown} data-testid="facet-mosaic" tabIndex={-1}>
          {view.recall && view.assets.length === 0 ? (
            <div className="facet-empty">
              <h3>{t('facet.no_recalled_title')}</h3>
              <p>{t('facet.no_recalled_detail', { query: view.recall.query })}</p>
              <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'clear_recall' })}>{t('facet.return_to_browse')}</button>
            </div>
          ) : state.kind === 'empty' ? (
            <div className="facet-empty">
              <div className="facet-empty__eyebrow">{t('facet.empty_eyebrow')}</div>
              <h3>{t('facet.empty_title')}</h3>
              <p>{t('facet.empty_detail')}</p>
              <button type="button" className="facet-btn facet-btn--primary" onClick={() => dispatch({ type: 'import', source: 'desktop_picker', requestId: crypto.randomUUID(), target: 'library' })}>{t('facet.import_media')}</button>
            </div>
          ) : (
            <div style={{ paddingTop: win.topSpacer, paddingBottom: win.bottomSpacer }} className="facet-mosaic__inner">
              {rows.slice(win.start, win.end).map((row) => {
                const visible = row.offsetTop < viewportTop + box.height && row.offsetTop + row.height > viewportTop;
                const last = row.firstIndex + row.assets.length;
                return (
                  <MosaicRowView
                    key={row.firstIndex}
                    row={row}
                    visible={visible}
                    selectedAssetId={row.assets.some((a) => a.assetId === view.selectedAssetId) ? view.selectedAssetId : null}
                    focusIndex={focusIndex >= row.firstIndex && focusIndex < last ? focusIndex : -1}
                    scheduler={scheduler}
                    onSelect={select}
                    onOpen={open}
                    onSize={learn}
                  />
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
