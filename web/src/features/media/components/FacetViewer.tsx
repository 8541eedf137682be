// The viewer: an image through a lease sized to the stage (fit, 1:1 or zoomed), or
// a video through its own lease with play, seek and time; quick or full with an inspector.
import { useEffect, useRef, useState } from 'react';
import type { AssetView, Command, ViewerView } from '../bridge';
import { MediaError, VIDEO_ERROR_CODES, viewerBucket } from '../thumbnails';
import { AssetFacts } from './FacetLibrary';
import { formatTime, isTypingTarget, shortId } from './format';
import { useT } from '../../../platform/i18n';

const ACTUAL_SIZE_LIMIT = 4096;
// Title and detail keys of each state the viewer cannot show.
const UNAVAILABLE: Record<string, [string, string]> = {
  missing: ['facet.unavailable_missing_title', 'facet.unavailable_missing_detail'],
  offline: ['facet.unavailable_offline_title', 'facet.unavailable_offline_detail'],
  permission_denied: ['facet.unavailable_permission_title', 'facet.location_permission'],
  unsupported: ['facet.unavailable_unsupported_title', 'facet.unavailable_unsupported_detail'],
  corrupt: ['facet.unavailable_unsupported_title', 'facet.unavailable_corrupt_detail'],
};

type Mode = 'fit' | 'actual_size' | 'zoomed';

function ViewerImage({ asset, mode, zoom, onFitZoom }: { asset: AssetView; mode: Mode; zoom: number; onFitZoom: (z: number) => void }) {
  const t = useT();
  const stage = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const [bucket, setBucket] = useState<number | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [natural, setNatural] = useState<{ w: number; h: number } | null>(null);

  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setSize({ w: el.clientWidth, h: el.clientHeight }));
    ro.observe(el);
    setSize({ w: el.clientWidth, h: el.clientHeight });
    return () => ro.disconnect();
  }, []);

  // The bucket settles for 120 ms before a request starts.
  useEffect(() => {
    if (!size.w || !size.h) return;
    const b = viewerBucket({ mode, zoom, stageWidth: size.w, stageHeight: size.h, dpr: window.devicePixelRatio || 1, sourceWidth: asset.width, sourceHeight: asset.height });
    const t = setTimeout(() => setBucket(b), 120);
    return () => clearTimeout(t);
  }, [size.w, size.h, mode, zoom, asset.width, asset.height]);

  useEffect(() => {
    if (!bucket || !asset.thumbnailPort) return;
    const tail = asset.assetId.replace(/[^A-Za-z0-9]/g, '').slice(-20);
    const r = asset.thumbnailPort.acquire({ assetId: asset.assetId, targetPhysicalPixels: bucket, priority: 'inspector', requestToken: `facet-viewer-image-${tail}-${bucket}` });
    let lease: string | null = null;
    let live = true;
    r.promise.then(
      (l) => {
        if (!live) return r.release(l.leaseId);
        lease = l.leaseId;
        setUrl(l.sourceUrl);
        setError(null);
      },
      (e: unknown) => live && setError(e instanceof MediaError ? e.code : 'FACET_MEDIA_REQUEST_FAILED'),
    );
    return () => {
      live = false;
      r.cancel();
      if (lease) r.release(lease);
    };
  }, [bucket, asset.assetId, asset.thumbnailPort]);

  const w = natural?.w ?? asset.width ?? 0;
  const h = natural?.h ?? asset.height ?? 0;
  const fit = w && h && size.w && size.h ? Math.min(size.w / w, size.h / h, 1) : 1;
  useEffect(() => onFitZoom(fit), [fit, onFitZoom]);
  const scale = mode === 'fit' ? fit : mode === 'actual_size' ? 1 / (window.devicePixelRatio || 1) : zoom;
  return (
    <div className={`facet-stage facet-stage--${mode}`} ref={stage} data-testid="facet-stage">
      {error ? (
        <div className="facet-unavailable">
          <strong>{t('facet.unavailable_unsupported_title')}</strong>
          <span>{t('facet.unavailable_corrupt_detail')}</span>
          <code>{error}</code>
        </div>
      ) : url ? (
        <img
          className="facet-stage__img"
          src={url}
          alt={asset.title}
          data-testid="facet-viewer-image"
          style={mode === 'fit' ? { maxWidth: '100%', maxHeight: '100%' } : { width: w * scale || undefined, height: h * scale || undefined }}
          onLoad={(e) => setNatural({ w: asset.width ?? e.currentTarget.naturalWidth, h: asset.height ?? e.currentTarget.naturalHeight })}
          onError={() => {
            setUrl(null);
            setError('FACET_MEDIA_PROTOCOL_LOAD_FAILED');
          }}
        />
      ) : (
        <div className="facet-tile__loading facet-stage__loading" aria-label={t('facet.loading_image')} />
      )}
    </div>
  );
}

function ViewerVideo({ asset, playToggle }: { asset: AssetView; playToggle: number }) {
  const t = useT();
  const video = useRef<HTMLVideoElement>(null);
  const [src, setSrc] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [seek, setSeek] = useState<number | null>(null);
  const release = useRef<(() => void) | null>(null);

  useEffect(() => {
    if (!asset.viewerVideoPort) return;
    const r = asset.viewerVideoPort.acquire({ assetId: asset.assetId, componentRequestToken: `viewer-${asset.assetId.slice(-8)}` });
    let live = true;
    r.promise.then(
      (l) => {
        if (!live) return r.release(l.leaseId);
        release.current = () => r.release(l.leaseId);
        setSrc(`${l.sourceUrl}#t=0.001`);
      },
      (e: unknown) => live && setError(e instanceof MediaError ? e.code : 'FACET_MEDIA_REQUEST_FAILED'),
    );
    return () => {
      live = false;
      r.cancel();
      release.current?.();
      release.current = null;
    };
  }, [asset.assetId, asset.viewerVideoPort]);

  useEffect(() => {
    const v = video.current;
    if (!playToggle || !v) return;
    if (v.paused) void v.play().catch(() => undefined);
    else v.pause();
  }, [playToggle]);

  if (error) {
    return (
      <div className="facet-unavailable">
        <strong>{t('facet.unavailable_unsupported_title')}</strong>
        <span>{t('facet.unavailable_corrupt_detail')}</span>
        <code>{error}</code>
      </div>
    );
  }
  const commitSeek = (t: number) => {
    const v = video.current;
    if (v) v.currentTime = Math.min(Math.max(0, t), duration || 0);
    setSeek(null);
  };
  return (
    <div className="facet-stage facet-stage--video">
      {src ? (
        <video
          ref={video}
          className="facet-stage__video"
          src={src}
          data-testid="facet-viewer-video"
          preload="auto"
          playsInline
          onLoadedMetadata={(e) => {
            const v = e.currentTarget;
            setDuration(Number.isFinite(v.duration) ? v.duration : 0);
            if (v.currentTime < 0.001) v.currentTime = 0.001;
          }}
          onTimeUpdate={(e) => setTime(e.currentTarget.currentTime)}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onError={(e) => {
            const code = e.currentTarget.error?.code ?? 0;
            release.current?.();
            release.current = null;
            setError(VIDEO_ERROR_CODES[code] ?? 'FACET_MEDIA_VIDEO_LOAD_FAILED');
          }}
        />
      ) : (
        <div className="facet-tile__loading facet-stage__loading" aria-label={t('facet.loading_video')} />
      )}
      {src && duration > 0 && (
        <div className="facet-video-controls">
          <button type="button" className="facet-btn" data-testid="facet-play" onClick={() => (video.current?.paused ? void video.current.play().catch(() => undefined) : video.current?.pause())}>
            {playing ? t('facet.pause') : t('facet.play')}
          </button>
          <input
            type="range"
            className="facet-seek"
            data-testid="facet-seek"
            min={0}
            max={duration}
            step={0.01}
            value={seek ?? time}
            aria-label={t('facet.position')}
            onChange={(e) => setSeek(Number(e.target.value))}
            onPointerUp={(e) => commitSeek(Number((e.target as HTMLInputElement).value))}
            onKeyUp={(e) => commitSeek(Number((e.target as HTMLInputElement).value))}
          />
          <span className="facet-time">{`${formatTime(seek ?? time)} / ${formatTime(duration)}`}</span>
        </div>
      )}
    </div>
  );
}

export function FacetViewer({ view, dispatch }: { view: ViewerView; dispatch: (c: Command) => void }) {
  const t = useT();
  const [mode, setMode] = useState<Mode>('fit');
  const [zoom, setZoom] = useState(1);
  const [fitZoom, setFitZoom] = useState(1);
  const [inspectorOpen, setInspectorOpen] = useState(true);
  const [tab, setTab] = useState<'details' | 'memory' | 'lineage'>('details');
  const [playToggle, setPlayToggle] = useState(0);
  const a = view.asset;
  const isImage = a?.mediaType === 'image';
  const actualAllowed = !!a && isImage && a.width !== null && a.height !== null && a.width <= ACTUAL_SIZE_LIMIT && a.height <= ACTUAL_SIZE_LIMIT;
  const canReference = view.referenceAllowed;
  const full = view.presentation === 'full';

  const zoomBy = (d: number) => {
    const base = mode === 'zoomed' ? zoom : mode === 'fit' ? fitZoom : 1;
    setZoom(Math.min(8, Math.max(0.1, Math.round((base + d) * 100) / 100)));
    setMode('zoomed');
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTypingTarget(e.target)) return;
      if (e.key === 'f' || e.key === 'F') setMode('fit');
      else if (e.key === '0' && actualAllowed) setMode('actual_size');
      else if (e.key === '+' || e.key === '=') zoomBy(0.25);
      else if (e.key === '-') zoomBy(-0.25);
      else if (e.key === ' ' && a?.mediaType === 'video') {
        e.preventDefault();
        setPlayToggle((n) => n + 1);
      } else if (e.key === 'Escape') {
        if (full && inspectorOpen) setInspectorOpen(false);
        else dispatch({ type: 'navigate', intent: { type: 'back' } });
      } else return;
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const unavailable = view.state !== 'ready' && view.state !== 'loading' ? UNAVAILABLE[view.state] : null;
  return (
    <div className="facet-viewer" data-testid="facet-viewer">
      <header className="facet-header">
        <button type="button" className="facet-btn facet-btn--ghost" onClick={() => dispatch({ type: 'navigate', intent: { type: 'back' } })}>{t('facet.back')}</button>
        <div className="facet-viewer__title" title={a?.title}>{a?.title ?? t('facet.asset')}</div>
        <div className="facet-header__actions">
          {isImage && (
            <div className="facet-segmented" role="group" aria-label={t('facet.zoom')}>
              <button type="button" className={`facet-btn${mode === 'fit' ? ' facet-btn--on' : ''}`} onClick={() => setMode('fit')}>{t('facet.fit')}</button>
              <button type="button" className={`facet-btn${mode === 'actual_size' ? ' facet-btn--on' : ''}`} disabled={!actualAllowed} title={actualAllowed ? '1:1' : t('facet.actual_limit')} onClick={() => setMode('actual_size')}>1:1</button>
              <button type="button" className="facet-btn" onClick={() => zoomBy(-0.25)} aria-label={t('facet.zoom_out')}>−</button>
              <span className="facet-zoom">{`${Math.round((mode === 'zoomed' ? zoom : mode === 'fit' ? fitZoom : 1) * 100)}%`}</span>
              <button type="button" className="facet-btn" onClick={() => zoomBy(0.25)} aria-label={t('facet.zoom_in')}>+</button>
            </div>
          )}
          {view.preview === 'transient' && a && <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'navigate', intent: { type: 'pin_preview', assetId: a.assetId } })}>{t('facet.pin_preview')}</button>}
          {!full && a && (
            <button type="button" className="facet-btn facet-btn--primary" onClick={() => dispatch({ type: 'navigate', intent: { type: 'open_asset', assetId: a.assetId, presentation: 'full', back: { surface: 'viewer', anchor: null, assetId: a.assetId } } })}>{t('facet.full_viewer')}</button>
          )}
          {full && !inspectorOpen && <button type="button" className="facet-btn" onClick={() => setInspectorOpen(true)}>{t('facet.inspector')}</button>}
        </div>
      </header>
      {view.actionError && <div className="facet-warning facet-warning--bar">{t('facet.action_refused_viewer')}</div>}
      <div className="facet-viewer__body">
        {unavailable || !a ? (
          <div className="facet-unavailable">
            <strong>{t((unavailable ?? UNAVAILABLE.missing)[0])}</strong>
            <span>{t((unavailable ?? UNAVAILABLE.missing)[1])}</span>
          </div>
        ) : isImage ? (
          <ViewerImage asset={a} mode={mode} zoom={zoom} onFitZoom={setFitZoom} />
        ) : (
          <ViewerVideo asset={a} playToggle={playToggle} />
        )}
        {full && inspectorOpen && a && (
          <aside className="facet-inspector" aria-label={t('facet.inspector')}>
            <div className="facet-tabs" role="tablist">
              {(['details', 'memory', 'lineage'] as const).map((name) => (
                <button key={name} type="button" role="tab" aria-selected={tab === name} className={`facet-tab${tab === name ? ' facet-tab--on' : ''}`} onClick={() => setTab(name)}>
                  {t(`facet.tab_${name}`)}
                </button>
              ))}
            </div>
            {tab === 'details' && (
              <>
                <AssetFacts asset={a} />
                <div className="facet-inspector__actions">
                  <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'export', assetId: a.assetId })}>{t('facet.export')}</button>
                  <button type="button" className="facet-btn" disabled={view.locator !== 'available'} onClick={() => dispatch({ type: 'reveal' })}>{t('facet.reveal')}</button>
                </div>
              </>
            )}
            {tab === 'memory' && <p className="facet-muted">{t('facet.no_memory')}</p>}
            {tab === 'lineage' && (
              view.lineageRun ? (
                <button type="button" className="facet-link" onClick={() => dispatch({ type: 'navigate', intent: { type: 'open_result', runId: view.lineageRun!.runId } })}>
                  {t('facet.lineage_run', { id: shortId(view.lineageRun.runId), status: view.lineageRun.status })}
                </button>
              ) : (
                <p className="facet-muted">{t('facet.no_lineage')}</p>
              )
            )}
            {canReference && (
              <button type="button" className="facet-btn facet-btn--primary" data-testid="facet-create-with-reference" onClick={() => dispatch({ type: 'navigate', intent: { type: 'open_create_from_asset', assetId: a.assetId, anchor: null } })}>
                {t('facet.create_with_reference')}
              </button>
            )}
          </aside>
        )}
      </div>
    </div>
  );
}
