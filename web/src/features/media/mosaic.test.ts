import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { buildMosaicRows, mosaicContentHeight, mosaicRowNavigationTarget, mosaicTargetPerRow, updateMosaicRows, virtualMosaicWindow, type MosaicItem } from './mosaic';
import { coordinatorRetryDelay, schedulerRetryDelay, stepDown, tileBucket, viewerBucket } from './thumbnails';

const items = (n: number, size: (i: number) => [number | null, number | null] = () => [null, null]): MosaicItem[] =>
  Array.from({ length: n }, (_, i) => ({ assetId: `a${i}`, width: size(i)[0], height: size(i)[1] }));

describe('mosaic rows', () => {
  it.each([
    [1620, 6.75, 5, 240],
    [480, 2, 2, 240],
    [300, 2, 2, 150],
    [6000, 14, 11, 320],
  ])('width %i: target %f per row, %i per row, row height %i', (width, target, perRow, height) => {
    expect(mosaicTargetPerRow(width)).toBeCloseTo(target, 3);
    const rows = buildMosaicRows(items(30), mosaicTargetPerRow(width), width);
    expect(rows[0].assets.length).toBe(perRow);
    expect(rows[0].height).toBe(height);
    expect(rows[1].offsetTop).toBe(height + 8);
  });

  it('lays out unknown sizes as squares and reflows when sizes arrive', () => {
    const square = buildMosaicRows(items(4), 4, 1000);
    expect(square[0].fractions).toEqual([0.5, 0.5, 0.5, 0.5].slice(0, square[0].assets.length).map(() => 1 / square[0].assets.length));
    const wide = buildMosaicRows(items(4, (i) => (i === 0 ? [4000, 1000] : [100, 100])), 4, 1000);
    expect(wide[0].fractions[0]).toBeGreaterThan(wide[0].fractions[1]);
    expect(wide[0].fractions.reduce((a, b) => a + b, 0)).toBeCloseTo(1, 9);
    const extreme = buildMosaicRows(items(2, (i) => (i === 0 ? [100000, 1] : [1, 1])), 2, 1000);
    expect(extreme[0].fractions[0]).toBeCloseTo(10 / 11, 9);
    expect(extreme[0].contentHeight).toBeLessThanOrEqual(extreme[0].height);
  });

  it('moves between rows to the nearest centre and stays put at the edges', () => {
    // A row of 3 above a row of 5 (targets of 3.5 give 3 per row; build by hand from two layouts).
    const rows = buildMosaicRows(items(8), 3.5, 1000);
    expect(rows.map((r) => r.assets.length)).toEqual([3, 3, 2]);
    expect(mosaicRowNavigationTarget(rows, 7, 'ArrowDown')).toBe(7);
    expect(mosaicRowNavigationTarget(rows, 1, 'ArrowUp')).toBe(1);
    expect(mosaicRowNavigationTarget(rows, 1, 'ArrowDown')).toBe(4);
    expect(mosaicRowNavigationTarget(rows, 5, 'ArrowDown')).toBe(7);
    expect(mosaicRowNavigationTarget(rows, 0, 'ArrowLeft')).toBe(0);
    expect(mosaicRowNavigationTarget(rows, 7, 'ArrowRight')).toBe(7);
    const three = buildMosaicRows(items(3), 3.5, 1000);
    const five = buildMosaicRows(items(5), 6.5, 1000);
    const mixed = [three[0], { ...five[0], offsetTop: three[0].height + 8, firstIndex: 3 }];
    // Up from a row of 5 into a row of 3: the third tile of five (centre 0.5) lands on the middle one.
    expect(mosaicRowNavigationTarget(mixed, 5, 'ArrowUp')).toBe(1);
    expect(mosaicRowNavigationTarget(mixed, 1, 'ArrowDown')).toBe(5);
  });
});

describe('laying out again after a change', () => {
  it('gives the rows a whole layout gives, keeping the rows whose Assets are unchanged (property)', () => {
    const size = fc.option(fc.tuple(fc.integer({ min: 1, max: 5000 }), fc.integer({ min: 1, max: 5000 })), { nil: null });
    fc.assert(
      fc.property(fc.array(size, { minLength: 1, maxLength: 80 }), fc.array(fc.tuple(fc.nat(), size), { maxLength: 6 }), fc.integer({ min: -3, max: 3 }), fc.integer({ min: 300, max: 4000 }), (sizes, changes, grow, width) => {
        const before = sizes.map((s, i) => ({ assetId: `a${i}`, width: s?.[0] ?? null, height: s?.[1] ?? null }));
        const after = [...before];
        for (const [at, s] of changes) after[at % after.length] = { assetId: after[at % after.length].assetId, width: s?.[0] ?? null, height: s?.[1] ?? null };
        // Assets added at the end, or the last ones removed.
        if (grow > 0) for (let i = 0; i < grow; i++) after.push({ assetId: `n${i}`, width: null, height: null });
        else after.splice(Math.max(1, after.length + grow));
        const u = mosaicTargetPerRow(width);
        const previous = buildMosaicRows(before, u, width);
        const rows = updateMosaicRows(previous, after, u, width);
        expect(rows).toEqual(buildMosaicRows(after, u, width));
        rows.forEach((row, k) => {
          const unchanged = previous[k] && previous[k].assets.length === row.assets.length && row.assets.every((a, j) => a === previous[k].assets[j]);
          expect(row === previous[k]).toBe(!!unchanged);
        });
      }),
    );
  });
});

describe('the virtual window', () => {
  it('mounts at most 120 Assets of 5,000 and covers a 1920 × 1080 viewport at any scroll position (property)', () => {
    const rows = buildMosaicRows(items(5000, (i) => [100 + ((i * 37) % 300), 100 + ((i * 53) % 200)]), mosaicTargetPerRow(1920 - 320), 1920 - 320);
    const total = mosaicContentHeight(rows);
    fc.assert(
      fc.property(fc.integer({ min: -500, max: total + 500 }), (scrollTop) => {
        const w = virtualMosaicWindow(rows, scrollTop, 1080);
        const mounted = rows.slice(w.start, w.end).reduce((n, r) => n + r.assets.length, 0);
        expect(mounted).toBeLessThanOrEqual(120);
        expect(mounted).toBe(w.mounted);
        expect(w.topSpacer).toBeLessThanOrEqual(w.scrollTop);
        expect(total - w.bottomSpacer).toBeGreaterThanOrEqual(Math.min(total, w.scrollTop + 1080));
        expect(w.topSpacer + w.bottomSpacer).toBeLessThan(total);
      }),
      { numRuns: 300 },
    );
  });

  it('clamps a scroll position past the end after the content shrinks', () => {
    const rows = buildMosaicRows(items(12), 6, 1200);
    const w = virtualMosaicWindow(rows, 1e6, 300);
    expect(w.scrollTop).toBe(Math.max(0, mosaicContentHeight(rows) - 300));
    expect(w.end).toBe(rows.length);
  });
});

describe('buckets and retry delays', () => {
  it.each([
    [0, 0, 1, null],
    [100, 60, 1, 128],
    [100, 60, 2, 256],
    [129, 10, 1, 256],
    [400, 300, 1.5, 1024],
    [2000, 10, 1, 1024],
  ])('a %i × %i tile at ratio %f asks for %s', (w, h, dpr, bucket) => {
    expect(tileBucket(w, h, dpr)).toBe(bucket);
  });
  it('steps down on decode failures and stops at 128', () => {
    expect([4096, 2048, 1024, 512, 256].map((b) => stepDown(b))).toEqual([2048, 1024, 512, 256, 128]);
    expect(stepDown(128)).toBeNull();
  });
  it.each([
    ['fit', 1, 1600, 900, 1, 8000, 6000, 2048],
    ['fit', 1, 1600, 900, 2, null, null, 4096],
    ['actual_size', 1, 1600, 900, 1, 800, 600, 1024],
    ['zoomed', 0.25, 1600, 900, 1, 8000, 6000, 2048],
    ['fit', 1, 100, 100, 1, null, null, 256],
  ] as const)('viewer %s at zoom %f chooses %i', (mode, zoom, sw, sh, dpr, w, h, bucket) => {
    expect(viewerBucket({ mode, zoom, stageWidth: sw, stageHeight: sh, dpr, sourceWidth: w, sourceHeight: h })).toBe(bucket);
  });
  it('waits as the Parts give it, with a spread by creation order', () => {
    expect([1, 2, 3, 4, 5].map((n) => coordinatorRetryDelay(n, 0))).toEqual([160, 320, 640, 1280, 1280].map((d) => Math.min(1600, d)));
    expect(coordinatorRetryDelay(1, 2)).toBe(160 + 58 % 53);
    expect([1, 5, 6, 9].map((n) => schedulerRetryDelay(n, 0))).toEqual([160, 2400, 2400, 2400]);
    expect(schedulerRetryDelay(1, 3)).toBe(160 + ((3 * 37) % 71));
  });
});
