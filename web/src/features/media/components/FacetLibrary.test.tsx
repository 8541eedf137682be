// The mosaic redraws only the rows whose facts changed; these are the facts a
// row must still follow when a new view of the library arrives.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { AssetView, Command, LibraryView } from '../bridge';
import { FacetLibrary } from './FacetLibrary';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const asset = (i: number, size: [number, number] | null = null): AssetView => ({
  assetId: `fac_asset_${i}`,
  title: `gen-${i}.png`,
  mediaType: 'image',
  origin: 'discovered',
  mimeType: 'image/png',
  byteLength: 100,
  width: size?.[0] ?? null,
  height: size?.[1] ?? null,
  durationSeconds: null,
  location: 'available',
  vaultRelativePath: `Pictures/gen-${i}.png`,
  sourceUrl: null,
  thumbnailPort: null,
  viewerVideoPort: null,
  producedByRunId: null,
});

const view = (assets: AssetView[], selectedAssetId: string | null = null): LibraryView => ({
  kind: 'library',
  state: { kind: 'ready' },
  assets,
  selectedAssetId,
  cfp: 'absent',
  cfpDetail: { state: 'absent' } as LibraryView['cfpDetail'],
  recall: null,
  actionError: null,
  importError: null,
  revision: 1,
  anchor: null,
});

describe('the library mosaic on a new view', () => {
  const sizes: PropertyDescriptor[] = [];
  beforeAll(() => {
    // A 1,032 × 800 scroller: a 1,000 px content width, rows of 4 tiles.
    sizes.push(Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientWidth')!, Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientHeight')!);
    Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 1032 });
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 800 });
  });
  afterAll(() => {
    Object.defineProperty(HTMLElement.prototype, 'clientWidth', sizes[0]);
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', sizes[1]);
  });

  it('shows a new selection, a learnt size and the moved focus, and keeps unchanged tiles', async () => {
    const dispatch = vi.fn<(c: Command) => void>();
    const host = document.createElement('div');
    document.body.appendChild(host);
    const root = createRoot(host);
    const assets = Array.from({ length: 12 }, (_, i) => asset(i));
    const draw = (v: LibraryView) => act(async () => root.render(<FacetLibrary view={v} dispatch={dispatch} scheduler={null} total={v.assets.length} />));
    const tile = (i: number) => host.querySelector<HTMLElement>(`[data-asset-id="fac_asset_${i}"]`)!;
    await draw(view(assets));
    expect(host.querySelectorAll('.facet-row').length).toBe(3);
    const squares = [0, 1, 2, 3].map((i) => tile(i).style.width);
    expect(new Set(squares).size).toBe(1);
    const untouched = tile(9);

    // A selection in the second row.
    await draw(view([...assets], 'fac_asset_5'));
    expect(tile(5).classList.contains('facet-tile--selected')).toBe(true);
    expect(tile(5).getAttribute('aria-pressed')).toBe('true');
    // Moving it to the third row clears the second row's tile.
    await draw(view([...assets], 'fac_asset_10'));
    expect(tile(5).classList.contains('facet-tile--selected')).toBe(false);
    expect(tile(10).classList.contains('facet-tile--selected')).toBe(true);

    // A size learnt for one Asset (a new object for it alone) reflows its row.
    const wide = assets.map((a, i) => (i === 1 ? asset(1, [64, 40]) : a));
    await draw(view(wide, 'fac_asset_10'));
    expect(Number.parseInt(tile(1).style.width)).toBeGreaterThan(Number.parseInt(tile(0).style.width));
    expect(tile(4).style.width).toBe(squares[0]);
    expect(tile(9)).toBe(untouched);

    // The keyboard moves the focusable tile from one row to the next.
    expect(tile(0).tabIndex).toBe(0);
    const mosaic = host.querySelector<HTMLElement>('[data-testid=facet-mosaic]')!;
    await act(async () => mosaic.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true })));
    expect(tile(0).tabIndex).toBe(-1);
    expect(tile(4).tabIndex).toBe(0);
    // A click selects through the row's handler with its own index.
    await act(async () => tile(7).click());
    expect(dispatch).toHaveBeenLastCalledWith({ type: 'select', assetId: 'fac_asset_7' });
    expect(tile(7).tabIndex).toBe(0);
    expect(tile(4).tabIndex).toBe(-1);

    await act(async () => root.unmount());
    host.remove();
  });
});
