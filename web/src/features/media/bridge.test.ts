// The view bridge over a runtime whose first library load fails.
import { describe, expect, it } from 'vitest';
import { FacetRuntimeBridge, type LibraryView } from './bridge';
import { FacetCatalogProjection } from './catalog';
import { FacetError } from './repository';
import type { FacetRuntime } from './runtime';

function fakeRuntime(request: () => Promise<void>) {
  const projection = new FacetCatalogProjection();
  return {
    epoch: 1,
    isDisposed: false,
    libraryThumbnailPort: null,
    viewerVideoPort: null,
    subscribe: () => () => undefined,
    acquireDiscoveryLease: () => ({ leaseId: 'facet_lease_1', request, release: () => undefined }),
    cfpAvailability: () => ({ state: 'absent', reason: 'The current Vault search index is not ready.' }),
    getCatalogProjection: () => projection,
  } as unknown as FacetRuntime;
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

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
});
