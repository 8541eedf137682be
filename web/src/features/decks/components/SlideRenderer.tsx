// A slide as the stage, thumbnails and present mode show it: the deck's render
// settings from the Vized store, images through the image cache (drawn again when
// they arrive), text shrunk to fit its slots, and a click on an empty slot handed
// to the script editor ("prism:slot-click").
import { memo, useEffect, useMemo, useState, type CSSProperties } from 'react';
import type { Slide } from '../format/deck';
import { resolveImageSync, resolveImageUrl } from '../folder/images';
import { renderSlideHtml, type RenderOptions } from '../render/slide-html';
import { useVized, type DeckRenderSettings } from '../state';
import { PrismSlideSurface } from './PrismSlideSurface';

// Slides drawn lately, by what they are drawn from: a deck opened again, or a slide
// shown in a second view, is not drawn twice.
const drawn = new Map<string, string>();
const DRAWN_LIMIT = 600;
// A slide object is never changed once made (an edit makes a new one): its text is
// written once.
const slideKeys = new WeakMap<Slide, string>();
function slideKey(slide: Slide): string {
  let key = slideKeys.get(slide);
  if (key === undefined) {
    key = JSON.stringify(slide);
    slideKeys.set(slide, key);
  }
  return key;
}
function cachedSlideHtml(slide: Slide, themeId: string, options: RenderOptions, optionsKey: string): string {
  const key = `${themeId}\u0000${optionsKey}\u0000${slideKey(slide)}`;
  let html = drawn.get(key);
  if (html === undefined) {
    html = renderSlideHtml(slide, themeId, options);
    if (drawn.size >= DRAWN_LIMIT) drawn.delete(drawn.keys().next().value!);
  } else {
    drawn.delete(key);
  }
  drawn.set(key, html);
  return html;
}

const SHRINK_STEPS = [0.92, 0.84, 0.76, 0.68, 0.6];

// Text taller than its slot gets smaller font sizes in turn until it fits (0.6 at least).
// All sizes are reset first and read in one layout; only text that overflows is tried
// at the smaller sizes.
export function autoShrink(...roots: ParentNode[]): void {
  const slots: Array<{ child: HTMLElement; h: number }> = [];
  for (const root of roots) {
    for (const el of Array.from(root.querySelectorAll<HTMLElement>('[data-autoshrink]'))) {
      const h = Number(el.getAttribute('data-slot-h'));
      const child = el.firstElementChild as HTMLElement | null;
      if (!(h > 0) || !child) continue;
      child.style.fontSize = '';
      slots.push({ child, h });
    }
  }
  const over = slots.filter((s) => s.child.offsetHeight > s.h).map((s) => ({ ...s, base: parseFloat(getComputedStyle(s.child).fontSize) }));
  for (const { child, h, base } of over) {
    if (!Number.isFinite(base)) continue;
    for (const f of SHRINK_STEPS) {
      child.style.fontSize = `${base * f}px`;
      if (child.offsetHeight <= h) break;
    }
  }
}

// Surfaces drawn in one commit are shrunk together, right after it; when web fonts
// arrive (their metrics differ from the fallback's), the shown surfaces are shrunk again.
const shrinkQueue = new Set<ShadowRoot>();
const shrunk = new Set<ShadowRoot>();
document.fonts?.addEventListener('loadingdone', () => {
  for (const r of shrunk) if (!r.host.isConnected) shrunk.delete(r);
  autoShrink(...shrunk);
});
function scheduleShrink(root: ShadowRoot): void {
  shrunk.add(root);
  if (shrinkQueue.size === 0) {
    queueMicrotask(() => {
      const roots = [...shrinkQueue].filter((r) => r.host.isConnected);
      shrinkQueue.clear();
      autoShrink(...roots);
    });
  }
  shrinkQueue.add(root);
}

function slotClick(slideIndex: number) {
  return (target: Element) => {
    const slot = target.closest('[data-slot-idx]');
    if (!slot) return;
    window.dispatchEvent(new CustomEvent('prism:slot-click', { detail: { slideIndex, textSlotIndex: Number(slot.getAttribute('data-slot-idx')) } }));
  };
}

// The image addresses of a slide: cached ones now, the others once read.
function useSlideImages(slide: Slide, logoPath: string) {
  const paths = useMemo(() => [slide.image, slide.bgImage, logoPath, ...(slide.imageUrls ?? [])].filter((p): p is string => !!p), [slide.image, slide.bgImage, slide.imageUrls, logoPath]);
  const [, setArrived] = useState(0);
  useEffect(() => {
    let live = true;
    const missing = paths.filter((p) => resolveImageSync(p) === undefined && p.trim() !== 'none');
    if (missing.length === 0) return;
    void Promise.all(missing.map((p) => resolveImageUrl(p))).then(() => live && setArrived((n) => n + 1));
    return () => {
      live = false;
    };
  }, [paths]);
  const get = (p?: string) => (p ? (resolveImageSync(p) ?? '') : '');
  return { image: get(slide.image), bgImage: get(slide.bgImage), logo: get(logoPath), images: (slide.imageUrls ?? []).map(get) };
}

export interface SlideRendererProps {
  slide: Slide;
  themeId: string;
  mode?: 'editor' | 'present';
  style?: CSSProperties;
  className?: string;
  // An enclosing element carries the theme's variables (see PrismSlideSurface).
  inheritTheme?: boolean;
}

// What a slide is drawn with from the open deck: its render settings, its number of
// slides, and the count of image loads (a slide is drawn again when images arrive).
export interface DeckLook {
  settings: DeckRenderSettings;
  slideCount: number;
  imageEpoch: number;
}

export function useDeckLook(): DeckLook {
  const settings = useVized((s) => s.render);
  const slideCount = useVized((s) => s.presentation?.slides.length ?? 0);
  const imageEpoch = useVized((s) => s.imageEpoch);
  return useMemo(() => ({ settings, slideCount, imageEpoch }), [settings, slideCount, imageEpoch]);
}

export const SlideRenderer = memo(function SlideRenderer(props: SlideRendererProps) {
  return <SlideView {...props} look={useDeckLook()} />;
});

// A slide drawn with the deck's look given by the caller (a view of many slides reads
// the store once for all of them).
export const SlideView = memo(function SlideView({ slide, themeId, mode = 'editor', style, className, inheritTheme, look }: SlideRendererProps & { look: DeckLook }) {
  const { settings: r, slideCount } = look;
  const { titleFont, bodyFont, fontScale, logoPath, logoSize } = r;
  const img = useSlideImages(slide, logoPath);
  const present = mode === 'present';
  const options: RenderOptions = {
    mode: present ? 'responsive' : 'fixed',
    imageUrl: img.image,
    imageUrls: img.images,
    bgImageUrl: img.bgImage,
    titleFont,
    bodyFont,
    fontScale,
    header_leading: r.header_leading,
    header_middle: r.header_middle,
    header_trailing: r.header_trailing,
    footer_leading: r.footer_leading,
    footer_middle: r.footer_middle,
    footer_trailing: r.footer_trailing,
    slideIndex: slide.index,
    slideCount,
    logoUrl: img.logo,
    logoSize,
  };
  const key = JSON.stringify(options);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the options are keyed by their text
  const html = useMemo(() => cachedSlideHtml(slide, themeId, options, key), [slide, themeId, key]);
  const fit = !present || slide.renderPath === 'generative';
  return (
    <PrismSlideSurface
      themeId={themeId}
      html={html}
      fitCanvas={fit}
      inheritTheme={inheritTheme}
      style={style}
      className={className}
      afterRender={present ? undefined : scheduleShrink}
      onClick={slotClick(slide.index)}
    />
  );
});
