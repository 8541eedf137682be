// The library scheduler against a port whose leases the test grants, and an
// off-screen image whose load and decode the test decides.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FacetLibraryThumbnailScheduler, MediaError, type ThumbnailLease, type ThumbnailPort, type TileState } from './thumbnails';

interface Asked {
  assetId: string;
  target: number;
  grant(): void;
  refuse(code: string): void;
  cancelled: boolean;
}

function fakePort() {
  const asked: Asked[] = [];
  const released: string[] = [];
  const port: ThumbnailPort = {
    acquire({ assetId, targetPhysicalPixels }) {
      let resolve!: (l: ThumbnailLease) => void;
      let reject!: (e: Error) => void;
      const promise = new Promise<ThumbnailLease>((res, rej) => {
        resolve = res;
        reject = rej;
      });
      promise.catch(() => undefined);
      const a: Asked = {
        assetId,
        target: targetPhysicalPixels,
        cancelled: false,
        grant: () => resolve({ leaseId: `lease-${assetId}-${targetPhysicalPixels}`, sourceUrl: `facet-thumbnail://t/${assetId}/${targetPhysicalPixels}`, pixelWidth: 10, pixelHeight: 10 } as ThumbnailLease),
        refuse: (code) => reject(new MediaError(code)),
      };
      asked.push(a);
      return { promise, cancel: () => { a.cancelled = true; reject(new MediaError('FACET_MEDIA_CANCELLED')); }, release: (id) => void released.push(id) };
    },
    invalidate: () => undefined,
    close: async () => undefined,
    metrics: () => ({ running: 0, entries: 0, nativeCalls: 0 }),
  };
  return { port, asked, released };
}

// Each off-screen image: `outcome` decides what its URL does.
type Outcome = 'decodes' | 'undecodable' | 'unloadable';
let outcome: (url: string) => Outcome = () => 'decodes';
let images: { url: string; settle(): void }[] = [];

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

beforeEach(() => {
  images = [];
  outcome = () => 'decodes';
  vi.stubGlobal('Image', function FakeImage() {
    const img = document.createElement('img');
    let done!: () => void;
    let fail!: (e: Error) => void;
    const decoded = new Promise<void>((res, rej) => {
      done = res;
      fail = rej;
    });
    decoded.catch(() => undefined);
    img.decode = () => decoded;
    Object.defineProperty(img, 'src', {
      set(url: string) {
        images.push({
          url,
          settle: () => {
            const how = outcome(url);
            if (how !== 'unloadable') {
              Object.defineProperty(img, 'naturalWidth', { value: 10 });
              img.dispatchEvent(new Event('load'));
            }
            if (how === 'decodes') done();
            else fail(new Error('EncodingError'));
          },
        });
      },
    });
    return img;
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('the library thumbnail scheduler', () => {
  it('keeps 3 requests and 6 decodes in flight and shows a tile only once it is decoded', async () => {
    const { port, asked } = fakePort();
    const s = new FacetLibraryThumbnailScheduler(port);
    const states = new Map<string, TileState>();
    const subs = Array.from({ length: 20 }, (_, i) => s.subscribe({ assetId: `a${i}`, targetPhysicalPixels: 256, priority: i < 10 ? 'visible' : 'nearby' }, (st) => states.set(`a${i}`, st)));
    await flush();
    expect(asked.map((a) => a.assetId)).toEqual(['a0', 'a1', 'a2']);
    for (let round = 0; round < 4; round++) {
      for (const a of asked.slice(-3)) a.grant();
      await flush();
    }
    expect(asked).toHaveLength(15);
    expect(s.metrics().peakInFlight).toBe(3);
    expect(images).toHaveLength(6);
    expect(s.metrics().peakDecodes).toBe(6);
    expect(states.get('a0')).toEqual({ state: 'loading' });
    images[0].settle();
    await flush();
    expect(states.get('a0')).toMatchObject({ state: 'ready', sourceUrl: 'facet-thumbnail://t/a0/256' });
    expect(images).toHaveLength(7);
    // A tile that leaves before its request starts never reaches the port.
    subs[19].release();
    for (let round = 0; round < 3; round++) {
      for (const a of asked.slice(-3)) a.grant();
      await flush();
    }
    expect(asked.map((a) => a.assetId)).not.toContain('a19');
  });

  it('tells a failed decode from a failed load', async () => {
    const { port, asked, released } = fakePort();
    const s = new FacetLibraryThumbnailScheduler(port);
    let bad: TileState = { state: 'loading' };
    outcome = (url) => (url.includes('/bad/') ? 'undecodable' : 'decodes');
    s.subscribe({ assetId: 'bad', targetPhysicalPixels: 512, priority: 'visible' }, (st) => (bad = st));
    // The bytes load but the web view cannot decode them: the bucket steps down to 128, then fails.
    for (const target of [512, 256, 128]) {
      await flush();
      expect(asked.at(-1)).toMatchObject({ assetId: 'bad', target });
      asked.at(-1)!.grant();
      await flush();
      images.at(-1)!.settle();
      await flush();
    }
    expect(bad).toEqual({ state: 'failed', code: 'FACET_MEDIA_BROWSER_DECODE_FAILED' });
    expect(released).toEqual(['lease-bad-512', 'lease-bad-256', 'lease-bad-128']);
    // A later tile of that Asset fails at once.
    let again: TileState = { state: 'loading' };
    s.subscribe({ assetId: 'bad', targetPhysicalPixels: 512, priority: 'visible' }, (st) => (again = st));
    expect(again).toEqual({ state: 'failed', code: 'FACET_MEDIA_BROWSER_DECODE_FAILED' });

    // A URL that does not load is a protocol failure: retried with the same lease, the third fails.
    vi.useFakeTimers();
    outcome = () => 'unloadable';
    let lost: TileState = { state: 'loading' };
    s.subscribe({ assetId: 'lost', targetPhysicalPixels: 256, priority: 'visible' }, (st) => (lost = st));
    await flush();
    const request = asked.at(-1)!;
    request.grant();
    await flush();
    for (let attempt = 0; attempt < 3; attempt++) {
      images.at(-1)!.settle();
      await flush();
      await vi.advanceTimersByTimeAsync(3000);
    }
    expect(asked.at(-1)).toBe(request);
    expect(lost).toEqual({ state: 'failed', code: 'FACET_MEDIA_PROTOCOL_LOAD_FAILED' });
  });
  it('holds the decoded picture until a tile has shown it, and a shown lease forgives earlier load failures', async () => {
    vi.useFakeTimers();
    document.body.replaceChildren();
    const { port, asked } = fakePort();
    const s = new FacetLibraryThumbnailScheduler(port);
    const host = () => document.querySelector('[data-facet-thumbnail-decode-host]')!;
    const tile = (assetId: string) => {
      let st: TileState = { state: 'loading' };
      const h = s.subscribe({ assetId, targetPhysicalPixels: 256, priority: 'visible' }, (x) => (st = x));
      return { h, state: () => st };
    };
    const ready = async (assetId: string) => {
      const t = tile(assetId);
      await flush();
      asked.at(-1)!.grant();
      await flush();
      images.at(-1)!.settle();
      await flush();
      expect(t.state()).toMatchObject({ state: 'ready' });
      return t;
    };
    const a = await ready('a');
    expect(host().querySelectorAll('img')).toHaveLength(1);
    a.h.settle();
    expect(host().querySelectorAll('img')).toHaveLength(0);
    // A tile that leaves before showing its picture lets the copy go too.
    const b = await ready('b');
    expect(host().querySelectorAll('img')).toHaveLength(1);
    b.h.release();
    expect(host().querySelectorAll('img')).toHaveLength(0);

    // Two failed loads of the tile's image, then one that showed: a third failure
    // later does not fail the tile. Without the shown load it would.
    for (const shown of [true, false]) {
      const t = await ready(shown ? 'c' : 'd');
      for (let failure = 0; failure < 3; failure++) {
        if (failure === 2 && shown) t.h.settle();
        t.h.protocolFailure();
        if (failure === 2) break;
        await vi.advanceTimersByTimeAsync(3000);
        images.at(-1)!.settle();
        await flush();
        expect(t.state()).toMatchObject({ state: 'ready' });
      }
      if (shown) expect(t.state().state).not.toBe('failed');
      else expect(t.state()).toEqual({ state: 'failed', code: 'FACET_MEDIA_PROTOCOL_LOAD_FAILED' });
    }
  });
});
