// The light table's drawing: the deck's theme variables on the table (one set for all
// its slides, none repeated on each slide), and thumbnail charts drawn at the scale
// they are shown at, their pictures reused by a second view of the same chart.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { themeCssVariables } from '../render/themes';
import { usePrismStore } from '../state';
import { chartPixelRatio, mountCharts } from './charts';
import { SlideLightTable } from './SlideLightTable';
import { SlideRenderer } from './SlideRenderer';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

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
    const drawn: Array<{ canvas: HTMLCanvasElement; ratio: unknown }> = [];
    const destroyed: HTMLCanvasElement[] = [];
    class FakeChart {
      constructor(
        public canvas: HTMLCanvasElement,
        config: { options: { devicePixelRatio: number } },
      ) {
        const ratio = config.options.devicePixelRatio;
        canvas.width = Math.floor(canvas.width * ratio);
        canvas.height = Math.floor(canvas.height * ratio);
        drawn.push({ canvas, ratio });
      }
      destroy() {
        destroyed.push(this.canvas);
      }
    }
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

      // Other data, or a view at full size, is drawn; a full-size chart is not kept as a picture.
      const other = slideWithChart({ ...bars, data: { labels: ['Q1', 'Q2'], datasets: [{ data: [3, 4] }] } });
      mountCharts(other.root, 0.17);
      const big = slideWithChart(bars);
      const stopBig = mountCharts(big.root, 1);
      const bigAgain = slideWithChart(bars);
      mountCharts(bigAgain.root, 1);
      await settle();
      expect(drawn.map((d) => [d.canvas, d.ratio])).toEqual([
        [first.canvas, 0.25],
        [other.canvas, 0.25],
        [big.canvas, 1],
        [bigAgain.canvas, 1],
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
