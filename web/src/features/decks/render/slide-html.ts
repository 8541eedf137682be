// One slide as HTML, the same for every view (stage, thumbnails, pickers, present
// mode, exports): a generated design from the render sidecar, a design template
// filled slot by slot, or the hand-written template of a native layout. "fixed"
// draws on a 1920 by 1080 canvas that callers scale; "responsive" fills the
// viewport. Every slide ends in the strict slide clean-up; a video player is added
// after it.
import { sanitizeSlideHtml, slideMarkdownToHtml as cleanMarkdownToHtml } from '../../../platform/render/slide';
import type { Slide } from '../format/deck';
import { splitSlideTextBlocks } from '../format/sidecar';
import { getLayout, type LayoutDef, type SlotDef } from '../layouts/registry';
import { getTheme, relativeLuminance, type SlideTheme } from './themes';
import { extractVideoId, videoEmbedUrl, videoThumbnailUrl } from './video';

export const CANVAS_W = 1920;
export const CANVAS_H = 1080;

export type HeaderFooterValue = string | null | undefined;

export interface RenderOptions {
  mode?: 'fixed' | 'responsive';
  imageUrl?: string;
  imageUrls?: string[];
  bgImageUrl?: string;
  titleFont?: string;
  bodyFont?: string;
  fontScale?: number;
  header_leading?: HeaderFooterValue;
  header_middle?: HeaderFooterValue;
  header_trailing?: HeaderFooterValue;
  footer_leading?: HeaderFooterValue;
  footer_middle?: HeaderFooterValue;
  footer_trailing?: HeaderFooterValue;
  slideIndex?: number;
  slideCount?: number;
  logoUrl?: string;
  logoSize?: number;
  now?: Date;
}

// Slide parts are cleaned once, with the whole slide (below).
const slideMarkdownToHtml = (md: string) => cleanMarkdownToHtml(md, { clean: false });

export const escapeHtml = (s: string) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escapeAttr = (s: string) => escapeHtml(s).replace(/"/g, '&quot;').replace(/'/g, '&#39;');
// A value inside a CSS url("…") written in a style attribute.
const cssUrl = (u: string) => `url(&quot;${escapeAttr(u).replace(/[()\\]/g, (c) => `%${c.charCodeAt(0).toString(16)}`)}&quot;)`;

interface Ctx {
  slide: Slide;
  theme: SlideTheme;
  fixed: boolean;
  F: number;
  o: RenderOptions;
  titleFont: string;
  displayFont: string;
  bodyFont: string;
  bg: string;
  image: string; // the resolved main image ("" for none)
  images: string[];
  videoId: string | null;
}

// A design size in px (designed for 1280 px wide): fixed mode scales it, responsive
// mode takes the clamp, whose px bounds follow the font scale.
function size(c: Ctx, design: number, responsive: string): string {
  if (c.fixed) return `${Math.round(design * 1.5 * c.F)}px`;
  if (c.F === 1) return responsive;
  return responsive.replace(/^clamp\((\d+(?:\.\d+)?)px,(.*),\s*(\d+(?:\.\d+)?)px\)$/, (_m, a: string, mid: string, b: string) => `clamp(${Math.round(Number(a) * c.F)}px,${mid}, ${Math.round(Number(b) * c.F)}px)`);
}

// A spacing in px (fixed) or its viewport length (responsive).
const space = (c: Ctx, design: number, responsive: string) => (c.fixed ? `${Math.round(design * 1.5)}px` : responsive);

const isImage = (v: string | undefined) => !!v && v.trim() !== '' && v.trim() !== 'none';

function imageStyle(s: Slide, fixed: boolean): string {
  const fit = s.imageFit === 'contain' ? 'contain' : 'cover';
  const pos = s.imageAlign && /^(left|center|right) (top|center|bottom)$/.test(s.imageAlign) ? s.imageAlign : 'center center';
  const filter = s.imageFilter && /^[a-z-]+\([\d.]+(%|px)?\)$/.test(s.imageFilter) ? `filter:${s.imageFilter};` : '';
  const op = s.imageOpacity !== undefined && Number.isFinite(Number(s.imageOpacity)) ? `opacity:${Math.max(0, Math.min(1, Number(s.imageOpacity)))};` : '';
  return fixed ? `background-size:${fit};background-position:${pos};background-repeat:no-repeat;${filter}${op}` : `object-fit:${fit};object-position:${pos};${filter}${op}`;
}

const hasImageSettings = (s: Slide) => !!(s.imageFit || s.imageAlign || s.imageFilter || s.imageOpacity);

function imageTitleOverlay(s: Slide): string {
  if (!s.imageTitle) return '';
  return `<div class="prism-image-title" style="position:absolute;right:16px;bottom:16px;font-size:18px;color:rgba(255,255,255,0.92);background:rgba(0,0,0,0.5);padding:6px 12px;border-radius:8px;backdrop-filter:blur(8px);max-width:70%">${escapeHtml(s.imageTitle)}</div>`;
}

const PLAY_BADGE = '<div class="prism-play" style="position:absolute;left:50%;top:50%;width:96px;height:68px;margin:-34px 0 0 -48px;border-radius:18px;background:rgba(0,0,0,0.72);display:flex;align-items:center;justify-content:center"><div style="width:0;height:0;border-left:28px solid #fff;border-top:17px solid transparent;border-bottom:17px solid transparent;margin-left:6px"></div></div>';

// The video: a thumbnail with a play badge (fixed) or the player, added after clean-up (responsive).
function videoBox(c: Ctx, radius: number, extra = ''): string {
  const id = c.videoId!;
  if (c.fixed) {
    return `<div class="prism-video" style="position:relative;width:100%;height:100%;border-radius:${radius}px;overflow:hidden;background:#000 ${cssUrl(videoThumbnailUrl(id))} center/cover no-repeat;${extra}">${PLAY_BADGE}</div>`;
  }
  return `<div class="prism-video" data-prism-video="${escapeAttr(id)}" style="position:relative;width:100%;height:100%;border-radius:${radius}px;overflow:hidden;background:#000;${extra}"></div>`;
}

// The slide's visual (video, else image) filling its box; '' when it has none. The
// split layouts show the image title on their video panel too.
function visual(c: Ctx, radius: number, extra = '', titleOnVideo = false): string {
  if (c.videoId) {
    const box = videoBox(c, radius, extra);
    return titleOnVideo && c.slide.imageTitle ? box.replace(/<\/div>$/, `${imageTitleOverlay(c.slide)}</div>`) : box;
  }
  if (!c.image) return '';
  const s = c.slide;
  const alt = s.imageAlt ? ` role="img" aria-label="${escapeAttr(s.imageAlt)}"` : '';
  if (c.fixed) {
    return `<div class="prism-image"${alt} style="position:relative;width:100%;height:100%;border-radius:${radius}px;overflow:hidden;${extra}"><div style="position:absolute;inset:0;background-image:${cssUrl(c.image)};${imageStyle(s, true)}"></div>${imageTitleOverlay(s)}</div>`;
  }
  return `<div class="prism-image" style="position:relative;width:100%;height:100%;border-radius:${radius}px;overflow:hidden;${extra}"><img src="${escapeAttr(c.image)}" alt="${escapeAttr(s.imageAlt ?? '')}" style="width:100%;height:100%;display:block;${imageStyle(s, false)}">${imageTitleOverlay(s)}</div>`;
}

const hasVisual = (c: Ctx) => !!c.videoId || !!c.image;

// ---- native templates -------------------------------------------------------------------

const blocksOf = (md: string) => md.split(/\n\s*\n/).map((b) => b.trim()).filter((b) => b !== '');

function slideShell(c: Ctx, inner: string, style: string, layoutClass: string): string {
  const tag = c.fixed ? 'div' : 'section';
  const dims = c.fixed ? `width:${CANVAS_W}px;height:${CANVAS_H}px;padding:${c.theme.spacing.slidePadding}` : 'width:100vw;height:100vh;padding:6vh 6vw';
  const bgImage = c.o.bgImageUrl ? `background-image:${cssUrl(c.o.bgImageUrl)};background-size:cover;background-position:center;` : '';
  return `<${tag} class="slide ${layoutClass}" style="${dims};box-sizing:border-box;position:relative;overflow:hidden;background-color:${c.bg};${bgImage}color:${c.theme.colors.slideText};font-family:${escapeAttr(c.bodyFont)};${style}">${inner}</${tag}>`;
}

function heading(c: Ctx, font: string, design: number, clamp: string, extra = '', color = c.theme.colors.slideHeading): string {
  if (!c.slide.title) return '';
  return `<h1 class="prism-title" style="margin:0;font-family:${escapeAttr(font)};font-size:${size(c, design, clamp)};font-weight:700;letter-spacing:-0.02em;line-height:1.12;color:${color};${extra}">${escapeHtml(c.slide.title)}</h1>`;
}

function bodyDiv(c: Ctx, md: string, design: number, clamp: string, extra = ''): string {
  const html = slideMarkdownToHtml(md);
  if (!html) return '';
  return `<div class="prism-body" style="font-size:${size(c, design, clamp)};line-height:1.5;${extra}">${html}</div>`;
}

function placeholderBox(c: Ctx, extra = ''): string {
  return `<div class="prism-image-placeholder" style="width:100%;height:100%;border-radius:8px;background:${c.theme.colors.slideMuted}22;display:flex;align-items:center;justify-content:center;color:${c.theme.colors.slideMuted};font-size:${size(c, 14, 'clamp(11px, 1.1vw, 16px)')};${extra}">Image</div>`;
}

function renderNativeLayout(c: Ctx): string {
  const s = c.slide;
  const col = c.theme.colors;
  const body = s.bodyMarkdown;
  const layout = s.layout === 'blank' || getLayout(s.layout).id === s.layout ? s.layout : 'default';
  const gap = (d: number, r: string) => `margin-top:${space(c, d, r)}`;
  switch (layout) {
    case 'blank':
      return slideShell(c, '', '', 'layout-blank');
    case 'title-hero': {
      const v = hasVisual(c);
      const onImage = v ? 'color:#fff;text-shadow:0 2px 16px rgba(0,0,0,0.45);' : '';
      const back = v
        ? `<div style="position:absolute;inset:0">${visual(c, 0)}</div><div style="position:absolute;inset:0;background:linear-gradient(to bottom, rgba(0,0,0,0.3), rgba(0,0,0,0.55))"></div>`
        : '';
      const inner = `${back}<div style="position:relative;max-width:85%;padding:0 ${space(c, 80, '8vw')};text-align:center;${onImage}">${heading(c, c.displayFont, 72, 'clamp(28px, 4.5vw, 64px)', `line-height:1.1;${v ? 'color:#fff;' : ''}`)}${bodyDiv(c, body, 22, 'clamp(14px, 1.8vw, 26px)', gap(20, '2.5vh'))}</div>`;
      return slideShell(c, inner, 'display:flex;flex-direction:column;align-items:center;justify-content:center', 'layout-title-hero');
    }
    case 'title-only':
      return slideShell(c, heading(c, c.displayFont, 72, 'clamp(28px, 4.5vw, 64px)', 'max-width:80%;line-height:1.08'), 'display:flex;flex-direction:column;justify-content:flex-end', 'layout-title-only');
    case 'image-full': {
      const v = hasVisual(c);
      const back = v ? `<div style="position:absolute;inset:0">${visual(c, 0)}</div><div style="position:absolute;inset:0;background:linear-gradient(to top, rgba(0,0,0,0.65), rgba(0,0,0,0))"></div>` : '';
      const textColor = v ? 'color:#fff;' : '';
      const inner = `${back}<div style="position:relative;${textColor}">${heading(c, c.titleFont, 48, 'clamp(24px, 3.5vw, 50px)', '', v ? '#fff' : col.slideHeading)}${bodyDiv(c, body, 20, 'clamp(13px, 1.5vw, 22px)', `max-width:70%;${v ? 'color:rgba(255,255,255,0.8);' : ''}${gap(12, '1.5vh')}`)}</div>`;
      return slideShell(c, inner, 'display:flex;flex-direction:column;justify-content:flex-end', 'layout-image-full');
    }
    case 'split':
    case 'split-60-40': {
      const v = hasVisual(c);
      const pad = c.fixed ? c.theme.spacing.slidePadding : '6vh 6vw';
      const left = `<div style="width:${layout === 'split' ? 50 : 58}%;background:${col.slideBgAlt};color:${col.slideTextAlt};padding:${pad};box-sizing:border-box;display:flex;flex-direction:column;justify-content:flex-end">${heading(c, c.titleFont, 48, 'clamp(24px, 3.5vw, 50px)', '', col.slideTextAlt)}${v ? bodyDiv(c, body, 18, 'clamp(12px, 1.4vw, 20px)', `opacity:0.7;${gap(16, '2vh')}`) : ''}</div>`;
      const right = v
        ? `<div style="flex:1;position:relative">${visual(c, 0, '', true)}</div>`
        : `<div style="flex:1;padding:${pad};box-sizing:border-box;display:flex;flex-direction:column;justify-content:flex-end">${bodyDiv(c, body, 22, 'clamp(14px, 1.8vw, 26px)', 'line-height:1.6')}</div>`;
      return slideShell(c, left + right, 'display:flex;flex-direction:row;padding:0', `layout-${layout}`);
    }
    case 'two-column':
    case 'three-column': {
      const blocks = blocksOf(body);
      const n = layout === 'two-column' ? 2 : 3;
      const per = Math.ceil(blocks.length / n);
      const cols: string[][] = [];
      for (let i = 0; i < n; i++) cols.push(i === n - 1 ? blocks.slice(i * per) : blocks.slice(i * per, (i + 1) * per));
      const [d, clamp, g, gr, h] = n === 2 ? [18, 'clamp(13px, 1.7vw, 24px)', 64, '7vw', 55] : [18, 'clamp(12px, 1.5vw, 22px)', 48, '4vw', 50];
      const row = `<div class="prism-columns" style="display:flex;gap:${space(c, g as number, gr as string)};max-height:${h}%;overflow:hidden">${cols
        .map((b) => `<div class="prism-column" style="flex:1;min-width:0;font-size:${size(c, d as number, clamp as string)};line-height:1.5">${b.map(slideMarkdownToHtml).join('')}</div>`)
        .join('')}</div>`;
      return slideShell(c, heading(c, c.titleFont, 48, 'clamp(22px, 3vw, 44px)', `margin-bottom:${space(c, 32, '3.5vh')}`) + row, 'display:flex;flex-direction:column;justify-content:flex-end', `layout-${layout}`);
    }
    case 'body-only':
      return slideShell(c, bodyDiv(c, body, 28, 'clamp(16px, 2.2vw, 32px)', 'line-height:1.7;font-weight:600;max-width:90%'), 'display:flex;flex-direction:column;justify-content:center', 'layout-body-only');
    case 'section-header': {
      const sub = blocksOf(body).map(slideMarkdownToHtml).join('');
      const subtitle = sub ? `<div class="prism-body" style="font-size:${size(c, 24, 'clamp(14px, 2vw, 28px)')};color:${col.slideMuted};max-width:75%;margin:${space(c, 16, '2vh')} auto 0">${sub}</div>` : '';
      return slideShell(c, heading(c, c.displayFont, 72, 'clamp(28px, 4.5vw, 64px)', 'line-height:1.1') + subtitle, 'display:flex;flex-direction:column;justify-content:center;align-items:center;text-align:center', 'layout-section-header');
    }
    case 'image-right':
    case 'image-left': {
      const text = `<div style="flex:1;min-width:0;display:flex;flex-direction:column;justify-content:flex-end">${heading(c, c.titleFont, 48, 'clamp(22px, 3vw, 44px)', `margin-bottom:${space(c, 20, '2.5vh')}`)}${bodyDiv(c, body, 18, 'clamp(13px, 1.7vw, 24px)')}</div>`;
      const shadow = c.fixed ? '' : 'box-shadow:0 12px 40px rgba(0,0,0,0.25);';
      const panel = `<div style="width:44%;flex:none;position:relative">${hasVisual(c) ? visual(c, 8, shadow) : placeholderBox(c)}</div>`;
      return slideShell(c, layout === 'image-right' ? text + panel : panel + text, `display:flex;flex-direction:row;gap:${space(c, 64, '5vw')}`, `layout-${layout}`);
    }
    case 'image-caption': {
      const top = `<div style="height:65%;flex:none;position:relative">${hasVisual(c) ? visual(c, 8) : placeholderBox(c)}</div>`;
      const inner = `${top}<div style="margin-top:${space(c, 16, '2vh')}">${heading(c, c.titleFont, 24, 'clamp(14px, 2vw, 28px)')}${bodyDiv(c, body, 16, 'clamp(11px, 1.2vw, 18px)', `color:${col.slideMuted};margin-top:0.4em`)}</div>`;
      return slideShell(c, inner, 'display:flex;flex-direction:column', 'layout-image-caption');
    }
    case 'agenda':
      return slideShell(
        c,
        heading(c, c.titleFont, 24, 'clamp(14px, 2vw, 28px)', `margin-bottom:${space(c, 32, '3vh')}`) + bodyDiv(c, body, 28, 'clamp(16px, 2.2vw, 32px)', 'line-height:2;font-weight:600;max-width:80%'),
        'display:flex;flex-direction:column;justify-content:flex-end',
        'layout-agenda',
      );
    case 'quote-large': {
      const mark = `<div style="font-family:Georgia, serif;font-size:${size(c, 96, 'clamp(48px, 8vw, 120px)')};line-height:1;color:${col.slideAccent};opacity:0.25;height:0.55em">“</div>`;
      const quote = s.title ? `<blockquote class="prism-title" style="margin:0;max-width:80%;font-style:italic;font-weight:600;font-size:${size(c, 32, 'clamp(18px, 2.6vw, 38px)')};line-height:1.35;color:${col.slideHeading}">${escapeHtml(s.title)}</blockquote>` : '';
      const attribution = bodyDiv(c, body, 16, 'clamp(10px, 1.2vw, 18px)', `color:${col.slideMuted};margin-top:${space(c, 24, '3vh')}`);
      return slideShell(c, mark + quote + attribution, 'display:flex;flex-direction:column;justify-content:center;align-items:center;text-align:center', 'layout-quote-large');
    }
    case 'big-statement': {
      const rule = `<div style="width:${space(c, 60, '5vw')};height:${space(c, 6, '0.7vh')};background:${col.slideAccent};margin-bottom:${space(c, 32, '3vh')}"></div>`;
      return slideShell(
        c,
        rule + heading(c, c.displayFont, 84, 'clamp(40px, 7vw, 128px)', 'line-height:1.04;max-width:15ch') + bodyDiv(c, body, 20, 'clamp(13px, 1.5vw, 24px)', `color:${col.slideMuted};max-width:48ch;margin-top:1.2em`),
        'display:flex;flex-direction:column;justify-content:center',
        'layout-big-statement',
      );
    }
    case 'cover-stack': {
      const blocks = blocksOf(body);
      const eyebrow = blocks.length >= 2 ? blocks[0].replace(/[#*_`>]/g, '').trim() : '';
      const rest = blocks.length >= 2 ? blocks.slice(1) : blocks;
      const eb = eyebrow
        ? `<div class="prism-eyebrow" style="color:${col.slideAccent};font-size:${size(c, 14, 'clamp(11px, 1.1vw, 16px)')};text-transform:uppercase;letter-spacing:0.18em;font-weight:600;margin-bottom:1.4em">${escapeHtml(eyebrow)}</div>`
        : '';
      const sub = rest.length ? `<div class="prism-body" style="font-size:${size(c, 22, 'clamp(14px, 1.8vw, 26px)')};color:${col.slideMuted};max-width:52ch;margin-top:0.9em;line-height:1.5">${rest.map(slideMarkdownToHtml).join('')}</div>` : '';
      return slideShell(c, eb + heading(c, c.displayFont, 72, 'clamp(28px, 4.5vw, 64px)', 'max-width:18ch;line-height:1.06') + sub, 'display:flex;flex-direction:column;justify-content:center', 'layout-cover-stack');
    }
    default: {
      const v = hasVisual(c);
      const text = bodyDiv(c, body, 18, 'clamp(14px, 1.7vw, 26px)', v ? 'width:55%;flex:none' : 'flex:1');
      const row = `<div class="prism-row" style="display:flex;gap:${space(c, 48, '4vw')};max-height:55%;height:${v ? '55%' : 'auto'};overflow:hidden">${text}${v ? `<div style="width:40%;flex:none;position:relative">${visual(c, 8)}</div>` : ''}</div>`;
      return slideShell(c, heading(c, c.titleFont, 48, 'clamp(22px, 3vw, 44px)', `margin-bottom:${space(c, 32, '3vh')}`) + row, 'display:flex;flex-direction:column;justify-content:flex-end', 'layout-default');
    }
  }
}

// ---- design templates -------------------------------------------------------------------

function renderSlotLayout(c: Ctx, def: LayoutDef): string {
  const s = c.slide;
  const col = c.theme.colors;
  const blocks = blocksOf(s.bodyMarkdown);
  let next = 0;
  let titleUsed = false;
  let textSlot = 0;
  let imageSlot = 0;
  const F = c.F;
  const parts: string[] = [];
  const place = (d: SlotDef) =>
    c.fixed
      ? `left:${((d.left / 100) * CANVAS_W).toFixed(1)}px;top:${((d.top / 100) * CANVAS_H).toFixed(1)}px;width:${((d.width / 100) * CANVAS_W).toFixed(1)}px;height:${((d.height / 100) * CANVAS_H).toFixed(1)}px`
      : `left:${d.left}vw;top:${d.top}vh;width:${d.width}vw;height:${d.height}vh`;
  for (const name of def.slots) {
    const d = def.slotDefs[name];
    const hPx = (d.height / 100) * CANVAS_H;
    const pos = `position:absolute;${place(d)};box-sizing:border-box`;
    if (d.type === 'title' || d.type === 'body' || d.type === 'label') {
      let content = '';
      if (d.type === 'title' && !titleUsed && s.title) content = escapeHtml(s.title);
      else if (next < blocks.length) content = slideMarkdownToHtml(blocks[next++]);
      if (d.type === 'title') titleUsed = true;
      const shrink = c.fixed ? ` data-autoshrink="true" data-slot-h="${Math.round(hPx)}"` : '';
      let font = '';
      if (d.type === 'title') {
        const fs = d.fontSize ? `${Math.round(d.fontSize * F)}px` : c.fixed ? `${Math.round(Math.min(Math.max(hPx * 0.55, 16), 64) * F)}px` : `clamp(${Math.round(18 * F)}px, ${Math.max(d.height * 0.5, 2)}vw, ${Math.round(72 * F)}px)`;
        font = `font-family:${escapeAttr(c.titleFont)};font-weight:700;color:${col.slideHeading};line-height:1.2;letter-spacing:-0.02em;font-size:${fs}`;
      } else if (d.type === 'body') {
        const fs = d.fontSize ? `${Math.round(d.fontSize * F)}px` : c.fixed ? `${Math.round(Math.min(Math.max(hPx * 0.15, 13), 22) * F)}px` : `clamp(${Math.round(12 * F)}px, ${Math.max(d.height * 0.2, 1.2)}vw, ${Math.round(24 * F)}px)`;
        font = `font-family:${escapeAttr(c.bodyFont)};color:${col.slideText};line-height:1.6;font-size:${fs}`;
      } else {
        const fs = d.fontSize ? `${Math.round(d.fontSize * F)}px` : c.fixed ? `${Math.round(Math.min(Math.max(hPx * 0.2, 11), 16) * F)}px` : `clamp(${Math.round(10 * F)}px, ${Math.max(d.height * 0.2, 1)}vw, ${Math.round(18 * F)}px)`;
        font = `font-family:${escapeAttr(c.bodyFont)};color:${col.slideMuted};line-height:1.4;text-transform:uppercase;letter-spacing:0.05em;font-size:${fs}`;
      }
      const idx = textSlot++;
      if (content === '' && d.placeholder) {
        const align = d.type === 'title' ? 'align-items:flex-start' : 'align-items:center';
        parts.push(
          `<div class="prism-slot prism-slot-${d.type} prism-slot-empty" data-slot="${escapeAttr(name)}" data-slot-idx="${idx}" data-slot-ph="${escapeAttr(d.placeholder)}"${shrink} style="${pos};${font};display:flex;${align};overflow:hidden;cursor:text"><div style="font-style:italic;opacity:0.18">${escapeHtml(d.placeholder)}</div></div>`,
        );
      } else {
        parts.push(`<div class="prism-slot prism-slot-${d.type}" data-slot="${escapeAttr(name)}"${shrink} style="${pos};${font};overflow:hidden"><div class="prism-slot-text">${content}</div></div>`);
      }
    } else if (d.type === 'image') {
      const k = imageSlot++;
      const url = c.images[k] ?? (k === 0 ? c.image : '');
      let inner: string;
      if (k === 0 && c.videoId) inner = videoBox(c, 6);
      else if (url) {
        inner = c.fixed
          ? `<div style="position:absolute;inset:0;border-radius:6px;background-image:${cssUrl(url)};${imageStyle(s, true)}"></div>${imageTitleOverlay(s)}`
          : `<img src="${escapeAttr(url)}" alt="${escapeAttr(s.imageAlt ?? '')}" style="width:100%;height:100%;border-radius:6px;display:block;${imageStyle(s, false)}">${imageTitleOverlay(s)}`;
      } else {
        inner = `<div style="width:100%;height:100%;border-radius:6px;background:${col.slideMuted}18;display:flex;align-items:center;justify-content:center;font-size:13px;color:${col.slideMuted}"><span style="opacity:0.5">${escapeHtml(d.placeholder ?? 'Image')}</span></div>`;
      }
      parts.push(`<div class="prism-slot prism-slot-image" data-slot="${escapeAttr(name)}" style="${pos};overflow:hidden;border-radius:6px">${inner}</div>`);
    } else {
      parts.push(`<div class="prism-slot prism-slot-${d.type}" data-slot="${escapeAttr(name)}" style="${pos};background:${col.slideMuted}10;border-radius:4px"></div>`);
    }
  }
  const tag = c.fixed ? 'div' : 'section';
  const dims = c.fixed ? `width:${CANVAS_W}px;height:${CANVAS_H}px` : 'width:100vw;height:100vh';
  return `<${tag} class="slide ${def.className}" data-layout="${escapeAttr(def.id)}" style="${dims};position:relative;overflow:visible;background:${c.bg};color:${col.slideText};font-family:${escapeAttr(c.bodyFont)};text-align:left">${parts.join('')}</${tag}>`;
}

// ---- generated designs ------------------------------------------------------------------

function renderGenerative(c: Ctx): string {
  const s = c.slide;
  const tag = c.fixed ? 'div' : 'section';
  const frame = `width:${CANVAS_W}px;height:${CANVAS_H}px;display:grid;overflow:hidden;background:var(--prism-color-bg-primary);position:relative`;
  if (!s.generativeHtml) {
    return `<${tag} class="prism-slide" style="${frame};place-items:center;text-align:center"><div><div style="font-size:var(--prism-size-display);opacity:0.5">✨</div><div style="font-size:var(--prism-size-h3);color:var(--prism-color-text-secondary)">正在生成…</div></div></${tag}>`;
  }
  // The design keeps nothing that leaves the page; its images come through its slots.
  const template = document.createElement('template');
  template.innerHTML = sanitizeSlideHtml(s.generativeHtml, 'cloud');
  const settings = hasImageSettings(s) ? imageStyle(s, false) : '';
  for (const img of Array.from(template.content.querySelectorAll('img[data-prism-image-slot]'))) {
    const n = Number(img.getAttribute('data-prism-image-slot'));
    const url = n === 0 ? c.image || c.images[0] || '' : (c.images[n] ?? '');
    if (url) img.setAttribute('src', url);
    else img.removeAttribute('src');
    if (settings) img.setAttribute('style', `${img.getAttribute('style') ?? ''};${settings}`);
  }
  return `<${tag} class="prism-slide prism-generative" style="${frame}">${template.innerHTML}</${tag}>`;
}

// ---- header and footer ------------------------------------------------------------------

const HF_KEYS = ['header_leading', 'header_middle', 'header_trailing', 'footer_leading', 'footer_middle', 'footer_trailing'] as const;

function hfContent(v: HeaderFooterValue, c: Ctx): string {
  if (!v || v === 'empty') return '';
  if (v === 'slide_no') return String((c.o.slideIndex ?? c.slide.index) + 1);
  if (v === 'date') {
    const d = c.o.now ?? new Date();
    return `${d.getMonth() + 1}/${d.getDate()}/${String(d.getFullYear()).slice(-2)}`;
  }
  if (v === 'logo') return c.o.logoUrl ? `<img src="${escapeAttr(c.o.logoUrl)}" alt="" style="height:${Math.round(28 * (c.o.logoSize ?? 1))}px;width:auto;display:block">` : '';
  if (v.startsWith('custom:')) return escapeHtml(v.slice(7));
  return '';
}

export function renderHeaderFooter(c: Ctx): string {
  const values = HF_KEYS.map((k) => hfContent(c.o[k], c));
  if (values.every((v) => v === '')) return '';
  const color = relativeLuminance(c.bg) > 0.45 ? 'rgba(0,0,0,0.5)' : 'rgba(255,255,255,0.55)';
  const side = space(c, 40, '3.1vw');
  const edge = space(c, 32, '4.4vh');
  const row = (cells: string[], where: 'top' | 'bottom') =>
    cells.some((x) => x !== '')
      ? `<div class="prism-${where === 'top' ? 'header' : 'footer'}" style="position:absolute;left:${side};right:${side};${where}:${edge};display:flex;justify-content:space-between;align-items:center;gap:1em;color:${color};font-family:${escapeAttr(c.bodyFont)};font-size:${size(c, 13, 'clamp(10px, 1.1vw, 15px)')};z-index:5;pointer-events:none">${cells
          .map((x, i) => `<div style="flex:1;display:flex;justify-content:${['flex-start', 'center', 'flex-end'][i]}">${x}</div>`)
          .join('')}</div>`
      : '';
  return row(values.slice(0, 3), 'top') + row(values.slice(3), 'bottom');
}

// ---- the one entry ----------------------------------------------------------------------

export function renderSlideHtml(slide: Slide, themeId: string, options: RenderOptions = {}): string {
  const theme = getTheme(themeId);
  const F = options.fontScale && Number.isFinite(options.fontScale) && options.fontScale > 0 ? options.fontScale : 1;
  const images = (options.imageUrls ?? []).filter((u) => isImage(u));
  const c: Ctx = {
    slide,
    theme,
    fixed: options.mode !== 'responsive',
    F,
    o: options,
    titleFont: options.titleFont || theme.fonts.heading,
    displayFont: options.titleFont || theme.fonts.display || theme.fonts.heading,
    bodyFont: options.bodyFont || theme.fonts.body,
    bg: slide.bgColor && /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i.test(slide.bgColor) ? slide.bgColor : theme.colors.slideBg,
    image: isImage(options.imageUrl) ? options.imageUrl!.trim() : '',
    images,
    videoId: extractVideoId(slide.video),
  };
  let html: string;
  if (slide.renderPath === 'generative') {
    c.bg = theme.colors.slideBg;
    html = renderGenerative(c);
  } else {
    const def = getLayout(slide.layout);
    html = def.useSlotRenderer && def.id === slide.layout ? renderSlotLayout(c, def) : renderNativeLayout(c);
  }
  const hf = renderHeaderFooter(c);
  if (hf) html = html.replace(/<\/(div|section)>$/, `${hf}</$1>`);
  const clean = sanitizeSlideHtml(html, 'deck');
  return c.fixed || !c.videoId ? clean : addVideoFrames(clean);
}

// The players of responsive slides, put in after the clean-up.
function addVideoFrames(html: string): string {
  return html.replace(/(<div class="prism-video" data-prism-video="([A-Za-z0-9_-]{11})"[^>]*>)(<\/div>)/g, (_m, open: string, id: string, close: string) =>
    `${open}<iframe src="${escapeAttr(videoEmbedUrl(id))}" title="Video" style="width:100%;height:100%;border:0;display:block" allow="encrypted-media; picture-in-picture" allowfullscreen referrerpolicy="strict-origin-when-cross-origin" sandbox="allow-scripts allow-same-origin allow-presentation allow-popups"></iframe>${close}`,
  );
}

// Streaming HTML closed off so that it can be shown before it is complete.
export function closePartialHtml(partial: string): string {
  let html = partial;
  const lt = html.lastIndexOf('<');
  if (lt >= 0 && html.indexOf('>', lt) < 0) html = html.slice(0, lt);
  const opens = (html.match(/<style\b/gi) ?? []).length;
  const closes = (html.match(/<\/style>/gi) ?? []).length;
  if (opens > closes) {
    const start = html.search(/<style\b[^>]*>(?![\s\S]*<style\b)/i);
    const startTagEnd = start >= 0 ? html.indexOf('>', start) + 1 : html.length;
    const brace = html.lastIndexOf('}');
    html = (brace >= startTagEnd ? html.slice(0, brace + 1) : html.slice(0, startTagEnd)) + '</style>';
  }
  return html;
}

// True when a generated design has no image slot although the slide has an image.
export function generativeSlideDropsImage(slide: Slide): boolean {
  if (slide.renderPath !== 'generative') return false;
  const hasImg = isImage(slide.image) || (slide.imageUrls ?? []).some((u) => isImage(u));
  return hasImg && !(slide.generativeHtml ?? '').includes('data-prism-image-slot');
}

export const textBlockCount = (slide: Slide) => splitSlideTextBlocks(slide.bodyMarkdown).length;
