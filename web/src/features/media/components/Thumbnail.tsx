// One library tile's picture: admitted by its place near the viewport, fetched
// through the library scheduler, shown only once decoded off-screen.
import { memo, useEffect, useRef, useState } from 'react';
import type { AssetView } from '../bridge';
import { useT } from '../../../platform/i18n';
import { LOADING_TILE, tileBucket, type FacetLibraryThumbnailScheduler, type ThumbnailPriority, type TileState } from '../thumbnails';

const LOCATION_TEXT: Record<string, string> = {
  missing: 'facet.location_missing',
  offline: 'facet.location_offline',
  permission_denied: 'facet.location_permission',
};

export const FacetThumbnail = memo(function FacetThumbnail(props: {
  asset: AssetView;
  scheduler: FacetLibraryThumbnailScheduler | null;
  width: number;
  height: number;
  priority: ThumbnailPriority | null;
  onSize?: (assetId: string, w: number, h: number) => void;
}) {
  const { asset, scheduler, width, height, priority, onSize } = props;
  const t = useT();
  const [state, setState] = useState<TileState>(LOADING_TILE);
  const handle = useRef<ReturnType<FacetLibraryThumbnailScheduler['subscribe']> | null>(null);
  const bucket = tileBucket(width, height, window.devicePixelRatio || 1);
  const available = asset.location === 'available';
  const hasPort = asset.thumbnailPort !== null;

  useEffect(() => {
    if (!scheduler || !hasPort || !available || bucket === null || priority === null) return;
    const h = scheduler.subscribe({ assetId: asset.assetId, targetPhysicalPixels: bucket, priority }, setState);
    handle.current = h;
    return () => {
      handle.current = null;
      h.release();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scheduler, hasPort, asset.assetId, bucket, available, priority === null]);

  useEffect(() => {
    if (priority) handle.current?.update(priority);
  }, [priority]);

  if (!available) return <div className="facet-tile__notice">{t(LOCATION_TEXT[asset.location] ?? 'facet.source_unavailable')}</div>;
  if (!scheduler || !hasPort) return <div className="facet-tile__notice">{t('facet.source_unavailable')}</div>;
  if (state.state === 'failed') {
    if (asset.mediaType === 'video' && state.code === 'FACET_MEDIA_WINDOWS_VIDEO_THUMBNAIL_UNSUPPORTED') {
      return <div className="facet-tile__notice facet-tile__notice--video">{t('facet.video_windows')}</div>;
    }
    const text = state.code === 'FACET_MEDIA_PROTOCOL_LOAD_FAILED' ? t('facet.thumb_load_failed') : state.code === 'FACET_MEDIA_BROWSER_DECODE_FAILED' ? t('facet.thumb_decode_failed') : t('facet.thumb_request_failed');
    return (
      <div className="facet-tile__notice facet-tile__notice--failed">
        <span>{text}</span>
        <code>{state.code}</code>
        <button type="button" className="facet-link" onClick={(e) => { e.stopPropagation(); handle.current?.retry(); }}>{t('facet.retry_thumbnail')}</button>
      </div>
    );
  }
  if (state.state === 'loading') return <div className="facet-tile__loading" aria-label={t('facet.loading_thumbnail')} />;
  return (
    <img
      className="facet-tile__img"
      src={state.sourceUrl}
      alt={asset.title}
      draggable={false}
      decoding="async"
      onLoad={(e) => {
        const img = e.currentTarget;
        handle.current?.settle();
        if (img.naturalWidth && img.naturalHeight && (!asset.width || !asset.height)) onSize?.(asset.assetId, state.sourcePixelWidth ?? img.naturalWidth, state.sourcePixelHeight ?? img.naturalHeight);
      }}
      onError={() => handle.current?.protocolFailure()}
    />
  );
});
