// The six quality gates a generated slide design passes before it is kept: theme
// tokens, the spacing grid, fit (measured overflow), contrast, the type scale and
// drift from the deck. Every gate reads the inline styles of the HTML.
import type { ThemeTokenSet } from '../render/themes';

import type { GateFix } from '../format/sidecar';

export type { GateFix };

export interface GateResult {
  gate: number;
  passed: boolean;
  fixes: GateFix[];
}

export interface SlideIntent {
  index: number;
  title: string;
  layout: string;
  key_points: string[];
  image_direction: null;
  image_count: number;
  data_source: string;
  render_path: string;
  density_budget?: string;
}

export interface Overflow {
  element: string;
  scroll: number;
  box: number;
}

export interface GateOptions {
  page?: number;
  deckHtml?: string[];
  slideWidth?: number;
  slideHeight?: number;
  measureOverflow?: (html: string, tokens: ThemeTokenSet, width: number, height: number) => Overflow | null;
}

export interface StyledElement {
  label: string;
  tag: string;
  decls: Map<string, string>;
}

// Each start tag with a style attribute: its label and declarations.
export function styledElements(html: string): StyledElement[] {
  const out: StyledElement[] = [];
  const tagRe = /<([a-zA-Z][\w-]*)(\s[^>]*?)?\/?>/g;
  let n = 0;
  for (const m of html.matchAll(tagRe)) {
    const attrs = m[2] ?? '';
    const style = /\sstyle\s*=\s*(?:"([^"]*)"|'([^']*)')/i.exec(attrs);
    if (!style) continue;
    const tag = m[1].toLowerCase();
    const id = /\sid\s*=\s*(?:"([^"]*)"|'([^']*)')/i.exec(attrs);
    const cls = /\sclass\s*=\s*(?:"([^"]*)"|'([^']*)')/i.exec(attrs);
    const firstClass = (cls?.[1] ?? cls?.[2] ?? '').trim().split(/\s+/)[0];
    const label = id && (id[1] ?? id[2]) ? `#${id[1] ?? id[2]}` : firstClass ? `${tag}.${firstClass}` : `${tag}[${n}]`;
    n++;
    const decls = new Map<string, string>();
    for (const part of (style[1] ?? style[2] ?? '').split(';')) {
      const at = part.indexOf(':');
      if (at < 0) continue;
      const prop = part.slice(0, at).trim().toLowerCase();
      const value = part.slice(at + 1).trim();
      if (prop && value) decls.set(prop, value);
    }
    out.push({ label, tag, decls });
  }
  return out;
}

const PX = /^(-?\d+(?:\.\d+)?)px$/;
const pxOf = (v: string): number | null => {
  const m = PX.exec(v.trim());
  return m ? Number(m[1]) : null;
};

export function normalizeHex(v: string): string | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(v.trim());
  if (!m) return null;
  const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  return `#${h.toUpperCase()}`;
}

const rgb = (hex: string): [number, number, number] => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];

export function luminance(hex: string): number {
  const [r, g, b] = rgb(hex).map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrastRatio(a: string, b: string): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

export function redmean(a: string, b: string): number {
  const [r1, g1, b1] = rgb(a);
  const [r2, g2, b2] = rgb(b);
  const rm = (r1 + r2) / 2;
  return Math.sqrt((2 + rm / 256) * (r1 - r2) ** 2 + 4 * (g1 - g2) ** 2 + (2 + (255 - rm) / 256) * (b1 - b2) ** 2);
}

const nearest = (v: number, candidates: number[]) => candidates.reduce((best, c) => (Math.abs(c - v) < Math.abs(best - v) ? c : best), candidates[0]);
const fmtPx = (n: number) => `${Number.isInteger(n) ? n : Number(n.toFixed(2))}px`;

function tokenColors(t: ThemeTokenSet): string[] {
  const c = t.colors;
  return [c.bg_primary, c.bg_surface, c.text_primary, c.text_secondary, c.accent, c.heading, c.text_alt, ...c.chart_palette].map((x) => normalizeHex(x)).filter((x): x is string => !!x);
}
// The token fonts, as values and as the theme variables that carry them.
const tokenFonts = (t: ThemeTokenSet) => [t.typography.font_heading.trim(), t.typography.font_body.trim(), 'var(--prism-font-heading)', 'var(--prism-font-body)', 'var(--prism-font-display)'];

const COLOR_PROPS = ['color', 'background', 'background-color', 'border-color', 'fill', 'stroke'];
const RADIUS_PROPS = ['border-radius', 'border-top-left-radius', 'border-top-right-radius', 'border-bottom-right-radius', 'border-bottom-left-radius'];
const SPACE_PROPS = /^(?:margin|padding)(?:-(?:top|right|bottom|left))?$|^(?:gap|row-gap|column-gap)$/;
const POS_PROPS = new Set(['top', 'right', 'bottom', 'left']);

function gate1(els: StyledElement[], t: ThemeTokenSet, page: number): GateFix[] {
  const fixes: GateFix[] = [];
  const colors = tokenColors(t);
  const fonts = tokenFonts(t);
  const radii = [t.radius.none, t.radius.sm, t.radius.md];
  const radiusPx = radii.map(pxOf).filter((x): x is number => x !== null);
  const spacing = [...t.spacing.scale.map((n) => `${n}px`), t.spacing.slide_padding];
  const spacingPx = t.spacing.scale;
  for (const el of els) {
    for (const [prop, value] of el.decls) {
      if (COLOR_PROPS.includes(prop)) {
        const hex = normalizeHex(value);
        if (hex && !colors.includes(hex)) {
          const best = colors.length ? colors.reduce((b, c) => (sqDist(c, hex) < sqDist(b, hex) ? c : b), colors[0]) : undefined;
          fixes.push({ gate: 1, page, element: el.label, issue: `${prop} uses non-token color ${value}`, fix: 'Use the nearest color from ThemeTokenSet.', severity: 'error', corrected: best });
        }
      } else if (prop === 'font-family') {
        if (!fonts.includes(value.trim())) fixes.push({ gate: 1, page, element: el.label, issue: `font-family uses non-token font ${value}`, fix: 'Use font_heading or font_body from ThemeTokenSet.', severity: 'error', corrected: t.typography.font_body });
      } else if (RADIUS_PROPS.includes(prop)) {
        if (!radii.includes(value)) {
          const px = pxOf(value);
          fixes.push({ gate: 1, page, element: el.label, issue: `${prop} uses non-token radius ${value}`, fix: 'Snap radius to the nearest ThemeTokenSet radius.', severity: 'error', corrected: px !== null && radiusPx.length ? fmtPx(nearest(px, radiusPx)) : t.radius.md });
        }
      } else if (SPACE_PROPS.test(prop)) {
        const px = pxOf(value);
        if (px !== null && !spacing.includes(`${Number(px)}px`) && !spacing.includes(value)) {
          fixes.push({ gate: 1, page, element: el.label, issue: `${prop} uses non-token spacing ${value}`, fix: 'Snap spacing to the nearest ThemeTokenSet spacing value.', severity: 'error', corrected: fmtPx(nearest(px, spacingPx)) });
        }
      }
    }
  }
  return fixes;
}

const sqDist = (a: string, b: string) => {
  const [r1, g1, b1] = rgb(a);
  const [r2, g2, b2] = rgb(b);
  return (r1 - r2) ** 2 + (g1 - g2) ** 2 + (b1 - b2) ** 2;
};

function gate2(els: StyledElement[], t: ThemeTokenSet, page: number): GateFix[] {
  const fixes: GateFix[] = [];
  const u = Math.max(1, Math.min(...t.spacing.scale));
  const tu = Math.max(1, u / 2);
  for (const el of els) {
    for (const [prop, value] of el.decls) {
      const px = pxOf(value);
      if (px === null) continue;
      if (SPACE_PROPS.test(prop) || POS_PROPS.has(prop)) {
        if (px % u !== 0) fixes.push({ gate: 2, page, element: el.label, issue: `${prop}=${value} is off the ${u}pt grid`, fix: 'Snap spacing to the nearest grid multiple.', severity: 'warn', corrected: fmtPx(Math.round(px / u) * u) });
      } else if (prop === 'font-size' || prop === 'line-height') {
        if (px % tu !== 0) fixes.push({ gate: 2, page, element: el.label, issue: `${prop}=${value} is off the ${tu}pt typography grid`, fix: 'Snap typography measurement to the nearest legal multiple.', severity: 'warn', corrected: fmtPx(Math.round(px / tu) * tu) });
      }
    }
  }
  return fixes;
}

function gate3(html: string, t: ThemeTokenSet, intent: SlideIntent, page: number, o: GateOptions): GateFix[] {
  const fixes: GateFix[] = [];
  if (intent.density_budget === 'high') fixes.push({ gate: 3, page, element: 'slide', issue: 'density_budget is high before render', fix: 'Reduce content density or downgrade font scale before adding layout complexity.', severity: 'warn' });
  const measure = o.measureOverflow;
  const over = measure ? measure(html, t, o.slideWidth ?? 1920, o.slideHeight ?? 1080) : null;
  if (over) {
    fixes.push({
      gate: 3,
      page,
      element: over.element,
      issue: `content is clipped: ${over.scroll}px of content in a ${over.box}px box (${over.scroll - over.box}px is cut off and invisible to the reader)`,
      fix: 'Reduce content, lower font scale one step, or split semantic blocks without adding a new layout. Do not hide the overflow (no overflow:hidden, clipping or scrolling): the text must fit.',
      severity: 'error',
    });
  }
  return fixes;
}

function gate4(els: StyledElement[], t: ThemeTokenSet, page: number): GateFix[] {
  const fixes: GateFix[] = [];
  const bg = normalizeHex(t.colors.bg_primary) ?? '#000000';
  for (const el of els) {
    const color = normalizeHex(el.decls.get('color') ?? '');
    if (!color) continue;
    const back = normalizeHex(el.decls.get('background-color') ?? '') ?? normalizeHex(el.decls.get('background') ?? '') ?? bg;
    const r = contrastRatio(color, back);
    if (r < 4.5) fixes.push({ gate: 4, page, element: el.label, issue: `text/background contrast is ${r.toFixed(2)}:1, below AA 4.5:1`, fix: 'Use a ThemeTokenSet text/background pair that reaches WCAG AAA.', severity: 'error' });
    else if (r < 7) fixes.push({ gate: 4, page, element: el.label, issue: `text/background contrast is ${r.toFixed(2)}:1; meets AA, below AAA 7:1`, fix: 'Use a ThemeTokenSet text/background pair that reaches WCAG AAA.', severity: 'warn' });
  }
  const palette = t.colors.chart_palette.map((c) => normalizeHex(c)).filter((c): c is string => !!c);
  palette.forEach((c, i) => {
    const r = contrastRatio(c, bg);
    if (r < 3) fixes.push({ gate: 4, page, element: `chart_palette[${i}]`, issue: `chart color ${c} vs bg_primary is ${r.toFixed(2)}:1, below graphic 3:1`, fix: 'Choose a chart palette token with WCAG 1.4.11 graphic contrast (>=3:1) against bg_primary.', severity: 'error' });
  });
  for (let i = 0; i < palette.length; i++) {
    for (let j = i + 1; j < palette.length; j++) {
      const d = redmean(palette[i], palette[j]);
      if (d < 42) fixes.push({ gate: 4, page, element: `chart_palette[${i}:${j}]`, issue: `chart series ${palette[i]}~${palette[j]} perceptual distance is ${d.toFixed(1)}, below 42`, fix: 'Choose chart palette tokens with greater perceptual (redmean) separation.', severity: 'error' });
    }
  }
  return fixes;
}

function gate5(els: StyledElement[], t: ThemeTokenSet, page: number): GateFix[] {
  const fixes: GateFix[] = [];
  const sizes = Object.values(t.typography.sizes);
  const sizePx = sizes.map(pxOf).filter((x): x is number => x !== null);
  for (const el of els) {
    const v = el.decls.get('font-size');
    if (!v) continue;
    const px = pxOf(v);
    if (px === null || sizes.includes(v)) continue;
    fixes.push({ gate: 5, page, element: el.label, issue: `font-size ${v} is outside typography.sizes`, fix: 'Snap font-size to the nearest named typography token.', severity: 'warn', corrected: sizePx.length ? fmtPx(nearest(px, sizePx)) : undefined });
  }
  return fixes;
}

// Further findings of the deck-drift gate (none yet).
export const deckDriftHooks: ((html: string, tokens: ThemeTokenSet, page: number) => GateFix[])[] = [];

function gate6(html: string, t: ThemeTokenSet, page: number, deckHtml?: string[]): GateFix[] {
  const fixes: GateFix[] = [];
  const colors = tokenColors(t);
  const fonts = tokenFonts(t);
  const pages = deckHtml && deckHtml.length ? deckHtml : [html];
  pages.forEach((p, i) => {
    const at = deckHtml && deckHtml.length ? i + 1 : page;
    for (const el of styledElements(p)) {
      for (const [prop, value] of el.decls) {
        if (prop === 'font-family' && !fonts.includes(value.trim())) fixes.push({ gate: 6, page: at, element: el.label, issue: `font ${value} drifts from deck token fonts`, fix: 'Use the deck font_heading or font_body token.', severity: 'warn', corrected: t.typography.font_body });
        if (['color', 'background', 'background-color', 'fill', 'stroke'].includes(prop)) {
          const hex = normalizeHex(value);
          if (hex && !colors.includes(hex)) fixes.push({ gate: 6, page: at, element: el.label, issue: `${prop} ${value} drifts from deck token colors`, fix: 'Use the nearest shared ThemeTokenSet color instead of a one-off value.', severity: 'warn' });
        }
      }
    }
  });
  for (const hook of deckDriftHooks) fixes.push(...hook(html, t, page));
  return fixes;
}

export function runQualityGates(html: string, tokens: ThemeTokenSet, intent: SlideIntent, options: GateOptions = {}): { passed: boolean; results: GateResult[]; fixes: GateFix[] } {
  const page = options.page ?? intent.index ?? 1;
  const els = styledElements(html);
  const all = [gate1(els, tokens, page), gate2(els, tokens, page), gate3(html, tokens, intent, page, options), gate4(els, tokens, page), gate5(els, tokens, page), gate6(html, tokens, page, options.deckHtml)];
  const results = all.map((fixes, i) => ({ gate: i + 1, passed: i === 3 ? !fixes.some((f) => f.severity === 'error') : fixes.length === 0, fixes }));
  const fixes = all.flat();
  return { passed: results.every((r) => r.passed), results, fixes };
}
