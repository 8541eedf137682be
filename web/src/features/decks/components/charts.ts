// Charts inside slides: a canvas with data-prism-chart (a JSON chart configuration)
// becomes a chart. Theme variables named in the configuration ("--prism-…") take
// their computed values. The chart library ships with the program and loads the
// first time a slide has a chart. Charts asked for in one commit are drawn together:
// every canvas's box is read first (one layout), then the charts are made at those
// sizes (a slide is a fixed canvas that is only ever scaled, so they never resize).
// A chart is drawn at the scale its slide is shown at (never finer than one canvas
// pixel per slide pixel): a thumbnail's chart has a thumbnail's pixels, not a full
// slide's; a surface shown larger later draws its charts again.
type Chart = { destroy(): void };
type ChartCtor = new (canvas: HTMLCanvasElement, config: unknown) => Chart;

let loading: Promise<ChartCtor | null> | null = null;

function chartLibrary(): Promise<ChartCtor | null> {
  const present = (window as unknown as { Chart?: ChartCtor }).Chart;
  if (present) return Promise.resolve(present);
  loading ??= import('chart.js/auto').then((m) => m.default as unknown as ChartCtor).catch(() => null);
  return loading;
}

function resolveVariables(value: unknown, style: CSSStyleDeclaration): unknown {
  if (typeof value === 'string') return value.startsWith('--prism-') ? style.getPropertyValue(value).trim() || value : value;
  if (Array.isArray(value)) return value.map((v) => resolveVariables(v, style));
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) if (k !== '__proto__') out[k] = resolveVariables(v, style);
    return out;
  }
  return value;
}

interface Pending {
  canvas: HTMLCanvasElement;
  scale: number;
  done: (chart: Chart) => void;
  gone: () => boolean;
}

const queue: Pending[] = [];

// Charts of thumbnails drawn lately, as pictures, by what they were drawn from: a light
// table opened again, or a second view of the same slide, copies the picture rather than
// drawing the chart again (a thumbnail's chart is small and takes no pointer). A slide
// shown at more than half its size (the stage) always gets a live chart.
const pictures = new Map<string, HTMLCanvasElement>();
const PICTURE_LIMIT = 200;
const PICTURE_MAX_RATIO = 0.5;
const PICTURE: Chart = { destroy: () => undefined };

function keepPicture(key: string, canvas: HTMLCanvasElement): void {
  const copy = document.createElement('canvas');
  copy.width = canvas.width;
  copy.height = canvas.height;
  copy.getContext('2d')?.drawImage(canvas, 0, 0);
  if (pictures.size >= PICTURE_LIMIT) pictures.delete(pictures.keys().next().value!);
  pictures.set(key, copy);
}

function copyLastPicture(key: string, canvas: HTMLCanvasElement): boolean {
  const picture = pictures.get(key);
  const ctx = picture && canvas.getContext('2d');
  if (!picture || !ctx) return false;
  pictures.delete(key);
  pictures.set(key, picture);
  canvas.width = picture.width;
  canvas.height = picture.height;
  ctx.drawImage(picture, 0, 0);
  return true;
}

async function drain(): Promise<void> {
  const Chart = await chartLibrary();
  const batch = queue.splice(0).filter((p) => !p.gone() && p.canvas.isConnected);
  if (!Chart) return;
  const sized = batch.map((p) => {
    const box = p.canvas.parentElement ?? p.canvas;
    return { ...p, w: box.clientWidth, h: box.clientHeight, style: getComputedStyle(p.canvas) };
  });
  for (const { canvas, done, w, h, style, scale } of sized) {
    try {
      const config = JSON.parse(canvas.getAttribute('data-prism-chart') ?? '');
      if (!config || typeof config !== 'object' || Array.isArray(config)) continue;
      const resolved = resolveVariables(config, style) as Record<string, unknown>;
      if (w > 0 && h > 0) {
        canvas.width = w;
        canvas.height = h;
        canvas.style.width = `${w}px`;
        canvas.style.height = `${h}px`;
      }
      const ratio = chartPixelRatio(scale);
      const key = ratio <= PICTURE_MAX_RATIO && w > 0 && h > 0 ? JSON.stringify([resolved, w, h, ratio]) : null;
      if (key !== null && copyLastPicture(key, canvas)) {
        done(PICTURE);
        continue;
      }
      const options = { ...((resolved.options as Record<string, unknown>) ?? {}), animation: false, responsive: false, devicePixelRatio: ratio };
      done(new Chart(canvas, { ...resolved, options }));
      if (key !== null && document.fonts?.status !== 'loading') keepPicture(key, canvas);
    } catch {
      // an invalid configuration leaves the canvas empty
    }
  }
}

// Canvas pixels per slide pixel for a slide shown at `scale`: the screen's pixels,
// rounded up to an eighth, at most one.
export function chartPixelRatio(scale: number): number {
  const px = scale * (window.devicePixelRatio || 1);
  if (!(px > 0) || px >= 1) return 1;
  return Math.max(1, Math.ceil(px * 8)) / 8;
}

// Draws every chart canvas under the root, for a slide shown at `scale` (1: its
// full size); answers a function that destroys them.
export function mountCharts(root: ParentNode, scale = 1): () => void {
  const canvases = Array.from(root.querySelectorAll<HTMLCanvasElement>('canvas[data-prism-chart]'));
  if (canvases.length === 0) return () => undefined;
  const charts: Chart[] = [];
  let gone = false;
  if (queue.length === 0) queueMicrotask(() => void drain());
  for (const canvas of canvases) queue.push({ canvas, scale, done: (c) => (gone ? c.destroy() : charts.push(c)), gone: () => gone });
  return () => {
    gone = true;
    for (const c of charts.splice(0)) {
      try {
        c.destroy();
      } catch {
        // already gone with its canvas
      }
    }
  };
}
