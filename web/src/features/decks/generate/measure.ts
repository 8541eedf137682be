// The overflow of a generated design, measured on the cleaned slide surface: the
// HTML (cleaned as cloud HTML) in an off-screen shadow root of the canvas size with
// the theme's CSS variables.
import { sanitizeSlideHtml } from '../../../platform/render/slide';
import { tokenCssVariables, type ThemeTokenSet } from '../render/themes';
import type { Overflow } from './gates';

export function measureOverflow(html: string, tokens: ThemeTokenSet, width = 1920, height = 1080): Overflow | null {
  const host = document.createElement('div');
  host.style.cssText = `position:fixed;left:-100000px;top:0;width:${width}px;height:${height}px;overflow:hidden;visibility:hidden;contain:strict`;
  for (const [k, v] of Object.entries(tokenCssVariables(tokens))) host.style.setProperty(k, v);
  document.body.append(host);
  try {
    const root = host.attachShadow({ mode: 'open' });
    const box = document.createElement('div');
    box.style.cssText = `width:${width}px;height:${height}px;position:relative;overflow:hidden`;
    box.innerHTML = sanitizeSlideHtml(html, 'cloud');
    root.append(box);
    for (const el of Array.from(box.querySelectorAll<HTMLElement>('[data-autoshrink]'))) {
      const h = Number(el.getAttribute('data-slot-h'));
      const child = el.firstElementChild as HTMLElement | null;
      if (h > 0 && child && child.offsetHeight > h) return { element: '[data-autoshrink]', scroll: child.offsetHeight, box: h };
    }
    let worst: { el: HTMLElement; excess: number; scroll: number; box: number } | null = null;
    for (const el of Array.from(box.querySelectorAll<HTMLElement>('*'))) {
      const cs = getComputedStyle(el);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const v = el.scrollHeight - el.clientHeight;
      const hz = el.scrollWidth - el.clientWidth;
      const excess = Math.max(v, hz);
      if (excess <= 2) continue;
      if (!worst || excess > worst.excess) worst = { el, excess, scroll: v >= hz ? el.scrollHeight : el.scrollWidth, box: v >= hz ? el.clientHeight : el.clientWidth };
    }
    if (worst) {
      const slot = worst.el.getAttribute('data-prism-slot');
      const cls = worst.el.classList[0];
      const tag = worst.el.tagName.toLowerCase();
      return { element: slot ? `[data-prism-slot="${slot}"]` : cls ? `${tag}.${cls}` : tag, scroll: worst.scroll, box: worst.box };
    }
    if (box.scrollHeight > height) return { element: 'slide', scroll: box.scrollHeight, box: height };
    return null;
  } finally {
    host.remove();
  }
}
