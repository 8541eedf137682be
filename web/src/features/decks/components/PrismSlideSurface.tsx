// The themed surface a slide's HTML is shown on. The HTML lives in the surface's
// shadow root, so a slide's own styles never reach the application, and its links
// never navigate the window. With `fitCanvas` the 1920 by 1080 canvas is centred and
// scaled to the surface (hidden until its scale is known).
import { useLayoutEffect, useRef, type CSSProperties } from 'react';
import { themeCssVariables } from '../render/themes';
import { CANVAS_H, CANVAS_W } from '../render/slide-html';
import { chartPixelRatio, mountCharts } from './charts';
import { patchHtml } from './patch-html';

export interface PrismSlideSurfaceProps {
  themeId: string;
  html: string;
  style?: CSSProperties;
  className?: string;
  fitCanvas?: boolean;
  // The surface sits inside an element that already carries this theme's variables
  // (a light table of one deck): it inherits them rather than setting them again.
  inheritTheme?: boolean;
  // Called with the shadow root after every render (automatic shrinking, slot clicks).
  afterRender?: (root: ShadowRoot) => void;
  onClick?: (target: Element, root: ShadowRoot) => void;
}

// Which surfaces are on or near the screen: one observer per scrolling view (a margin
// around the view counts, so slides just below it are ready when it scrolls). A surface
// on or near the screen carries the attribute `data-near` (a light table leaves the
// others undrawn).
const watched = new Map<Element, (visible: boolean) => void>();
const observers = new Map<Element | null, IntersectionObserver>();
const NEAR_MARGIN = 0.5;

// The scrolling view of each element looked at in this task: the surfaces mounted in one
// commit share their ancestors, which are read once.
let scrollerOf: Map<Element, Element | null> | null = null;

function scrollingAncestor(el: Element): Element | null {
  if (!scrollerOf) {
    scrollerOf = new Map();
    queueMicrotask(() => (scrollerOf = null));
  }
  const seen: Element[] = [];
  let found: Element | null = null;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const known = scrollerOf.get(p);
    if (known !== undefined) {
      found = known;
      break;
    }
    seen.push(p);
    const o = getComputedStyle(p).overflowY;
    if (o === 'auto' || o === 'scroll') {
      found = p;
      break;
    }
  }
  for (const p of seen) scrollerOf.set(p, found);
  return found;
}

// Whether the element is on or near its scrolling view now, as the observer would say it
// (read when layout is fresh: the first time a surface has a size).
function nearView(el: Element, root: Element | null): boolean {
  const r = el.getBoundingClientRect();
  const v = root ? root.getBoundingClientRect() : { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth };
  const m = (v.bottom - v.top) * NEAR_MARGIN;
  return r.bottom >= v.top - m && r.top <= v.bottom + m && r.right >= v.left && r.left <= v.right;
}

function watchVisibility(el: Element, onChange: (visible: boolean) => void): { stop: () => void; root: Element | null } {
  const root = scrollingAncestor(el);
  let observer = observers.get(root);
  if (!observer) {
    observer = new IntersectionObserver((entries) => {
      for (const e of entries) watched.get(e.target)?.(e.isIntersecting);
    }, { root, rootMargin: `${NEAR_MARGIN * 100}% 0px` });
    observers.set(root, observer);
  }
  watched.set(el, onChange);
  observer.observe(el);
  return {
    root,
    stop: () => {
      observer.unobserve(el);
      watched.delete(el);
    },
  };
}

// The sizes of the fitted surfaces, from one observer: it reports after layout, so a
// table of surfaces is measured in one pass. Every surface's place is read first, while
// that layout is fresh, and only then are the scales set; the surfaces new on the screen
// are then shown together.
interface SizeWatch {
  // The scrolling view the surface is in.
  root(): Element | null;
  // Sets the scale for a new size; returns how to show the surface if it is waiting to
  // be shown (it is, when it is near the screen).
  onSize(w: number, h: number): null | (() => void);
}
const sizeWatches = new Map<Element, SizeWatch>();
let sizeObserver: ResizeObserver | null = null;

function watchSize(el: Element, watch: SizeWatch): () => void {
  sizeObserver ??= new ResizeObserver((entries) => {
    const near = entries.map((e) => {
      const w = sizeWatches.get(e.target);
      return !!w && nearView(e.target, w.root());
    });
    const show: Array<() => void> = [];
    entries.forEach((e, i) => {
      const asks = sizeWatches.get(e.target)?.onSize(e.contentRect.width, e.contentRect.height);
      if (asks && near[i]) show.push(asks);
    });
    for (const s of show) s();
  });
  sizeWatches.set(el, watch);
  sizeObserver.observe(el);
  return () => {
    sizeObserver?.unobserve(el);
    sizeWatches.delete(el);
  };
}

const BASE_CSS = `:host{display:block}
.prism-fit{position:absolute;left:50%;top:50%;width:${CANVAS_W}px;height:${CANVAS_H}px;transform-origin:50% 50%;contain:strict}
.prism-fill{width:100%;height:100%}
img{max-width:100%}
a{color:inherit}`;

// One style sheet shared by every surface's shadow root.
let sheet: CSSStyleSheet | null = null;
function baseSheet(): CSSStyleSheet {
  if (!sheet) {
    sheet = new CSSStyleSheet();
    sheet.replaceSync(BASE_CSS);
  }
  return sheet;
}

export function PrismSlideSurface({ themeId, html, style, className, fitCanvas = false, inheritTheme = false, afterRender, onClick }: PrismSlideSurfaceProps) {
  const host = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const callbacks = useRef({ afterRender, onClick });
  callbacks.current = { afterRender, onClick };

  // The shadow root with its style, once; clicks on links stay inside.
  useLayoutEffect(() => {
    const el = host.current!;
    const root = el.shadowRoot ?? el.attachShadow({ mode: 'open' });
    root.innerHTML = '<div class="prism-box"></div>';
    root.adoptedStyleSheets = [baseSheet()];
    box.current = root.querySelector('.prism-box');
    const click = (e: Event) => {
      const target = e.target instanceof Element ? e.target : null;
      if (target?.closest('a')) e.preventDefault();
      if (target) callbacks.current.onClick?.(target, root);
    };
    root.addEventListener('click', click);
    return () => root.removeEventListener('click', click);
  }, []);

  // The slide itself. What needs layout (the caller's work after a render, the charts)
  // runs once the surface is near the screen: a light table of a hundred slides lays out
  // only what can be seen. Charts are destroyed before the next render and with the surface.
  // `scale` is the canvas's shown scale (1 until known), `chartScale` the one its charts were drawn for.
  const work = useRef({ visible: false, pending: false, scale: 1, chartScale: 0, unmountCharts: () => undefined as void });
  const drawCharts = () => {
    const w = work.current;
    w.unmountCharts();
    w.chartScale = w.scale;
    w.unmountCharts = mountCharts(box.current!, w.scale);
  };
  const runWork = () => {
    const w = work.current;
    if (!w.visible || !w.pending || !box.current) return;
    w.pending = false;
    callbacks.current.afterRender?.(host.current!.shadowRoot!);
    drawCharts();
  };
  useLayoutEffect(() => {
    const b = box.current!;
    b.className = fitCanvas ? 'prism-box prism-fit' : 'prism-box prism-fill';
    patchHtml(b, html);
    work.current.pending = true;
    runWork();
    return () => {
      work.current.unmountCharts();
      work.current.unmountCharts = () => undefined;
      work.current.chartScale = 0;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- runWork reads refs only
  }, [html, fitCanvas]);
  const setVisible = (visible: boolean) => {
    work.current.visible = visible;
    host.current?.toggleAttribute('data-near', visible);
    runWork();
  };
  const scroller = useRef<Element | null>(null);
  useLayoutEffect(() => {
    const { stop, root } = watchVisibility(host.current!, setVisible);
    scroller.current = root;
    return stop;
    // eslint-disable-next-line react-hooks/exhaustive-deps -- setVisible reads refs only
  }, []);

  // The scale of the canvas: when the surface first has a size, and on every resize.
  useLayoutEffect(() => {
    const el = host.current!;
    const b = box.current!;
    if (!fitCanvas) {
      b.style.transform = '';
      b.style.visibility = '';
      b.style.opacity = '';
      work.current.scale = 1;
      return;
    }
    // Unseen until scaled. Opacity, not visibility: showing it then restyles the box
    // alone, not every element of the slide (visibility is inherited).
    b.style.opacity = '0';
    let frames = 0;
    let raf = 0;
    const apply = (w: number, h: number) => {
      if (w === 0 || h === 0) return false;
      const scale = Math.min(w / CANVAS_W, h / CANVAS_H);
      b.style.transform = `translate(-50%, -50%) scale(${scale})`;
      b.style.opacity = '';
      b.style.visibility = 'visible';
      const wk = work.current;
      wk.scale = scale;
      // Charts drawn for a smaller view are drawn again at the new size.
      if (wk.chartScale > 0 && chartPixelRatio(scale) > chartPixelRatio(wk.chartScale)) drawCharts();
      return true;
    };
    const retry = () => {
      if (!apply(el.clientWidth, el.clientHeight) && frames++ < 30) raf = requestAnimationFrame(retry);
    };
    const stop = watchSize(el, {
      root: () => scroller.current,
      onSize: (w, h) => {
        if (!apply(w, h)) {
          frames = 0;
          cancelAnimationFrame(raf);
          raf = requestAnimationFrame(retry);
          return null;
        }
        // The first size comes before the visibility observer's first answer and before
        // the first paint: a surface on the screen is drawn whole (shrunk, with its
        // charts) in that paint.
        const wk = work.current;
        return !wk.visible && wk.pending ? () => setVisible(true) : null;
      },
    });
    return () => {
      cancelAnimationFrame(raf);
      stop();
    };
  }, [fitCanvas]);

  const vars = inheritTheme ? undefined : (themeCssVariables(themeId) as CSSProperties);
  const fit: CSSProperties = fitCanvas ? { position: 'relative', overflow: 'hidden', background: '#000' } : {};
  return <div ref={host} className={className} data-prism-surface={themeId} style={{ ...vars, ...fit, ...style }} />;
}
