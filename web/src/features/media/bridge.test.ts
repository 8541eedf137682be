// The view bridge over a runtime whose first library load fails, and the pace
// at which it draws catalogue deltas.
import { describe, expect, it, vi } from 'vitest';
import { FacetRuntimeBridge, type LibraryView } from './bridge';
import { FacetCatalogProjection, newDiscoveredAsset, type CatalogDelta } from './catalog';
import { FacetError } from './repository';
import type { FacetRuntime, RuntimeEvent } from './runtime';

function fakeRuntime(request: () => Promise<void>, listeners: ((e: RuntimeEvent) => void)[] = []) {
  const projection = new FacetCatalogProjection();
  return {
    epoch: 1,
    isDisposed: false,
    libraryThumbnailPort: null,
    viewerVideoPort: null,
    subscribe: (fn: (e: RuntimeEvent) => void) => {
      listeners.push(fn);
      return () => undefined;
    },
    acquireDiscoveryLease: () => ({ leaseId: 'facet_lease_1', request, release: () => undefined }),
    cfpAvailability: () => ({ state: 'absent', reason: 'The current Vault search index is not ready.' }),
    getCatalogProjection: () => projection,
  } as unknown as FacetRuntime;
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

// A bridge over a library whose load never ends, and a way to deliver snapshot pages of
// `n` new Assets to it; `counts` holds the Asset count of every view it drew.
function pagedLibrary() {
  const listeners: ((e: RuntimeEvent) => void)[] = [];
  const runtime = fakeRuntime(() => new Promise(() => undefined), listeners);
  const projection = runtime.getCatalogProjection();
  const bridge = new FacetRuntimeBridge(runtime, { close: () => undefined });
  const counts: number[] = [];
  bridge.subscribe(() => counts.push((bridge.getSnapshot().view as LibraryView).assets.length));
  bridge.initialize();
  const page = (from: number, n: number) => {
    const assets = Array.from({ length: n }, (_, i) => newDiscoveredAsset(`Pictures/gen-${from + i}.png`, 'image/png', `sha256:${String(from + i).padStart(64, '0')}`, 10));
    const delta: CatalogDelta = { type: 'snapshot_loaded', assets, entries: [], failureCount: 0 };
    projection.apply(projection.generation, delta);
    for (const fn of listeners) fn({ type: 'catalog', generation: projection.generation, delta, epoch: 1 });
  };
  return { bridge, counts, page };
}

describe('the view bridge', () => {
  it('shows a failed first load once, degraded with its error, and a retry loads again', async () => {
    let answer: () => Promise<void> = () => Promise.reject(new FacetError('FACET_VAULT_AUTHORITY_UNAVAILABLE'));
    const bridge = new FacetRuntimeBridge(fakeRuntime(() => answer()), { close: () => undefined });
    const views: LibraryView[] = [];
    bridge.subscribe(() => views.push(bridge.getSnapshot().view as LibraryView));
    bridge.initialize();
    await wait(200);
    expect(views.map((v) => v.state.kind)).toEqual(['discovering', 'degraded']);
    expect(views[1].state).toEqual({
      kind: 'degraded',
      error: { code: 'FACET_VAULT_AUTHORITY_UNAVAILABLE', message: 'The catalog operation did not complete. Existing Library facts remain available.', stage: 'catalog', retryable: true },
    });
    // "Retry discovery": the error goes while the library loads again.
    answer = () => Promise.resolve();
    await bridge.dispatch({ type: 'discover', refresh: true });
    expect(views.slice(2).map((v) => v.state.kind)).toEqual(['discovering', 'discovering']);
    expect(views.every((v) => v.actionError === null)).toBe(true);
    bridge.dispose();
  });

  it('draws the first page of a library at once after the opening view, and later deltas at most every 80 ms', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { bridge, counts, page } = pagedLibrary();
      expect(counts).toEqual([0]);
      page(0, 12);
      await vi.advanceTimersByTimeAsync(0);
      expect(counts).toEqual([0, 12]);
      // The next pages come together, one spell later.
      page(12, 36);
      page(48, 5);
      await vi.advanceTimersByTimeAsync(40);
      expect(counts).toEqual([0, 12]);
      await vi.advanceTimersByTimeAsync(60);
      expect(counts).toEqual([0, 12, 53]);
      bridge.dispose();
    } finally {
      vi.useRealTimers();
    }
  });

  it('draws each page at once until a first screen of Assets shows', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { bridge, counts, page } = pagedLibrary();
      for (const [from, n, wanted] of [[0, 4, [0, 4]], [4, 8, [0, 4, 12]]] as const) {
        page(from, n);
        await vi.advanceTimersByTimeAsync(1);
        expect(counts).toEqual(wanted);
      }
      page(12, 36);
      await vi.advanceTimersByTimeAsync(40);
      expect(counts).toEqual([0, 4, 12]);
      await vi.advanceTimersByTimeAsync(60);
      expect(counts).toEqual([0, 4, 12, 48]);
      bridge.dispose();
    } finally {
      vi.useRealTimers();
    }
  });
});
