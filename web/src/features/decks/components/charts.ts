// Charts inside slides: a canvas with data-prism-chart (a JSON chart configuration)
// becomes a chart. Theme variables named in the configuration ("--prism-…") take
// their computed values. The chart library ships with the program and loads the
// first time a slide has a chart. Charts asked for in one commit are drawn together:
// every canvas's box is read first (one layout), then the charts are made at those
// sizes (a slide is a fixed canvas that is only ever scaled, so they never resize).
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
  done: (chart: Chart) => void;
  gone: () => boolean;
}

const queue: Pending[] = [];

async function drain(): Promise<void> {
  const Chart = await chartLibrary();
  const batch = queue.splice(0).filter((p) => !p.gone() && p.canvas.isConnected);
  if (!Chart) return;
  const sized = batch.map((p) => {
    const box = p.canvas.parentElement ?? p.canvas;
    return { ...p, w: box.clientWidth, h: box.clientHeight, style: getComputedStyle(p.canvas) };
  });
  for (const { canvas, done, w, h, style } of sized) {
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
      const options = { ...((resolved.options as Record<string, unknown>) ?? {}), animation: false, responsive: false, devicePixelRatio: 1 };
      done(new Chart(canvas, { ...resolved, options }));
    } catch {
      // an invalid configuration leaves the canvas empty
    }
  }
}

// Draws every chart canvas under the root; answers a function that destroys them.
export function mountCharts(root: ParentNode): () => void {
  const canvases = Array.from(root.querySelectorAll<HTMLCanvasElement>('canvas[data-prism-chart]'));
  if (canvases.length === 0) return () => undefined;
  const charts: Chart[] = [];
  let gone = false;
  if (queue.length === 0) queueMicrotask(() => void drain());
  for (const canvas of canvases) queue.push({ canvas, done: (c) => (gone ? c.destroy() : charts.push(c)), gone: () => gone });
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
