// The tree flattened to the rows on screen (expanded folders' children inline).
import type { FileNode } from '../../../workbench';

export interface Row {
  node: FileNode;
  depth: number;
  kind: 'node' | 'empty';
}

export function flattenTree(nodes: readonly FileNode[], depth = 0, out: Row[] = []): Row[] {
  for (const node of nodes) {
    out.push({ node, depth, kind: 'node' });
    if (node.isDir && node.isExpanded && node.children) {
      if (node.children.length === 0) out.push({ node, depth: depth + 1, kind: 'empty' });
      else flattenTree(node.children, depth + 1, out);
    }
  }
  return out;
}

export const ROW_HEIGHT = 28;

export const OVERSCAN = 8;

// The rows to render for a scroll position, with a few rows of overscan.
export function visibleRange(count: number, scrollTop: number, height: number, overscan = OVERSCAN): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + height) / ROW_HEIGHT) + overscan);
  return [first, last];
}

// At least as many as `visibleRange` gives for this height at any scroll position:
// rows keyed by their index modulo this count never share a key.
export const slotCount = (height: number, overscan = OVERSCAN): number => Math.ceil(height / ROW_HEIGHT) + 2 * overscan + 1;

// The tree renders its rows in blocks: the rendered range changes only when the
// first visible row enters another block of RENDER_STEP rows, and reaches
// RENDER_STEP rows past the block on both sides, so most scrolled frames change
// no row and the web view only moves what it already painted.
export const RENDER_STEP = 16;

// The block's first row for a scroll position: what the view re-renders on.
export const renderBlock = (scrollTop: number): number => Math.floor(scrollTop / ROW_HEIGHT / RENDER_STEP) * RENDER_STEP;

// The rows rendered for a block and a view height, and the slots they are keyed by.
export function renderedRows(count: number, block: number, height: number): { first: number; last: number; slots: number } {
  const span = height + RENDER_STEP * ROW_HEIGHT;
  const [first, last] = visibleRange(count, block * ROW_HEIGHT, span, RENDER_STEP);
  return { first, last, slots: slotCount(span, RENDER_STEP) };
}

// The indices [first, last) in the order of their slots (index modulo `slots`), not
// in their own order: an element refilled for another index keeps its place among
// its siblings, so scrolling never moves an element (which restyles it and lays it
// out afresh).
export function bySlot(first: number, last: number, slots: number): number[] {
  const out: number[] = [];
  for (let slot = 0; slot < slots; slot++) {
    const i = first + ((((slot - first) % slots) + slots) % slots);
    if (i < last) out.push(i);
  }
  return out;
}
