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

// One step of the simulation; answers the sum of squared velocities.
export function step(s: Scene): number {
  const n = s.bodies.length;
  const fx = new Float64Array(n);
  const fy = new Float64Array(n);
  const assocRest = 0.3 * Math.min(s.width, s.height);
  for (const sp of s.springs) {
    const a = s.bodies[sp.a];
    const b = s.bodies[sp.b];
    const p = sp.kind === 'lineage' ? LINEAGE : { ...ASSOC, rest: assocRest };
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const d = Math.hypot(dx, dy) || 1e-6;
    const ux = dx / d;
    const uy = dy / d;
    const rel = (b.vx - a.vx) * ux + (b.vy - a.vy) * uy;
    const f = p.k * (d - p.rest) + p.c * rel;
    fx[sp.a] += f * ux;
    fy[sp.a] += f * uy;
    fx[sp.b] -= f * ux;
    fy[sp.b] -= f * uy;
  }
  // Overlaps: only bodies in the same or a neighbouring cell can be closer than
  // their radii plus 56, so the pairs are found through a grid of that size.
  let maxR = 0;
  for (const b of s.bodies) if (b.r > maxR) maxR = b.r;
  const cell = 2 * maxR + 56;
  const grid = new Map<number, number[]>();
  const keyOf = (cx: number, cy: number) => cx * 73856093 + cy * 19349663;
  for (let i = 0; i < n; i++) {
    const b = s.bodies[i];
    const k = keyOf(Math.floor(b.x / cell), Math.floor(b.y / cell));
    const list = grid.get(k);
    if (list) list.push(i);
    else grid.set(k, [i]);
  }
  for (let i = 0; i < n; i++) {
    const a = s.bodies[i];
    const cx = Math.floor(a.x / cell);
    const cy = Math.floor(a.y / cell);
    for (let gx = cx - 1; gx <= cx + 1; gx++) {
      for (let gy = cy - 1; gy <= cy + 1; gy++) {
        const list = grid.get(keyOf(gx, gy));
        if (!list) continue;
        for (const j of list) {
          if (j <= i) continue;
          const b = s.bodies[j];
          const dx = b.x - a.x;
          const dy = b.y - a.y;
          const min = a.r + b.r + 56;
          if (Math.abs(dx) >= min || Math.abs(dy) >= min) continue;
          const d = Math.hypot(dx, dy);
          if (d >= min) continue;
          const push = 1.5 * (min - d);
          const ux = d > 1e-6 ? dx / d : 1;
          const uy = d > 1e-6 ? dy / d : 0;
          fx[i] -= push * ux;
          fy[i] -= push * uy;
          fx[j] += push * ux;
          fy[j] += push * uy;
        }
      }
    }
    fx[i] += ANCHOR_K * (a.ax - a.x);
    fy[i] += ANCHOR_K * (a.ay - a.y);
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

// One animation frame; answers whether the animation goes on.
export function frame(s: Scene): boolean {
  let energy = 0;
  for (let i = 0; i < STEPS_PER_FRAME; i++) energy = step(s);
  return energy > REST_ENERGY || s.dragged !== null;
}
