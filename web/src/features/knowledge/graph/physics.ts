// The graph's layout: concepts anchored on rings by how much they bridge, the nodes
// around a focused concept on a circle, and a small spring simulation (4 steps of
// 1/240 s per frame) that settles the shown nodes near their anchors.
import type { TopoModel, TopoNode } from './model';

export interface Body {
  id: string;
  node: TopoNode;
  x: number;
  y: number;
  vx: number;
  vy: number;
  ax: number; // anchor
  ay: number;
  r: number;
}

export interface Spring {
  a: number;
  b: number;
  kind: 'lineage' | 'assoc';
}

export const STEPS_PER_FRAME = 4;
const DT = 1 / 240;
const MASS = 6;
const LINEAGE = { k: 120, c: 15, rest: 110 };
const ASSOC = { k: 46, c: 9 };
const ANCHOR_K = 8;
const DRAG = { k: 460, c: 34 };
const DAMP = 0.955;
export const REST_ENERGY = 12;

export function nodeRadius(n: TopoNode): number {
  if (n.band === 'concept') return 9 + 1.7 * Math.sqrt(n.bridges ?? 0);
  if (n.band === 'ore') return 7;
  return 8 + 8 * n.confidence;
}

// Anchors of the concepts (ordered by bridges, highest first) around the centre.
export function conceptAnchors(count: number, width: number, height: number): Array<{ x: number; y: number }> {
  const cx = width / 2;
  const cy = height / 2;
  const out: Array<{ x: number; y: number }> = [];
  for (let i = 0; i < count; i++) {
    const z = Math.floor(Math.sqrt(i) * 1.05);
    const slots = Math.max(1, Math.floor(6 + 4.2 * z));
    const angle = ((i % slots) / slots) * 2 * Math.PI + 0.7 * z;
    const radius = z === 0 ? 0 : 96 + z * Math.min(104, (0.32 * Math.min(width, height)) / z);
    out.push({ x: cx + Math.cos(angle) * radius, y: cy + Math.sin(angle) * radius * 0.74 });
  }
  return out;
}

// Anchors of the nodes around a focus, from the top, evenly spaced, kept inside.
export function focusAnchors(count: number, focus: { x: number; y: number }, width: number, height: number): Array<{ x: number; y: number }> {
  const r = Math.min(150, 0.22 * Math.min(width, height));
  return Array.from({ length: count }, (_, i) => {
    const a = -Math.PI / 2 + (i / Math.max(1, count)) * 2 * Math.PI;
    return {
      x: Math.max(60, Math.min(width - 60, focus.x + Math.cos(a) * r)),
      y: Math.max(50, Math.min(height - 50, focus.y + Math.sin(a) * r)),
    };
  });
}

export interface Scene {
  bodies: Body[];
  springs: Spring[];
  width: number;
  height: number;
  dragged: number | null;
  pointer: { x: number; y: number } | null;
}

export function makeScene(model: TopoModel, shown: TopoNode[], edges: Array<{ from: string; to: string; kind: 'lineage' | 'assoc' }>, anchors: Map<string, { x: number; y: number }>, width: number, height: number, previous?: Scene): Scene {
  const old = new Map(previous?.bodies.map((b) => [b.id, b]));
  const bodies: Body[] = shown.map((node) => {
    const a = anchors.get(node.id) ?? { x: width / 2, y: height / 2 };
    const was = old.get(node.id);
    return { id: node.id, node, x: was?.x ?? a.x, y: was?.y ?? a.y, vx: 0, vy: 0, ax: a.x, ay: a.y, r: nodeRadius(node) };
  });
  const index = new Map(bodies.map((b, i) => [b.id, i]));
  const springs: Spring[] = [];
  for (const e of edges) {
    const a = index.get(e.from);
    const b = index.get(e.to);
    if (a !== undefined && b !== undefined) springs.push({ a, b, kind: e.kind });
  }
  void model;
  return { bodies, springs, width, height, dragged: null, pointer: null };
}

// Buffers one scene reuses from step to step.
interface Work {
  fx: Float64Array;
  fy: Float64Array;
  x: Float64Array;
  y: Float64Array;
  r: Float64Array;
  cellOf: Int32Array;
  order: Int32Array;
  start: Int32Array;
  next: Int32Array;
}

const works = new WeakMap<Scene, Work>();

function workFor(s: Scene, n: number): Work {
  let w = works.get(s);
  if (!w || w.x.length < n) {
    w = {
      fx: new Float64Array(n), fy: new Float64Array(n), x: new Float64Array(n), y: new Float64Array(n), r: new Float64Array(n),
      cellOf: new Int32Array(n), order: new Int32Array(n), start: new Int32Array(4 * n + 18), next: new Int32Array(4 * n + 18),
    };
    works.set(s, w);
  }
  return w;
}

// One step of the simulation; answers the sum of squared velocities.
export function step(s: Scene): number {
  const n = s.bodies.length;
  const w = workFor(s, n);
  const { fx, fy, x, y, r } = w;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  let maxR = 0;
  for (let i = 0; i < n; i++) {
    const b = s.bodies[i];
    x[i] = b.x;
    y[i] = b.y;
    r[i] = b.r;
    fx[i] = 0;
    fy[i] = 0;
    if (b.x < minX) minX = b.x;
    if (b.x > maxX) maxX = b.x;
    if (b.y < minY) minY = b.y;
    if (b.y > maxY) maxY = b.y;
    if (b.r > maxR) maxR = b.r;
  }
  const assocRest = 0.3 * Math.min(s.width, s.height);
  for (const sp of s.springs) {
    const a = s.bodies[sp.a];
    const b = s.bodies[sp.b];
    const lineage = sp.kind === 'lineage';
    const k = lineage ? LINEAGE.k : ASSOC.k;
    const c = lineage ? LINEAGE.c : ASSOC.c;
    const rest = lineage ? LINEAGE.rest : assocRest;
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const d = Math.sqrt(dx * dx + dy * dy) || 1e-6;
    const ux = dx / d;
    const uy = dy / d;
    const rel = (b.vx - a.vx) * ux + (b.vy - a.vy) * uy;
    const f = k * (d - rest) + c * rel;
    fx[sp.a] += f * ux;
    fy[sp.a] += f * uy;
    fx[sp.b] -= f * ux;
    fy[sp.b] -= f * uy;
  }
  if (n > 1 && Number.isFinite(maxX - minX + maxY - minY)) overlapForces(w, n, minX, minY, maxX, maxY, maxR);
  for (let i = 0; i < n; i++) {
    const b = s.bodies[i];
    fx[i] += ANCHOR_K * (b.ax - b.x);
    fy[i] += ANCHOR_K * (b.ay - b.y);
  }
  if (s.dragged !== null && s.pointer) {
    const d = s.bodies[s.dragged];
    fx[s.dragged] += DRAG.k * (s.pointer.x - d.x) - DRAG.c * d.vx;
    fy[s.dragged] += DRAG.k * (s.pointer.y - d.y) - DRAG.c * d.vy;
  }
  let energy = 0;
  for (let i = 0; i < n; i++) {
    const b = s.bodies[i];
    b.vx = (b.vx + (fx[i] / MASS) * DT) * DAMP;
    b.vy = (b.vy + (fy[i] / MASS) * DT) * DAMP;
    b.x += b.vx * DT;
    b.y += b.vy * DT;
    energy += b.vx * b.vx + b.vy * b.vy;
  }
  return energy;
}

// Any two bodies closer than their radii plus 56 are pushed apart by 1.5 × the
// overlap. Only bodies in the same or a neighbouring cell of that size can be so
// close: the bodies are sorted into a grid over their bounding box (cells grow when
// the box is wide, so the grid stays small) and each cell is paired with itself and
// the four neighbours after it, so every pair is tested once.
function overlapForces(w: Work, n: number, minX: number, minY: number, maxX: number, maxY: number, maxR: number): void {
  const { fx, fy, x, y, r, cellOf, order } = w;
  let cell = 2 * maxR + 56;
  let cols = Math.floor((maxX - minX) / cell) + 1;
  let rows = Math.floor((maxY - minY) / cell) + 1;
  const limit = 4 * n + 16;
  while (!(cols * rows <= limit)) {
    cell *= 2;
    cols = Math.floor((maxX - minX) / cell) + 1;
    rows = Math.floor((maxY - minY) / cell) + 1;
  }
  const cells = cols * rows;
  if (w.start.length < cells + 1) {
    w.start = new Int32Array(cells + 1);
    w.next = new Int32Array(cells + 1);
  }
  const { start, next } = w;
  start.fill(0, 0, cells + 1);
  for (let i = 0; i < n; i++) {
    const c = Math.floor((y[i] - minY) / cell) * cols + Math.floor((x[i] - minX) / cell);
    cellOf[i] = c;
    start[c + 1]++;
  }
  for (let c = 0; c < cells; c++) start[c + 1] += start[c];
  // Bodies of one cell in index order (a stable counting sort).
  next.set(start.subarray(0, cells + 1));
  for (let i = 0; i < n; i++) order[next[cellOf[i]]++] = i;

  const pair = (i: number, j: number) => {
    const dx = x[j] - x[i];
    const dy = y[j] - y[i];
    const min = r[i] + r[j] + 56;
    const dd = dx * dx + dy * dy;
    if (dd >= min * min) return;
    const d = Math.sqrt(dd);
    const push = 1.5 * (min - d);
    if (d > 1e-6) {
      const px = (push * dx) / d;
      const py = (push * dy) / d;
      fx[i] -= px;
      fy[i] -= py;
      fx[j] += px;
      fy[j] += py;
    } else {
      // On top of each other: the lower index goes left.
      fx[Math.min(i, j)] -= push;
      fx[Math.max(i, j)] += push;
    }
  };
  for (let cy = 0; cy < rows; cy++) {
    for (let cx = 0; cx < cols; cx++) {
      const c = cy * cols + cx;
      const s0 = start[c];
      const s1 = start[c + 1];
      if (s0 === s1) continue;
      for (let p = s0; p < s1; p++) {
        const i = order[p];
        for (let q = p + 1; q < s1; q++) pair(i, order[q]);
        // the neighbours after this cell: right, and the three below
        if (cx + 1 < cols) for (let q = start[c + 1], e = start[c + 2]; q < e; q++) pair(i, order[q]);
        if (cy + 1 < rows) {
          const b = c + cols;
          const from = cx > 0 ? b - 1 : b;
          const to = cx + 1 < cols ? b + 1 : b;
          for (let q = start[from], e = start[to + 1]; q < e; q++) pair(i, order[q]);
        }
      }
    }
  }
}

// One animation frame; answers whether the animation goes on.
export function frame(s: Scene): boolean {
  let energy = 0;
  for (let i = 0; i < STEPS_PER_FRAME; i++) energy = step(s);
  return energy > REST_ENERGY || s.dragged !== null;
}
