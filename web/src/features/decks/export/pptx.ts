// The deck as a PPTX with editable text: a wide presentation (13.333 by 7.5 inches)
// whose text, images and shapes are placed here, per layout, in inches. Images are
// embedded under the export's image rule (./embed.ts); text keeps its Markdown
// emphasis as runs; header, footer and speaker notes come along.
import type PptxGenJS from 'pptxgenjs';
import type { Presentation, Slide } from '../format/deck';
import { getLayout, type LayoutDef, type SlotDef } from '../layouts/registry';
import { extractVideoId, videoThumbnailUrl, videoWatchUrl } from '../render/video';
import { getTheme, parseHex, type SlideTheme } from '../render/themes';
import type { ImageEmbedder } from './embed';
import { deckExportOptions, type DeckExportOptions } from './options';
import type { ExportProgress, WriteBytes } from './pdf';

export const W = 13.333;
export const H = 7.5;
const M = 0.7;
const VIOLET = '7C6AEF';
export const DEFAULT_AUTHOR = 'SARVOKETRA Vized';

type Pptx = InstanceType<typeof PptxGenJS>;
type PSlide = ReturnType<Pptx['addSlide']>;
type TextRun = PptxGenJS.TextProps;
type TextOpts = PptxGenJS.TextPropsOptions;

export interface PptxPorts {
  embedder: ImageEmbedder;
  // The pixel size of an embedded image; null when it cannot be read.
  naturalSize?: (dataUrl: string) => Promise<{ w: number; h: number } | null>;
  now?: Date;
}

// ---- values -------------------------------------------------------------------------------

// The first family of a CSS font list, without quotes.
export const firstFamily = (stack: string) => (stack.split(',')[0] ?? '').trim().replace(/^['"]|['"]$/g, '') || 'Arial';
const hex = (c: string) => c.replace(/^#/, '').toUpperCase();
export function isLightBackground(color: string): boolean {
  const rgb = parseHex(color);
  if (!rgb) return false;
  return (0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]) / 255 > 0.45;
}
const pptData = (dataUrl: string) => dataUrl.replace(/^data:/, '');

// ---- Markdown → text runs -----------------------------------------------------------------

const INLINE = /(\*\*\*([^*]+)\*\*\*|\*\*([^*]+)\*\*|\*([^*\s][^*]*)\*|`([^`]+)`|~~([^~]+)~~|\[([^\]]*)\]\([^)]*\))/g;

function inlineRuns(line: string, base: TextOpts): TextRun[] {
  const out: TextRun[] = [];
  let at = 0;
  for (const m of line.matchAll(INLINE)) {
    if (m.index! > at) out.push({ text: line.slice(at, m.index), options: { ...base } });
    if (m[2] !== undefined) out.push({ text: m[2], options: { ...base, bold: true, italic: true } });
    else if (m[3] !== undefined) out.push({ text: m[3], options: { ...base, bold: true } });
    else if (m[4] !== undefined) out.push({ text: m[4], options: { ...base, italic: true } });
    else if (m[5] !== undefined) out.push({ text: m[5], options: { ...base, fontFace: 'Courier New', fontSize: 14 } });
    else if (m[6] !== undefined) out.push({ text: m[6], options: { ...base, strike: 'sngStrike' } });
    else out.push({ text: m[7] ?? '', options: { ...base } });
    at = m.index! + m[0].length;
  }
  if (at < line.length) out.push({ text: line.slice(at), options: { ...base } });
  return out.filter((r) => r.text !== '');
}

const DROPPED_LINE = /^(?:!\[[^\]]*\]\([^)]*\)|<(?:iframe|video|embed|object|img)\b.*|<!--.*-->|(?:-{3,}|\*{3,}|_{3,}))$/i;

// Each Markdown line is a paragraph; an empty line between paragraphs a line break.
export function markdownRuns(md: string, base: TextOpts): TextRun[] {
  const out: TextRun[] = [];
  const lines = md.replace(/<!--[\s\S]*?-->/g, '').split('\n').map((l) => l.trim());
  let lastEmpty = false;
  for (const raw of lines) {
    if (raw === '') {
      if (out.length > 0 && !lastEmpty) out.push({ text: '', options: { ...base, breakLine: true } });
      lastEmpty = true;
      continue;
    }
    if (DROPPED_LINE.test(raw)) continue;
    lastEmpty = false;
    let line = raw;
    const para: TextOpts = { ...base };
    let m: RegExpExecArray | null;
    if ((m = /^#{1,6}\s+(.*)$/.exec(line))) {
      line = m[1];
      para.bold = true;
    } else if ((m = /^[-*+•–—]\s+(.*)$/.exec(line))) {
      line = m[1];
      para.bullet = true;
    } else if ((m = /^\d+[.)]\s+(.*)$/.exec(line))) {
      line = m[1];
      para.bullet = { type: 'number' };
    } else if ((m = /^>\s?(.*)$/.exec(line))) {
      line = m[1];
      para.italic = true;
    }
    const runs = inlineRuns(line, para);
    if (runs.length === 0) continue;
    runs[runs.length - 1].options = { ...runs[runs.length - 1].options, breakLine: true };
    out.push(...runs);
  }
  while (out.length > 0 && out[out.length - 1].text === '') out.pop();
  if (out.length > 0) {
    const last = out[out.length - 1];
    last.options = { ...last.options, breakLine: false };
  }
  return out;
}

const blocksOf = (md: string) => md.split(/\n\s*\n/).map((b) => b.trim()).filter((b) => b !== '');
const bodyImages = (md: string) => [...md.matchAll(/!\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g)].map((m) => m[1]);

// ---- one slide ----------------------------------------------------------------------------

interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

interface Ctx {
  pptx: Pptx;
  s: PSlide;
  slide: Slide;
  theme: SlideTheme;
  o: DeckExportOptions;
  ports: PptxPorts;
  titleFace: string;
  bodyFace: string;
  pt: (design: number) => number;
  bg: string;
  image: string; // embedded main image, "" for none
  videoId: string | null;
  thumb: string; // embedded video thumbnail
}

const pct = (d: SlotDef): Box => ({ x: (d.left / 100) * W, y: (d.top / 100) * H, w: (d.width / 100) * W, h: (d.height / 100) * H });

function text(c: Ctx, runs: TextRun[] | string, box: Box, opts: TextOpts): void {
  if ((typeof runs === 'string' && runs === '') || (Array.isArray(runs) && runs.length === 0)) return;
  c.s.addText(runs, { ...box, valign: 'top', wrap: true, fit: 'shrink', margin: 0, ...opts });
}

function title(c: Ctx, box: Box, size: number, opts: TextOpts = {}): void {
  if (!c.slide.title) return;
  text(c, c.slide.title, box, { fontFace: c.titleFace, fontSize: c.pt(size), bold: true, color: hex(c.theme.colors.slideHeading), ...opts });
}

function body(c: Ctx, md: string, box: Box, size: number, opts: TextOpts = {}): void {
  const base: TextOpts = { fontFace: c.bodyFace, fontSize: c.pt(size), color: hex(c.theme.colors.slideText), ...opts };
  text(c, markdownRuns(md, base), box, { ...base, ...opts });
}

async function coverImage(c: Ctx, data: string, box: Box, hyperlink?: string): Promise<void> {
  const size = (await c.ports.naturalSize?.(data).catch(() => null)) ?? null;
  const nat = size && size.w > 0 && size.h > 0 ? size : { w: 1280, h: 720 };
  c.s.addImage({ data: pptData(data), ...box, w: nat.w / 96, h: nat.h / 96, x: box.x, y: box.y, sizing: { type: 'cover', w: box.w, h: box.h }, ...(hyperlink ? { hyperlink: { url: hyperlink } } : {}) });
}

function playBadge(c: Ctx, box: Box, d: number, withTriangle: boolean): void {
  const url = videoWatchUrl(c.videoId!);
  const cx = box.x + box.w / 2;
  const cy = box.y + box.h / 2;
  c.s.addShape(c.pptx.ShapeType.ellipse, {
    x: cx - d / 2,
    y: cy - d / 2,
    w: d,
    h: d,
    fill: { color: VIOLET, transparency: 15 },
    line: { color: VIOLET, width: 0 },
    shadow: { type: 'outer', blur: 6, offset: 2, angle: 90, color: '000000', opacity: 0.35 },
    hyperlink: { url },
  });
  if (withTriangle) c.s.addShape(c.pptx.ShapeType.triangle, { x: cx - 0.1, y: cy - 0.12, w: 0.2, h: 0.24, rotate: 90, fill: { color: 'FFFFFF' }, line: { color: 'FFFFFF', width: 0 } });
}

// The slide's visual (video thumbnail, else image) covering a box; false when it has none.
async function visual(c: Ctx, box: Box): Promise<boolean> {
  if (c.videoId) {
    if (c.thumb) await coverImage(c, c.thumb, box, videoWatchUrl(c.videoId));
    else c.s.addShape(c.pptx.ShapeType.rect, { ...box, fill: { color: '000000' }, line: { color: '000000', width: 0 } });
    playBadge(c, box, 0.45, false);
    return true;
  }
  if (!c.image) return false;
  await coverImage(c, c.image, box);
  return true;
}

const hasVisual = (c: Ctx) => !!c.videoId || !!c.image;
const rel = (x: number, y: number, w: number, h: number): Box => ({ x: x * W, y: y * H, w: w * W, h: h * H });

async function nativeLayout(c: Ctx): Promise<void> {
  const col = c.theme.colors;
  const md = c.slide.bodyMarkdown;
  const layout = getLayout(c.slide.layout).id === c.slide.layout || c.slide.layout === 'blank' ? c.slide.layout : 'default';
  switch (layout) {
    case 'blank':
      return;
    case 'title-hero': {
      const v = hasVisual(c);
      if (v) {
        await visual(c, { x: 0, y: 0, w: W, h: H });
        c.s.addShape(c.pptx.ShapeType.rect, { x: 0, y: 0, w: W, h: H, fill: { color: '000000', transparency: 55 }, line: { color: '000000', width: 0 } });
      }
      title(c, { x: M, y: 1.8, w: W - 2 * M, h: 2.2 }, 44, { align: 'center', valign: 'middle', ...(v ? { color: 'FFFFFF' } : {}) });
      body(c, md, { x: 2 * M, y: 4.2, w: W - 4 * M, h: 2 }, 18, { align: 'center', ...(v ? { color: 'DDDDDD' } : {}) });
      return;
    }
    case 'title-only':
      title(c, { x: M, y: H - 3.5, w: 0.8 * W, h: 2.5 }, 44, { valign: 'bottom' });
      return;
    case 'split':
    case 'split-60-40': {
      const left = (layout === 'split' ? 0.5 : 0.6) * W;
      c.s.addShape(c.pptx.ShapeType.rect, { x: 0, y: 0, w: left, h: H, fill: { color: hex(col.slideBgAlt) }, line: { color: hex(col.slideBgAlt), width: 0 } });
      title(c, { x: M, y: H - 3.5, w: left - 2 * M, h: 2.5 }, 32, { valign: 'bottom', color: hex(col.slideTextAlt) });
      const v = await visual(c, { x: left, y: 0, w: W - left, h: H });
      if (!v) body(c, md, { x: left + M, y: H - 4.5, w: W - left - 2 * M, h: 3.5 }, 16, { valign: 'bottom' });
      else body(c, md, { x: M, y: H - 1.8, w: left - 2 * M, h: 1.2 }, 14, { color: hex(col.slideTextAlt) });
      return;
    }
    case 'image-full': {
      await visual(c, { x: 0, y: 0, w: W, h: H });
      c.s.addShape(c.pptx.ShapeType.rect, { x: 0, y: H / 2, w: W, h: H / 2, fill: { color: '000000', transparency: 35 }, line: { color: '000000', width: 0 } });
      title(c, { x: M, y: 0.55 * H, w: W - 2 * M, h: 1.5 }, 32, { color: 'FFFFFF' });
      body(c, md, { x: M, y: 0.55 * H + 1.6, w: 0.7 * W, h: 1.8 }, 16, { color: 'EEEEEE' });
      return;
    }
    case 'two-column':
    case 'three-column': {
      const n = layout === 'two-column' ? 2 : 3;
      title(c, { x: M, y: M, w: W - 2 * M, h: 1.5 }, 28);
      const blocks = blocksOf(md);
      const per = Math.ceil(blocks.length / n);
      const cw = (W - (n + 1) * M) / n;
      for (let i = 0; i < n; i++) {
        const part = i === n - 1 ? blocks.slice(i * per) : blocks.slice(i * per, (i + 1) * per);
        body(c, part.join('\n\n'), { x: M + i * (cw + M), y: 2.5, w: cw, h: H - 3.2 }, n === 2 ? 14 : 13);
      }
      return;
    }
    case 'body-only':
      body(c, md, { x: M, y: 1, w: 0.9 * W, h: H - 2 }, 24, { bold: true, valign: 'middle' });
      return;
    case 'section-header':
      title(c, { x: M, y: 1.5, w: W - 2 * M, h: 2.5 }, 44, { align: 'center', valign: 'middle' });
      body(c, md, { x: 0.12 * W, y: 4.2, w: 0.76 * W, h: 2 }, 18, { color: hex(col.slideMuted), align: 'center' });
      return;
    case 'image-right':
      title(c, { x: M, y: M, w: 0.52 * W, h: 1.5 }, 28);
      body(c, md, { x: M, y: 2.5, w: 0.52 * W, h: H - 3.2 }, 16);
      await visual(c, rel(0.58, 0.05, 0.38, 0.9));
      return;
    case 'image-left':
      await visual(c, rel(0.02, 0.05, 0.4, 0.9));
      title(c, { x: 0.46 * W, y: M, w: 0.52 * W, h: 1.5 }, 28);
      body(c, md, { x: 0.46 * W, y: 2.5, w: 0.52 * W, h: H - 3.2 }, 16);
      return;
    case 'image-caption':
      await visual(c, rel(0.0525, 0.03, 0.895, 0.58));
      title(c, { x: M, y: 0.62 * H + 0.3, w: W - 2 * M, h: 1 }, 18);
      body(c, md, { x: M, y: 0.62 * H + 1.4, w: W - 2 * M, h: H - 0.62 * H - 1.7 }, 12, { color: hex(col.slideMuted) });
      return;
    case 'agenda':
      title(c, { x: M, y: M, w: W - 2 * M, h: 1.2 }, 20, { valign: 'bottom' });
      body(c, md, { x: M, y: 2.2, w: 0.75 * W, h: H - 3 }, 22, { bold: true, lineSpacingMultiple: 1.8 });
      return;
    case 'quote-large':
      text(c, '“', { x: M, y: 0.5, w: W - 2 * M, h: 1.8 }, { fontFace: 'Georgia', fontSize: c.pt(96), color: hex(col.slideAccent), align: 'center' });
      title(c, { x: 0.1 * W, y: 2.5, w: 0.8 * W, h: 2.8 }, 28, { italic: true, align: 'center', valign: 'middle' });
      body(c, md, { x: 0.15 * W, y: 5.5, w: 0.7 * W, h: 1.2 }, 14, { color: hex(col.slideMuted), align: 'center' });
      return;
    default: {
      title(c, { x: M, y: M, w: W - 2 * M, h: 1.5 }, 32);
      if (hasVisual(c)) {
        await visual(c, rel(0.6, 0.05, 0.37, 0.9));
        body(c, md, { x: M, y: 2.5, w: 0.53 * W, h: H - 3.2 }, 16);
      } else {
        body(c, md, { x: M, y: 2.5, w: W - 2 * M, h: H - 3.2 }, 16);
      }
    }
  }
}

async function templateLayout(c: Ctx, def: LayoutDef, images: string[]): Promise<void> {
  const col = c.theme.colors;
  const slots = def.slots.map((n) => def.slotDefs[n]);
  const imageSlots = slots.filter((d) => d.type === 'image');
  const loose = imageSlots.length === 0 && images.length > 0;
  if (loose) {
    await coverImage(c, images[0], { x: 0, y: 0, w: W, h: H });
    c.s.addShape(c.pptx.ShapeType.rect, { x: 0, y: 0, w: W, h: H, fill: { color: '000000', transparency: 50 }, line: { color: '000000', width: 0 } });
  }
  // Images: a video takes the first image slot; the slide's images fill the rest, repeating.
  let k = 0;
  for (let i = 0; i < imageSlots.length; i++) {
    const box = pct(imageSlots[i]);
    if (i === 0 && c.videoId) {
      if (c.thumb) await coverImage(c, c.thumb, box);
      playBadge(c, box, 0.5, true);
      continue;
    }
    if (images.length === 0) continue;
    await coverImage(c, images[k % images.length], box);
    k++;
  }
  const n = slots.length;
  const [ts, bs, ls] = n > 6 ? [20, 10, 8] : n > 4 ? [24, 12, 10] : [32, 16, 10];
  const onImage = !!c.slide.bgImage || loose;
  const [tc, bc, lc] = onImage ? ['FFFFFF', 'FFFFFF', 'CCCCCC'] : [hex(col.slideHeading), hex(col.slideText), hex(col.slideMuted)];
  const blocks = blocksOf(c.slide.bodyMarkdown);
  let next = 0;
  let titleUsed = false;
  for (const d of slots) {
    const box = pct(d);
    if (d.type === 'title' || d.type === 'body' || d.type === 'label') {
      let content = '';
      let isTitleText = false;
      if (d.type === 'title' && !titleUsed && c.slide.title) {
        content = c.slide.title;
        isTitleText = true;
      } else if (next < blocks.length) content = blocks[next++];
      if (d.type === 'title') titleUsed = true;
      if (!content) continue;
      const size = d.fontSize ?? (d.type === 'title' ? ts : d.type === 'body' ? bs : ls);
      const opts: TextOpts = {
        fontFace: d.type === 'title' ? c.titleFace : c.bodyFace,
        fontSize: Math.round(size * c.o.fontScale),
        color: d.type === 'title' ? tc : d.type === 'body' ? bc : lc,
        bold: d.type === 'title',
      };
      text(c, isTitleText ? content : markdownRuns(content, opts), box, opts);
    } else if (d.type === 'decoration') {
      c.s.addShape(c.pptx.ShapeType.rect, { ...box, fill: { color: hex(col.slideMuted), transparency: 80 }, line: { color: hex(col.slideMuted), width: 0.5 } });
    }
  }
}

function headerFooter(c: Ctx, logo: string): void {
  const o = c.o;
  const values = [o.header_leading, o.header_middle, o.header_trailing, o.footer_leading, o.footer_middle, o.footer_trailing];
  if (values.every((v) => !v || v === 'empty')) return;
  const colW = (W - 0.84) / 3;
  const color = isLightBackground(c.bg) ? '555555' : 'BBBBBB';
  const aligns = ['left', 'center', 'right'] as const;
  values.forEach((v, i) => {
    if (!v || v === 'empty') return;
    const x = 0.42 + (i % 3) * colW;
    const y = i < 3 ? 0.33 : H - 0.33 - 0.35;
    const align = aligns[i % 3];
    if (v === 'logo') {
      if (!logo) return;
      const h = (28 * o.logoSize) / 96;
      const w = 2 * h;
      const lx = align === 'left' ? x : align === 'center' ? x + (colW - w) / 2 : x + colW - w;
      c.s.addImage({ data: pptData(logo), x: lx, y: y + (0.35 - h) / 2, w, h, sizing: { type: 'contain', w, h } });
      return;
    }
    let t = '';
    if (v === 'slide_no') t = String(c.slide.index + 1);
    else if (v === 'date') {
      const d = c.ports.now ?? new Date();
      t = `${d.getMonth() + 1}/${d.getDate()}/${String(d.getFullYear()).slice(-2)}`;
    } else if (v.startsWith('custom:')) t = v.slice(7);
    if (t) c.s.addText(t, { x, y, w: colW, h: 0.35, fontSize: 9, fontFace: c.bodyFace, color, align, valign: 'middle', margin: 0 });
  });
}

// ---- the presentation ---------------------------------------------------------------------

export async function buildDeckPptx(presentation: Presentation, themeId: string, ports: PptxPorts, onProgress: ExportProgress = () => undefined): Promise<Uint8Array> {
  const { default: Pptx } = await import('pptxgenjs');
  const pptx = new Pptx();
  pptx.layout = 'LAYOUT_WIDE';
  const o = deckExportOptions(presentation);
  pptx.author = o.author || DEFAULT_AUTHOR;
  pptx.title = o.title || 'Untitled';
  pptx.subject = 'Generated by SARVOKETRA Vized';
  const theme = getTheme(themeId);
  const logo = await ports.embedder.embed(o.logoPath);
  const slides = presentation.slides;
  for (let i = 0; i < slides.length; i++) {
    onProgress(i, slides.length);
    const slide = slides[i];
    const s = pptx.addSlide();
    const bg = slide.bgColor && /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i.test(slide.bgColor) ? slide.bgColor : theme.colors.slideBg;
    const bgImage = await ports.embedder.embed(slide.bgImage);
    s.background = bgImage ? { data: pptData(bgImage) } : { color: hex(bg.length === 4 ? `#${[...bg.slice(1)].map((x) => x + x).join('')}` : bg) };
    const videoId = extractVideoId(slide.video);
    const refs = [...new Set([slide.image, ...(slide.imageUrls ?? []), ...bodyImages(slide.bodyMarkdown)].filter((r): r is string => !!r && r.trim() !== '' && r.trim() !== 'none'))];
    const embedded = (await Promise.all(refs.map((r) => ports.embedder.embed(r)))).filter((u) => u !== '');
    const c: Ctx = {
      pptx,
      s,
      slide,
      theme,
      o,
      ports,
      titleFace: firstFamily(o.titleFont || theme.fonts.heading),
      bodyFace: firstFamily(o.bodyFont || theme.fonts.body),
      pt: (d) => Math.round(d * o.fontScale),
      bg,
      image: (await ports.embedder.embed(slide.image)) || '',
      videoId,
      thumb: videoId ? await ports.embedder.embed(videoThumbnailUrl(videoId)) : '',
    };
    const def = getLayout(slide.layout);
    if (slide.renderPath !== 'generative' && def.useSlotRenderer && def.id === slide.layout) await templateLayout(c, def, embedded);
    else await nativeLayout(c);
    headerFooter(c, logo);
    if (slide.speakerNotes) s.addNotes(slide.speakerNotes);
  }
  onProgress(slides.length, slides.length);
  const out = await pptx.write({ outputType: 'uint8array' });
  return out as Uint8Array;
}

export async function exportDeckPptx(
  presentation: Presentation,
  themeId: string,
  targetPath: string | null,
  onProgress: ExportProgress,
  ports: PptxPorts,
  write?: WriteBytes,
): Promise<Uint8Array | void> {
  const bytes = await buildDeckPptx(presentation, themeId, ports, onProgress);
  if (!targetPath) return bytes;
  if (!write) throw new Error('No file writer for the PPTX');
  await write(targetPath, bytes);
}

// The pixel size of an image in the page (1280 by 720 stands in when it cannot be read).
export function imageNaturalSize(dataUrl: string, limitMs = 5000): Promise<{ w: number; h: number } | null> {
  return new Promise((resolve) => {
    const img = new Image();
    const timer = setTimeout(() => resolve(null), limitMs);
    img.onload = () => {
      clearTimeout(timer);
      resolve({ w: img.naturalWidth, h: img.naturalHeight });
    };
    img.onerror = () => {
      clearTimeout(timer);
      resolve(null);
    };
    img.src = dataUrl;
  });
}
