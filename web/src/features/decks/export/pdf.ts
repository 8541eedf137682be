// The deck as a PDF of slide pictures: each slide is drawn in fixed mode in one
// off-screen 1920 by 1080 container (its own shadow root, so a slide's styles never
// reach the page), captured at scale 2 and placed as a JPEG of quality 0.92 over a
// page of 338.67 by 190.5 mm. One slide at a time.
import type { Presentation, Slide } from '../format/deck';
import { vaultFiles } from '../../../platform/vault';
import { useAppStore } from '../../../workbench';
import { ImageEmbedder } from './embed';
import { mountCharts } from '../components/charts';
import { autoShrink } from '../components/SlideRenderer';
import { CANVAS_H, CANVAS_W, renderSlideHtml } from '../render/slide-html';
import { themeCssVariables } from '../render/themes';
import { deckExportOptions, renderOptionsFor } from './options';

export const PDF_PAGE_MM: [number, number] = [338.67, 190.5];
export const CAPTURE_SCALE = 2;
export const JPEG_QUALITY = 0.92;

// What stands in for an image the capture cannot read: nothing to see.
const BLANK_PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

export type ExportProgress = (done: number, total: number) => void;
export type WriteBytes = (path: string, bytes: Uint8Array) => Promise<void>;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function imagesSettled(root: ParentNode): Promise<void> {
  const imgs = Array.from(root.querySelectorAll('img'));
  await Promise.all(
    imgs.map((img) =>
      img.complete
        ? undefined
        : new Promise<void>((resolve) => {
            img.addEventListener('load', () => resolve(), { once: true });
            img.addEventListener('error', () => resolve(), { once: true });
          }),
    ),
  );
}

// The off-screen container: a host carrying the theme's variables, its slide in a shadow root.
export function captureContainer(themeId: string): { host: HTMLDivElement; box: HTMLDivElement } {
  const host = document.createElement('div');
  host.setAttribute('data-prism-capture', '');
  host.style.cssText = `position:fixed;left:-${CANVAS_W * 2}px;top:0;width:${CANVAS_W}px;height:${CANVAS_H}px;overflow:hidden;pointer-events:none`;
  for (const [k, v] of Object.entries(themeCssVariables(themeId))) host.style.setProperty(k, v);
  const root = host.attachShadow({ mode: 'open' });
  root.innerHTML = `<style>:host{display:block}.prism-box{width:${CANVAS_W}px;height:${CANVAS_H}px;position:relative;overflow:hidden}img{max-width:100%}a{color:inherit}</style><div class="prism-box"></div>`;
  document.body.append(host);
  return { host, box: root.querySelector('.prism-box') as HTMLDivElement };
}

// Image addresses the capture can read itself. The web view cannot fetch its own blob:
// addresses (the image cache's object URLs), so slide images are read through the
// Vault's file door as data: URLs. The PDF stays on this machine: private images of
// the Vault are drawn; files outside it are not read.
export type ImageSource = (ref: string | undefined) => Promise<string>;

export function localImageSource(): ImageSource {
  const embedder = new ImageEmbedder({
    vaultRoot: useAppStore.getState().vaultPath ?? '',
    isPrivate: () => false,
    readBytes: async (p) => (await vaultFiles.readBytes(p)).bytes,
    fetchBytes: async (url) => {
      try {
        const res = await fetch(url, { credentials: 'omit', referrerPolicy: 'no-referrer' });
        return res.ok ? { bytes: new Uint8Array(await res.arrayBuffer()), type: (res.headers.get('content-type') ?? '').split(';')[0] } : null;
      } catch {
        return null;
      }
    },
  });
  return (ref) => embedder.embed(ref);
}

async function slideImageUrls(slide: Slide, imageSource: ImageSource) {
  const [image, bg, ...images] = await Promise.all([slide.image, slide.bgImage, ...(slide.imageUrls ?? [])].map((p) => imageSource(p)));
  return { image, bg, images };
}

// Draws one slide into the container and waits until it can be captured.
export async function drawSlide(box: HTMLDivElement, slide: Slide, themeId: string, options: ReturnType<typeof renderOptionsFor> & { logoUrl?: string }, imageSource: ImageSource): Promise<() => void> {
  const img = await slideImageUrls(slide, imageSource);
  box.innerHTML = renderSlideHtml(slide, themeId, { ...options, mode: 'fixed', imageUrl: img.image, imageUrls: img.images, bgImageUrl: img.bg });
  // An image without an address shows nothing; the capture would try to read the page itself.
  for (const el of Array.from(box.querySelectorAll('img'))) if (!el.getAttribute('src')) el.remove();
  autoShrink(box);
  const unmount = mountCharts(box);
  await imagesSettled(box);
  // Charts are drawn (without animation) once their library has loaded.
  const charts = Array.from(box.querySelectorAll<HTMLCanvasElement>('canvas[data-prism-chart]'));
  for (let k = 0; k < 60 && charts.some((c) => c.style.width === ''); k++) await new Promise((r) => requestAnimationFrame(r));
  await sleep(100);
  await document.fonts.ready;
  return unmount;
}

// The charts of one slide drawn as the PDF draws them (fixed mode, the same container),
// each read back as a PNG data: URL; "" for a chart that was not drawn.
export function drawnChartPictures(themeId: string, presentation: Presentation): (slide: Slide, index: number) => Promise<string[]> {
  const o = deckExportOptions(presentation);
  const noImages: ImageSource = async () => '';
  return async (slide, index) => {
    const { host, box } = captureContainer(themeId);
    try {
      const unmount = await drawSlide(box, slide, themeId, renderOptionsFor(o, index, presentation.slides.length), noImages);
      try {
        return Array.from(box.querySelectorAll<HTMLCanvasElement>('canvas[data-prism-chart]')).map((c) => {
          try {
            return c.style.width === '' ? '' : c.toDataURL('image/png');
          } catch {
            return '';
          }
        });
      } finally {
        unmount();
      }
    } finally {
      host.remove();
    }
  };
}

export async function exportDeckPdf(
  presentation: Presentation,
  themeId: string,
  targetPath: string | null,
  onProgress: ExportProgress = () => undefined,
  write?: WriteBytes,
  imageSource: ImageSource = localImageSource(),
): Promise<Uint8Array | void> {
  const [{ jsPDF }, capture] = await Promise.all([import('jspdf'), import('html-to-image')]);
  const o = deckExportOptions(presentation);
  const slides = presentation.slides;
  const logoUrl = await imageSource(o.logoPath);
  const pdf = new jsPDF({ orientation: 'landscape', unit: 'mm', format: PDF_PAGE_MM, compress: true });
  const { host, box } = captureContainer(themeId);
  try {
    for (let i = 0; i < slides.length; i++) {
      onProgress(i, slides.length);
      if (i > 0) pdf.addPage(PDF_PAGE_MM, 'landscape');
      const unmount = await drawSlide(box, slides[i], themeId, { ...renderOptionsFor(o, i, slides.length), logoUrl }, imageSource);
      try {
        // The web fonts the slide uses (read inside its shadow root; the library keeps what it fetched).
        const fontCss = await capture.getFontEmbedCSS(box);
        const options = { width: CANVAS_W, height: CANVAS_H, fontEmbedCSS: fontCss, imagePlaceholder: BLANK_PIXEL, onImageErrorHandler: () => undefined, style: { left: '0', top: '0', position: 'static' } };
        const canvas = await captureSlide(capture, host, box, options).catch((e: unknown) => {
          throw new Error(`Slide ${i + 1} could not be captured: ${describeFailure(e)}`);
        });
        const jpeg = await canvasJpeg(canvas, JPEG_QUALITY);
        pdf.addImage(jpeg, 'JPEG', 0, 0, PDF_PAGE_MM[0], PDF_PAGE_MM[1], undefined, 'NONE');
      } finally {
        unmount();
      }
    }
    onProgress(slides.length, slides.length);
  } finally {
    host.remove();
  }
  const bytes = new Uint8Array(pdf.output('arraybuffer'));
  if (!targetPath) return bytes;
  if (!write) throw new Error('No file writer for the PDF');
  await write(targetPath, bytes);
}

// The canvas as JPEG bytes; a tainted canvas fails here.
export function canvasJpeg(canvas: HTMLCanvasElement, quality: number): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    canvas.toBlob(
      (blob) => {
        if (!blob) return reject(new Error('The slide could not be captured'));
        void blob.arrayBuffer().then((b) => resolve(new Uint8Array(b)), reject);
      },
      'image/jpeg',
      quality,
    );
  });
}

// A capture library's failure as text (it may reject with a load event).
function describeFailure(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof Event !== 'undefined' && e instanceof Event) {
    const t = e.target as { tagName?: string; src?: string } | null;
    return `${e.type} event on ${t?.tagName ?? 'an element'} ${String(t?.src ?? '').slice(0, 120)}`;
  }
  return String(e);
}

type Capture = typeof import('html-to-image');
type CaptureOptions = NonNullable<Parameters<Capture['toSvg']>[1]>;

// An SVG document as an image.
function svgImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = reject;
    img.src = url;
  });
}

interface Picture {
  el: HTMLElement;
  url: string;
  kind: 'img' | 'bg';
}

// The pictures of a drawn slide: <img> elements and elements with a background image.
function pictures(box: HTMLElement): Picture[] {
  const out: Picture[] = [];
  for (const el of Array.from(box.querySelectorAll<HTMLElement>('*'))) {
    if (el instanceof HTMLImageElement) {
      if (el.src.startsWith('data:')) out.push({ el, url: el.src, kind: 'img' });
      continue;
    }
    const m = /url\(["']?(data:[^"')]+)["']?\)/.exec(el.style.backgroundImage || '');
    if (m) out.push({ el, url: m[1], kind: 'bg' });
  }
  return out;
}

// Where a picture of natural size (w, h) lands in its box for a fit and a position.
function placement(fit: string, pos: string, box: DOMRect, w: number, h: number): { x: number; y: number; w: number; h: number } {
  if (!(w > 0 && h > 0)) return { x: box.left, y: box.top, w: box.width, h: box.height };
  let sw = box.width;
  let sh = box.height;
  if (fit === 'cover' || fit === 'contain') {
    const k = fit === 'cover' ? Math.max(box.width / w, box.height / h) : Math.min(box.width / w, box.height / h);
    sw = w * k;
    sh = h * k;
  }
  const [px, py] = pos.split(/\s+/).map((v) => (v.endsWith('%') ? parseFloat(v) / 100 : v === 'left' || v === 'top' ? 0 : v === 'right' || v === 'bottom' ? 1 : 0.5));
  return { x: box.left + (box.width - sw) * (px ?? 0.5), y: box.top + (box.height - sh) * (py ?? px ?? 0.5), w: sw, h: sh };
}

// The rounded clip of a picture: its own radius, else that of the nearest clipping ancestor.
function clipOf(el: HTMLElement, root: HTMLElement): { rect: DOMRect; radius: number } | null {
  for (let e: HTMLElement | null = el; e && e !== root; e = e.parentElement) {
    const cs = getComputedStyle(e);
    const r = parseFloat(cs.borderTopLeftRadius) || 0;
    if (e === el && r > 0) return { rect: e.getBoundingClientRect(), radius: r };
    if (cs.overflow === 'hidden' && e !== el) return { rect: e.getBoundingClientRect(), radius: r };
  }
  return null;
}

// One slide on a canvas. WebKit leaves the pictures inside an SVG image unpainted, so
// the slide is captured without them, its pictures are drawn onto the canvas where the
// page lays them out, and what lies above them (their containers made see-through) is
// captured again on top.
async function captureSlide(capture: Capture, host: HTMLElement, box: HTMLElement, options: CaptureOptions): Promise<HTMLCanvasElement> {
  const canvas = document.createElement('canvas');
  canvas.width = CANVAS_W * CAPTURE_SCALE;
  canvas.height = CANVAS_H * CAPTURE_SCALE;
  const g = canvas.getContext('2d')!;
  const pics = pictures(box);
  const origin = box.getBoundingClientRect();
  const saved = pics.map((p) => ({ vis: p.el.style.visibility, bg: p.el.style.backgroundImage }));
  const hide = () =>
    pics.forEach((p) => {
      if (p.kind === 'img') p.el.style.visibility = 'hidden';
      else p.el.style.backgroundImage = 'none';
    });
  const restore = () =>
    pics.forEach((p, k) => {
      p.el.style.visibility = saved[k].vis;
      p.el.style.backgroundImage = saved[k].bg;
    });
  // Where each picture goes, read while it is shown.
  const layout = pics.map((p) => {
    const cs = getComputedStyle(p.el);
    return {
      rect: p.el.getBoundingClientRect(),
      fit: p.kind === 'img' ? cs.objectFit : cs.backgroundSize,
      pos: p.kind === 'img' ? cs.objectPosition : cs.backgroundPosition,
      opacity: Number(cs.opacity) || 1,
      filter: cs.filter && cs.filter !== 'none' ? cs.filter : 'none',
      clip: clipOf(p.el, box),
    };
  });
  try {
    hide();
    g.drawImage(await svgImage(await capture.toSvg(host, options)), 0, 0, canvas.width, canvas.height);
    if (pics.length === 0) return canvas;
    const S = CAPTURE_SCALE;
    for (let k = 0; k < pics.length; k++) {
      const l = layout[k];
      const img = await svgImage(pics[k].url).catch(() => null);
      if (!img) continue;
      const rect = new DOMRect(l.rect.left - origin.left, l.rect.top - origin.top, l.rect.width, l.rect.height);
      const at = placement(l.fit, l.pos, rect, img.naturalWidth, img.naturalHeight);
      g.save();
      g.beginPath();
      const c = l.clip ? new DOMRect(l.clip.rect.left - origin.left, l.clip.rect.top - origin.top, l.clip.rect.width, l.clip.rect.height) : rect;
      g.roundRect(c.left * S, c.top * S, c.width * S, c.height * S, (l.clip?.radius ?? 0) * S);
      g.clip();
      g.globalAlpha = l.opacity;
      g.filter = l.filter;
      g.drawImage(img, at.x * S, at.y * S, at.w * S, at.h * S);
      g.restore();
    }
    // What lies above the pictures: the same slide with the pictures' containers (and the
    // slide itself) see-through. Needed only when something drawn after a picture overlaps it.
    if (!overlapsPictures(box, pics, layout.map((l) => l.rect))) return canvas;
    const cleared: Array<[HTMLElement, string]> = [];
    const clear = (e: HTMLElement) => {
      if (cleared.some(([x]) => x === e)) return;
      cleared.push([e, e.style.background]);
      e.style.background = 'transparent';
    };
    for (const p of pics) for (let e: HTMLElement | null = p.el; e && e !== box; e = e.parentElement) clear(e);
    try {
      g.drawImage(await svgImage(await capture.toSvg(host, { ...options, backgroundColor: undefined })), 0, 0, canvas.width, canvas.height);
    } finally {
      for (const [e, bg] of cleared) e.style.background = bg;
    }
    return canvas;
  } finally {
    restore();
  }
}

// Whether an element painted after a picture (later in the document, not inside or around it)
// covers part of it: a shade, a title over an image, a header.
function overlapsPictures(box: HTMLElement, pics: Picture[], rects: DOMRect[]): boolean {
  for (const el of Array.from(box.querySelectorAll<HTMLElement>('*'))) {
    for (let k = 0; k < pics.length; k++) {
      const p = pics[k].el;
      if (p === el || p.contains(el) || el.contains(p)) continue;
      if (!(p.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING)) continue;
      const r = el.getBoundingClientRect();
      const q = rects[k];
      if (r.width > 0 && r.height > 0 && r.left < q.right && r.right > q.left && r.top < q.bottom && r.bottom > q.top) return true;
    }
  }
  return false;
}
