// Performance marks of the first Vault load of the page, one of each name: the
// start, the tree set, the manifest walked, its tags read, and the first frame
// that shows tree rows. The web benchmarks read them; they cost nothing else.
const marked = new Set<string>();

export function loadMark(name: string): void {
  if (marked.has(name)) return;
  marked.add(name);
  try {
    performance.mark(name);
  } catch {
    // marks are optional
  }
}

// After the next frame has been painted.
export function markTreePainted(): void {
  if (!marked.has('files:tree-painted')) requestAnimationFrame(() => setTimeout(() => loadMark('files:tree-painted'), 0));
}
