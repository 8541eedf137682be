// The light table's drawing: the deck's theme variables on the table (one set for all
// its slides, none repeated on each slide); surfaces sized together, those on the
// screen drawn whole before the first paint and the others left undrawn; thumbnail
// charts drawn at the scale they are shown at, their pictures reused by a second view.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { themeCssVariables } from '../render/themes';
import { usePrismStore } from '../state';
import { chartPixelRatio, mountCharts } from './charts';
import { SlideLightTable } from './SlideLightTable';
import { SlideRenderer } from './SlideRenderer';
import { PrismSlideSurface } from './PrismSlideSurface';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The page's observers, driven by the tests: what the browser reports after a layout.
const observed = vi.hoisted(() => ({
  size: [] as Array<{ cb: (entries: unknown[]) => void; els: Set<Element> }>,
  view: [] as Array<{ cb: (entries: unknown[]) => void; els: Set<Element> }>,
}));
// An observer class that records its callback and the elements it watches in `into`.
const recordingObserver = (into: Array<{ cb: (entries: unknown[]) => void; els: Set<Element> }>) =>
  class {
    els = new Set<Element>();
    constructor(cb: (entries: unknown[]) => void) {
      into.push({ cb, els: this.els });
    }
    observe(el: Element) {
      this.els.add(el);
    }
    unobserve(el: Element) {
      this.els.delete(el);
    }
    disconnect() {
      this.els.clear();
    }
  };
vi.stubGlobal('ResizeObserver', recordingObserver(observed.size));
vi.stubGlobal('IntersectionObserver', recordingObserver(observed.view));

const deck = (theme: string) =>
  `---\ntitle: "Table"\ntheme: ${theme}\n---\n\n# One\n\nfirst\n\n---\n\n<!-- layout: two-column -->\n# Two\n\nleft\n\nright\n\n---\n\n# Three\n\nthird\n`;

const prismVars = (el: HTMLElement) => Array.from(el.style).filter((p) => p.startsWith('--prism-'));

describe('the light table', () => {
  afterEach(() => usePrismStore.setState({ presentation: null }));

  it('sets its theme variables once, on the table; a slide elsewhere carries its own', async () => {
    usePrismStore.getState().openDeck('/vault/SARVOKETRA_Prism/Table.md', deck('dusk'), null);
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    const slide = usePrismStore.getState().presentation!.slides[0];
    await act(async () =>
      root.render(
        <>
          <SlideLightTable editable />
          <SlideRenderer slide={slide} themeId="dusk" className="elsewhere" />
        </>,
      ),
    );
    const table = host.querySelector<HTMLElement>('#prism-light-table')!;
    const cells = Array.from(table.querySelectorAll<HTMLElement>('[data-prism-surface]'));
    expect(cells.map((c) => c.getAttribute('data-prism-surface'))).toEqual(['dusk', 'dusk', 'dusk']);
    const want = themeCssVariables('dusk');
    expect(Object.keys(want).length).toBeGreaterThan(30);
    for (const [k, v] of Object.entries(want)) expect(table.style.getPropertyValue(k)).toBe(v);
    expect(cells.map(prismVars)).toEqual([[], [], []]);
    const elsewhere = host.querySelector<HTMLElement>('.elsewhere')!;
    expect(elsewhere.style.getPropertyValue('--prism-color-bg-primary')).toBe(want['--prism-color-bg-primary']);

    // Another theme replaces the table's variables; the slides still carry none.
    await act(async () => usePrismStore.getState().openDeck('/vault/SARVOKETRA_Prism/Table.md', deck('ivory'), null));
    const ivory = themeCssVariables('ivory');
    expect(ivory['--prism-color-bg-primary']).not.toBe(want['--prism-color-bg-primary']);
    for (const [k, v] of Object.entries(ivory)) expect(table.style.getPropertyValue(k)).toBe(v);
    expect(Array.from(table.querySelectorAll<HTMLElement>('[data-prism-surface]')).map(prismVars)).toEqual([[], [], []]);
    await act(async () => root.unmount());
    host.remove();
  });

  it('cells are sortable buttons before any press; a press and a drag past 8 px reorders, a click selects', async () => {
    usePrismStore.getState().openDeck('/vault/SARVOKETRA_Prism/Table.md', deck('dusk'), null);
    usePrismStore.setState({ editorState: 'light-table', currentSlideIndex: 0 });
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<SlideLightTable editable />));
    const cells = () => Array.from(host.querySelectorAll<HTMLElement>('#prism-light-table [data-slide-index]'));
    // Three cells in a row, 200 px apart.
    const place = () =>
      cells().forEach((c, i) => (c.getBoundingClientRect = () => ({ x: i * 200, y: 0, top: 0, left: i * 200, right: i * 200 + 180, bottom: 100, width: 180, height: 100, toJSON: () => ({}) }) as DOMRect));
    place();
    for (const c of cells()) {
      expect([c.getAttribute('role'), c.getAttribute('tabindex'), c.getAttribute('aria-roledescription')]).toEqual(['button', '0', 'sortable']);
      expect(document.getElementById(c.getAttribute('aria-describedby')!)?.textContent).toMatch(/space bar/);
    }
    const pointer = (type: string, target: EventTarget, x: number) =>
      act(async () => {
        target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, isPrimary: true, button: 0, clientX: x, clientY: 50 }));
      });
    // Slide one onto slide three.
    await pointer('pointerdown', cells()[0], 90);
    place();
    await pointer('pointermove', document, 100);
    await pointer('pointermove', document, 300);
    await pointer('pointermove', document, 490);
    await pointer('pointerup', document, 490);
    expect(usePrismStore.getState().presentation!.slides.map((s) => s.title)).toEqual(['Two', 'Three', 'One']);

    // A press without a move is a click (the drag's own click is swallowed for 50 ms):
    // the slide is selected and the stage shown.
    await new Promise((r) => setTimeout(r, 60));
    await pointer('pointerdown', cells()[1], 290);
    await pointer('pointerup', document, 290);
    await act(async () => cells()[1].click());
    expect([usePrismStore.getState().currentSlideIndex, usePrismStore.getState().editorState]).toEqual([1, 'full-editor']);
    await act(async () => root.unmount());
    host.remove();
  });
});

class FakeChart {
  static drawn: Array<{ canvas: HTMLCanvasElement; ratio: number }> = [];
  static destroyed: HTMLCanvasElement[] = [];
  constructor(
    public canvas: HTMLCanvasElement,
    config: { options: { devicePixelRatio: number } },
  ) {
    const ratio = config.options.devicePixelRatio;
    canvas.width = Math.floor(canvas.width * ratio);
    canvas.height = Math.floor(canvas.height * ratio);
    FakeChart.drawn.push({ canvas, ratio });
  }
  destroy() {
    FakeChart.destroyed.push(this.canvas);
  }
}

describe('surfaces on a light table', () => {
  it('are sized together; those near the screen are drawn whole at once, the others when they come near', async () => {
    (window as unknown as { Chart?: unknown }).Chart = FakeChart;
    FakeChart.drawn = [];
    FakeChart.destroyed = [];
    const view = document.createElement('div');
    view.style.overflowY = 'auto';
    document.body.append(view);
    const root = createRoot(view);
    const html = `<div><canvas data-prism-chart='{"type":"bar","data":{"labels":["a"],"datasets":[{"data":[1]}]}}'></canvas></div>`;
    const shrunk: number[] = [];
    await act(async () =>
      root.render(
        <>
          {[0, 1, 2].map((i) => (
            <PrismSlideSurface key={i} themeId="dusk" html={html} fitCanvas className={`s${i}`} afterRender={() => shrunk.push(i)} />
          ))}
        </>,
      ),
    );
    const hosts = [0, 1, 2].map((i) => view.querySelector<HTMLElement>(`.s${i}`)!);
    const rect = (top: number, h: number) => ({ top, bottom: top + h, left: 0, right: 320, width: 320, height: h }) as DOMRect;
    view.getBoundingClientRect = () => rect(0, 800);
    // Two on the screen, one far below it (beyond half a screen).
    hosts.forEach((h, i) => (h.getBoundingClientRect = () => rect(i === 2 ? 2000 : i * 200, 180)));
    const sizes = observed.size.filter((o) => hosts.some((h) => o.els.has(h)));
    expect(sizes).toHaveLength(1); // one observer for every surface
    const resize = (els: HTMLElement[], w: number, h: number) => act(async () => sizes[0].cb(els.map((target) => ({ target, contentRect: { width: w, height: h } }))));
    await resize(hosts, 320, 180);
    const box = (h: HTMLElement) => h.shadowRoot!.querySelector<HTMLElement>('.prism-box')!;
    expect(hosts.map((h) => [box(h).style.visibility, box(h).style.transform])).toEqual(
      Array(3).fill(['visible', `translate(-50%, -50%) scale(${320 / 1920})`]),
    );
    expect(hosts.map((h) => h.hasAttribute('data-near'))).toEqual([true, true, false]);
    expect(shrunk).toEqual([0, 1]);
    expect(FakeChart.drawn.map((d) => [hosts.findIndex((h) => h.shadowRoot!.contains(d.canvas)), d.ratio])).toEqual([
      [0, 0.25],
      [1, 0.25],
    ]);

    // The far one comes near (the visibility observer's answer): drawn then, once.
    const near = observed.view.find((o) => o.els.has(hosts[2]))!;
    await act(async () => near.cb([{ target: hosts[2], isIntersecting: true }]));
    await act(async () => near.cb([{ target: hosts[2], isIntersecting: true }]));
    expect(hosts[2].hasAttribute('data-near')).toBe(true);
    expect(shrunk).toEqual([0, 1, 2]);
    expect(FakeChart.drawn).toHaveLength(3);

    // Shown larger (a zoom to one column), a slide draws its charts again at the new scale; smaller, it keeps them.
    await resize([hosts[0]], 1920, 1080);
    expect(FakeChart.destroyed).toEqual([FakeChart.drawn[0].canvas]);
    expect(FakeChart.drawn.map((d) => d.ratio)).toEqual([0.25, 0.25, 0.25, 1]);
    await resize([hosts[0]], 320, 180);
    expect(FakeChart.drawn).toHaveLength(4);

    // Far again: undrawn (its size is kept), and its charts stay as they are.
    await act(async () => near.cb([{ target: hosts[2], isIntersecting: false }]));
    expect(hosts[2].hasAttribute('data-near')).toBe(false);
    await act(async () => root.unmount());
    expect(FakeChart.destroyed).toHaveLength(4);
    view.remove();
    delete (window as unknown as { Chart?: unknown }).Chart;
  });
});

describe('thumbnail charts', () => {
  it.each([
    [1, 1],
    [1.5, 1],
    [0.5, 0.5],
    [0.16, 0.25],
    [0.125, 0.125],
    [0.01, 0.125],
    [0, 1],
    [Number.NaN, 1],
  ])('a slide shown at %s draws its charts at %s canvas pixels per slide pixel', (scale, want) => {
    expect(chartPixelRatio(scale)).toBe(want);
  });

  // A chart canvas of 800 by 400 slide pixels, as a generated design holds it.
  function slideWithChart(config: object) {
    const root = document.createElement('div');
    const box = document.createElement('div');
    Object.defineProperty(box, 'clientWidth', { value: 800 });
    Object.defineProperty(box, 'clientHeight', { value: 400 });
    const canvas = document.createElement('canvas');
    canvas.setAttribute('data-prism-chart', JSON.stringify(config));
    box.append(canvas);
    root.append(box);
    document.body.append(root);
    return { root, canvas };
  }

  it('draws a thumbnail chart once at its shown scale and copies its picture for the next view of it', async () => {
    FakeChart.drawn = [];
    FakeChart.destroyed = [];
    const { drawn, destroyed } = FakeChart;
    const copies: Array<[HTMLCanvasElement, CanvasImageSource]> = [];
    const getContext = vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
      const target = this;
      return { drawImage: (src: CanvasImageSource) => copies.push([target, src]) } as unknown as CanvasRenderingContext2D;
    } as unknown as typeof HTMLCanvasElement.prototype.getContext);
    (window as unknown as { Chart?: unknown }).Chart = FakeChart;
    try {
      const settle = () => new Promise((r) => setTimeout(r, 0));
      const bars = { type: 'bar', data: { labels: ['Q1', 'Q2'], datasets: [{ data: [1, 2] }] } };

      const first = slideWithChart(bars);
      const stopFirst = mountCharts(first.root, 0.17);
      await settle();
      expect(drawn.map((d) => d.ratio)).toEqual([0.25]);
      expect([first.canvas.width, first.canvas.height, first.canvas.style.width]).toEqual([200, 100, '800px']);

      // The same chart at the same size: its picture, no second drawing.
      const second = slideWithChart(bars);
      const stopSecond = mountCharts(second.root, 0.17);
      await settle();
      expect(drawn).toHaveLength(1);
      expect([second.canvas.width, second.canvas.height, second.canvas.style.width]).toEqual([200, 100, '800px']);
      expect(copies.filter(([to]) => to === second.canvas)).toHaveLength(1);

      // Other data, or a view at more than half size (the stage), is drawn; such a chart is not kept as a picture.
      const other = slideWithChart({ ...bars, data: { labels: ['Q1', 'Q2'], datasets: [{ data: [3, 4] }] } });
      mountCharts(other.root, 0.17);
      const big = slideWithChart(bars);
      const stopBig = mountCharts(big.root, 0.6);
      const bigAgain = slideWithChart(bars);
      mountCharts(bigAgain.root, 0.6);
      await settle();
      expect(drawn.map((d) => [d.canvas, d.ratio])).toEqual([
        [first.canvas, 0.25],
        [other.canvas, 0.25],
        [big.canvas, 0.625],
        [bigAgain.canvas, 0.625],
      ]);

      // Destroying: a drawn chart goes; a copied picture has nothing to destroy.
      stopFirst();
      stopSecond();
      stopBig();
      expect(destroyed).toEqual([first.canvas, big.canvas]);
    } finally {
      delete (window as unknown as { Chart?: unknown }).Chart;
      getContext.mockRestore();
      document.body.replaceChildren();
    }
  });
});
