// A small picture of an image, video or PDF of the Vault, made once the element
// comes within 200 px of the visible part of its scroller; the type icon while
// it is made and when it fails.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { madeThumbnail, requestThumbnail, thumbnailPixels, type ThumbnailKind } from '../../../platform/media';
import { Icon } from '../../../ui';

const TYPE_ICONS: Record<ThumbnailKind, string> = { image: 'facet', video: 'video', pdf: 'file' };

function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if (overflowY === 'auto' || overflowY === 'scroll') return p;
  }
  return null;
}

export interface MediaThumbnailProps {
  path: string;
  kind: ThumbnailKind;
  size: number; // CSS pixels of the picture made (and of the box, unless it fills its parent)
  fill?: boolean;
  fit?: 'cover' | 'contain';
  radius?: number;
}

export function MediaThumbnail({ path, kind, size, fill = false, fit = 'cover', radius = 6 }: MediaThumbnailProps) {
  const ref = useRef<HTMLSpanElement>(null);
  const px = thumbnailPixels(size, window.devicePixelRatio);
  const [url, setUrl] = useState<string | null>(() => madeThumbnail(path, px));
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const el = ref.current;
    const ready = madeThumbnail(path, px);
    setUrl(ready);
    setFailed(false);
    if (!el || ready) return;
    let live = true;
    let release: (() => void) | null = null;
    const observer = new IntersectionObserver((entries) => {
      if (release || !entries.some((e) => e.isIntersecting)) return;
      observer.disconnect();
      const req = requestThumbnail(path, kind, px);
      release = req.release;
      req.promise.then(
        (u) => { if (live) setUrl(u); },
        (e: unknown) => {
          if (!live) return;
          console.warn('[Search] thumbnail failed:', path, errorText(e));
          setFailed(true);
        },
      );
    }, { root: scrollParent(el), rootMargin: '200px' });
    observer.observe(el);
    return () => {
      live = false;
      observer.disconnect();
      release?.();
    };
  }, [path, kind, px]);
  const box = fill ? undefined : { width: size, height: size };
  return (
    <span ref={ref} className={`thumb${fill ? ' thumb--fill' : ''}`} style={{ ...box, borderRadius: radius }}
      data-thumb={url ? 'ready' : failed ? 'failed' : 'loading'}>
      {url ? <img src={url} alt="" draggable={false} style={{ objectFit: fit }} />
        : <Icon name={TYPE_ICONS[kind]} size={Math.max(14, Math.min(28, Math.round(size * 0.45)))} />}
    </span>
  );
}
