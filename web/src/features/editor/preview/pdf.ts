// PDFs drawn page by page with pdf.js, its worker bundled with the page: under
// the page's policy the web view shows nothing for a PDF in a frame. Pages are
// sized at once and drawn when they come near the visible part of their scroller;
// a drawn page gets a layer of its text over the picture, so it can be selected
// and copied.
import './pdf-text.css';
import { fileBytes, pdfjs } from '../../../platform/media';

export interface PdfViewOptions {
  page?: number; // scrolled into view once sized (1-based)
  onError?: (e: unknown) => void;
  onReady?: (pages: number) => void;
}

// Draws the PDF at `path` into `container` (which scrolls, or sits in a scroller);
// answers the function that stops the work and frees the document.
export function mountPdf(container: HTMLElement, path: string, opts: PdfViewOptions = {}): () => void {
  let stopped = false;
  let destroy: (() => void) | null = null;
  const observer = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      observer.unobserve(e.target);
      (e.target as HTMLElement & { draw?: () => void }).draw?.();
    }
  }, { rootMargin: '600px 0px' });
  void (async () => {
    const [m, data] = await Promise.all([pdfjs(), fileBytes(path)]);
    if (stopped) return;
    const task = m.getDocument({ data, isEvalSupported: false });
    destroy = () => void task.destroy();
    const doc = await task.promise;
    if (stopped) return;
    const width = Math.max(200, Math.min(900, container.clientWidth - 24));
    const ratio = window.devicePixelRatio || 1;
    for (let n = 1; n <= doc.numPages && !stopped; n++) {
      const page = await doc.getPage(n);
      const base = page.getViewport({ scale: 1 });
      const viewport = page.getViewport({ scale: width / base.width });
      const slot = document.createElement('div') as HTMLDivElement & { draw?: () => void };
      slot.className = 'pdf__page';
      slot.dataset.page = String(n);
      slot.style.width = `${viewport.width}px`;
      slot.style.height = `${viewport.height}px`;
      slot.style.setProperty('--scale-factor', String(viewport.scale));
      slot.draw = () => {
        const canvas = document.createElement('canvas');
        canvas.width = Math.floor(viewport.width * ratio);
        canvas.height = Math.floor(viewport.height * ratio);
        canvas.style.width = `${viewport.width}px`;
        canvas.style.height = `${viewport.height}px`;
        const ctx = canvas.getContext('2d');
        if (!ctx) return;
        slot.append(canvas);
        page.render({ canvasContext: ctx, viewport, transform: ratio === 1 ? undefined : [ratio, 0, 0, ratio, 0, 0] })
          .promise.catch((e: unknown) => { if (!stopped) opts.onError?.(e); });
        const text = document.createElement('div');
        text.className = 'textLayer';
        slot.append(text);
        new m.TextLayer({ textContentSource: page.streamTextContent(), container: text, viewport }).render()
          .then(() => { if (!stopped) slot.dataset.text = '1'; })
          .catch((e: unknown) => console.warn('[Editor] PDF text layer failed:', e));
      };
      container.append(slot);
      observer.observe(slot);
      if (n === opts.page) slot.scrollIntoView({ block: 'start' });
    }
    if (!stopped) opts.onReady?.(doc.numPages);
  })().catch((e: unknown) => { if (!stopped) opts.onError?.(e); });
  return () => {
    stopped = true;
    observer.disconnect();
    destroy?.();
  };
}
