// A small picture of an image, video or PDF hit, made once the tile comes within
// 200 px of view; the type icon while it is made and when it fails.
import { useEffect, useRef, useState } from 'react';
import { madeThumbnail, requestThumbnail, thumbnailKind, thumbnailPixels } from '../../../platform/media';
import { Icon } from '../../../ui';

export const isThumbnailable = (path: string) => thumbnailKind(path) !== null;

export function HitThumbnail({ path, size }: { path: string; size: number }) {
  const kind = thumbnailKind(path);
  const ref = useRef<HTMLSpanElement>(null);
  const px = thumbnailPixels(size, window.devicePixelRatio);
  const [url, setUrl] = useState<string | null>(() => madeThumbnail(path, px));
  useEffect(() => {
    const el = ref.current;
    if (!el || !kind || madeThumbnail(path, px)) return;
    let live = true;
    let release: (() => void) | null = null;
    const observer = new IntersectionObserver((entries) => {
      if (release || !entries.some((e) => e.isIntersecting)) return;
      observer.disconnect();
      const req = requestThumbnail(path, kind, px);
      release = req.release;
      req.promise.then((u) => live && setUrl(u), () => undefined);
    }, { rootMargin: '200px' });
    observer.observe(el);
    return () => {
      live = false;
      observer.disconnect();
      release?.();
    };
  }, [path, kind, px]);
  return (
    <span ref={ref} className="kd-thumb" data-thumb={url ? 'ready' : 'loading'}>
      {url ? <img src={url} alt="" draggable={false} /> : <Icon name={kind === 'video' ? 'video' : kind === 'pdf' ? 'file' : 'facet'} size={24} />}
    </span>
  );
}
