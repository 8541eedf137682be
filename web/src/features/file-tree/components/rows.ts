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

// The rows to render for a scroll position, with a few rows of overscan.
export function visibleRange(count: number, scrollTop: number, height: number, overscan = 8): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + height) / ROW_HEIGHT) + overscan);
  return [first, last];
}
