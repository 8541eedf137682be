// Charts inside slides: a canvas with data-prism-chart (a JSON chart configuration)
// becomes a chart. Theme variables named in the configuration ("--prism-…") take
// their computed values. The chart library ships with the program and loads the
// first time a slide has a chart.
type ChartCtor = new (canvas: HTMLCanvasElement, config: unknown) => { destroy(): void };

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

// Draws every chart canvas under the root; answers a function that destroys them.
export function mountCharts(root: ParentNode): () => void {
  const canvases = Array.from(root.querySelectorAll<HTMLCanvasElement>('canvas[data-prism-chart]'));
  if (canvases.length === 0) return () => undefined;
  const charts: Array<{ destroy(): void }> = [];
  let gone = false;
  void chartLibrary().then((Chart) => {
    if (!Chart || gone) return;
    for (const canvas of canvases) {
      try {
        const config = JSON.parse(canvas.getAttribute('data-prism-chart') ?? '');
        if (!config || typeof config !== 'object' || Array.isArray(config)) continue;
        const resolved = resolveVariables(config, getComputedStyle(canvas)) as Record<string, unknown>;
        // Slides are drawn once; animation would only show a half-drawn chart in a thumbnail.
        const options = { ...((resolved.options as Record<string, unknown>) ?? {}), animation: false, responsive: true, maintainAspectRatio: false };
        charts.push(new Chart(canvas, { ...resolved, options }));
      } catch {
        // an invalid configuration leaves the canvas empty
      }
    }
  });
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
