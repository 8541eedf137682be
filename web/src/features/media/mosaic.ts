// The library's justified mosaic: rows of Assets sized by aspect ratio, the
// virtual window that mounts only the rows near the viewport (at most 120 media
// nodes), and keyboard targets between rows.

export const MAX_MOUNTED_LIBRARY_MEDIA = 120;
export const MOSAIC_GAP = 8;

export interface MosaicItem {
  assetId: string;
  width: number | null;
  height: number | null;
}

export interface MosaicRow<T extends MosaicItem = MosaicItem> {
  assets: T[];
  fractions: number[];
  height: number;
  contentHeight: number;
  contentWidth: number;
  offsetTop: number;
  firstIndex: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export const mosaicTargetPerRow = (width: number) => clamp(width / 240, 2, 14);

export function aspectRatio(item: MosaicItem): number {
  if (item.width && item.height && item.width > 0 && item.height > 0) return clamp(item.width / item.height, 0.1, 10);
  return 1;
}

export function buildMosaicRows<T extends MosaicItem>(assets: readonly T[], targetPerRow: number, width: number, gap = MOSAIC_GAP): MosaicRow<T>[] {
  const W = Math.max(1, width);
  const u = targetPerRow;
  const perRow = clamp(Math.ceil(u / 1.35), 2, 12);
  const m = clamp(Math.round(W / u), 132, 320);
  const rows: MosaicRow<T>[] = [];
  for (let i = 0; i < assets.length; i += perRow) {
    const slice = assets.slice(i, i + perRow);
    const ratios = slice.map(aspectRatio);
    const sum = ratios.reduce((a, b) => a + b, 0);
    const gaps = (slice.length - 1) * gap;
    const contentHeight = Math.min(m, (W - gaps) / sum);
    rows.push({
      assets: slice,
      fractions: ratios.map((r) => r / sum),
      height: m,
      contentHeight,
      contentWidth: Math.min(W, contentHeight * sum + gaps),
      offsetTop: rows.length * (m + gap),
      firstIndex: i,
    });
  }
  return rows;
}

// The same rows as buildMosaicRows, keeping each row of `previous` (laid out for
// the same width, target and gap) whose Assets are the same objects in the same
// places: a row's layout depends only on its own Assets, the width and the
// target, so a size learnt for one Asset lays out one row again instead of the
// whole library, and unchanged rows keep their identity (their views need not be
// drawn again).
export function updateMosaicRows<T extends MosaicItem>(previous: readonly MosaicRow<T>[], assets: readonly T[], targetPerRow: number, width: number, gap = MOSAIC_GAP): MosaicRow<T>[] {
  if (!previous.length) return buildMosaicRows(assets, targetPerRow, width, gap);
  const perRow = clamp(Math.ceil(targetPerRow / 1.35), 2, 12);
  const rows: MosaicRow<T>[] = [];
  for (let i = 0, k = 0; i < assets.length; i += perRow, k++) {
    const end = Math.min(assets.length, i + perRow);
    const old = previous[k];
    let same = !!old && old.firstIndex === i && old.assets.length === end - i && old.offsetTop === k * (old.height + gap);
    for (let j = i; same && j < end; j++) same = old.assets[j - i] === assets[j];
    if (same) {
      rows.push(old);
      continue;
    }
    const row = buildMosaicRows(assets.slice(i, end), targetPerRow, width, gap)[0];
    rows.push({ ...row, offsetTop: k * (row.height + gap), firstIndex: i });
  }
  return rows;
}

export const mosaicContentHeight = (rows: readonly MosaicRow[]) => (rows.length ? rows[rows.length - 1].offsetTop + rows[rows.length - 1].height : 0);

export interface MosaicWindow {
  start: number; // first mounted row
  end: number; // one past the last mounted row
  topSpacer: number;
  bottomSpacer: number;
  scrollTop: number; // clamped
  mounted: number; // media nodes mounted
}

export const defaultOverscan = (viewportHeight: number) => Math.max(1800, 3.25 * viewportHeight);

export function virtualMosaicWindow(rows: readonly MosaicRow[], scrollTop: number, viewportHeight: number, overscan = defaultOverscan(viewportHeight), maxMounted = MAX_MOUNTED_LIBRARY_MEDIA): MosaicWindow {
  const total = mosaicContentHeight(rows);
  if (rows.length === 0) return { start: 0, end: 0, topSpacer: 0, bottomSpacer: 0, scrollTop: 0, mounted: 0 };
  const top = clamp(scrollTop, 0, Math.max(0, total - viewportHeight));
  const bottom = top + viewportHeight;
  // The first row that reaches the scroll position.
  let lo = 0;
  let hi = rows.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].offsetTop + rows[mid].height < top) lo = mid + 1;
    else hi = mid;
  }
  let start = lo;
  let end = lo + 1;
  let mounted = rows[lo].assets.length;
  while (end < rows.length && rows[end].offsetTop < bottom && mounted + rows[end].assets.length <= maxMounted) {
    mounted += rows[end].assets.length;
    end++;
  }
  for (;;) {
    const above = start > 0 ? rows[start - 1] : null;
    const below = end < rows.length ? rows[end] : null;
    const da = above && above.offsetTop + above.height >= top - overscan && mounted + above.assets.length <= maxMounted ? top - (above.offsetTop + above.height) : Infinity;
    const db = below && below.offsetTop <= bottom + overscan && mounted + below.assets.length <= maxMounted ? below.offsetTop - bottom : Infinity;
    if (da === Infinity && db === Infinity) break;
    if (da <= db) {
      start--;
      mounted += rows[start].assets.length;
    } else {
      mounted += rows[end].assets.length;
      end++;
    }
  }
  const topSpacer = rows[start].offsetTop;
  const lastBottom = rows[end - 1].offsetTop + rows[end - 1].height;
  return { start, end, topSpacer, bottomSpacer: total - lastBottom, scrollTop: top, mounted };
}

// The row holding the Asset at a global index.
export function rowOf(rows: readonly MosaicRow[], index: number): number {
  let lo = 0;
  let hi = rows.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (rows[mid].firstIndex <= index) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

const centres = (row: MosaicRow) => {
  let at = 0;
  return row.fractions.map((f) => {
    const c = at + f / 2;
    at += f;
    return c;
  });
};

// The Asset index a key moves to (the same index when there is nowhere to go).
export function mosaicRowNavigationTarget(rows: readonly MosaicRow[], index: number, key: string): number {
  const count = rows.length ? rows[rows.length - 1].firstIndex + rows[rows.length - 1].assets.length : 0;
  if (count === 0) return index;
  if (key === 'ArrowLeft') return Math.max(0, index - 1);
  if (key === 'ArrowRight') return Math.min(count - 1, index + 1);
  if (key !== 'ArrowUp' && key !== 'ArrowDown') return index;
  const r = rowOf(rows, index);
  const next = key === 'ArrowUp' ? r - 1 : r + 1;
  if (next < 0 || next >= rows.length) return index;
  const here = centres(rows[r])[index - rows[r].firstIndex];
  const there = centres(rows[next]);
  let best = 0;
  for (let i = 1; i < there.length; i++) if (Math.abs(there[i] - here) < Math.abs(there[best] - here)) best = i;
  return rows[next].firstIndex + best;
}

export const mosaicTargetScrollTop = (row: MosaicRow, viewportHeight: number) => Math.max(0, row.offsetTop - viewportHeight / 2);
