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
  await sleep(box.querySelector('canvas[data-prism-chart]') ? 400 : 100);
  await document.fonts.ready;
  return unmount;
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
        const options = { width: CANVAS_W, height: CANVAS_H, pixelRatio: CAPTURE_SCALE, fontEmbedCSS: fontCss, imagePlaceholder: BLANK_PIXEL, onImageErrorHandler: () => undefined, style: { left: '0', top: '0', position: 'static' } };
        // WebKit decodes the pictures inside the drawn document only once it has been drawn:
        // a first, tiny drawing of the same document readies them for the real one.
        const canvas = await capture
          .toCanvas(host, { ...options, pixelRatio: 0.05 })
          .then(() => capture.toCanvas(host, options))
          .catch((e: unknown) => {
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
