import { describe, expect, it } from 'vitest';
import type { CrystalEntry } from '../../../platform/ipc/commands';
import { buildTopoModel, crystalsSharing } from './model';
import { conceptAnchors, frame, makeScene, nodeRadius, step, type Scene } from './physics';
import { anchorsFor, shownFor } from './TopologyView';

const e = (path: string, o: Partial<CrystalEntry> = {}): CrystalEntry => ({
  file_path: path, revision_marker: '', crystal_type: 'crystal', status: 'crystallized', confidence: 0.5, domain: ['A'], connections: [], sarv_id: '',
  lineage_parents: [], title: '', created_at: '', updated_at: '', lineage_source: '', original_file: '', origin_source: '', ...o,
});

describe('buildTopoModel', () => {
  it('two crystals naming "pricing" without a direct link share one concept with one bridge', () => {
    const m = buildTopoModel([e('/v/a.md', { connections: ['pricing'] }), e('/v/b.md', { connections: ['pricing'], domain: ['B'] })]);
    const c = m.nodes.find((n) => n.band === 'concept')!;
    expect(c).toMatchObject({ id: 'pricing', refs: 2, bridges: 1, conceptDomains: ['A', 'B'] });
    expect(crystalsSharing(m, 'pricing').map((n) => n.id)).toEqual(['/v/a.md', '/v/b.md']);
  });
  it('a direct link removes the bridge; lineage resolves by id, then base name (last wins)', () => {
    const m = buildTopoModel([
      e('/v/a.md', { connections: ['b', 'pricing'], lineage_parents: ['crys-root'] }),
      e('/v/b.md', { connections: ['pricing'] }),
      e('/v/root.md', { sarv_id: 'crys-root', crystal_type: 'note' }),
    ]);
    expect(m.edges.filter((x) => x.kind === 'lineage')).toEqual([{ from: '/v/a.md', to: '/v/root.md', kind: 'lineage' }]);
    expect(m.nodes.find((n) => n.id === 'pricing')!.bridges).toBe(0);
    expect(m.stats).toMatchObject({ crystals: 2, ore: 1, concepts: 1, lineageEdges: 1 });
  });
  it.each([
    ['an identifier-shaped token that resolves to nothing is dropped', [e('/v/a.md', { connections: ['crys-0a1b2c3d'] }), e('/v/b.md', { connections: ['crys-0a1b2c3d'] })], { concepts: 0, droppedUuidTokens: 2 }],
    ['a parent token that is the crystal\u2019s own base name becomes a concept (once: folded)', [e('/v/a.md', { lineage_parents: ['a'] })], { concepts: 0, conceptsFolded: 1, lineageEdges: 0 }],
  ])('%s', (_n, entries, stats) => expect(buildTopoModel(entries).stats).toMatchObject(stats));
  it('with rare concepts shown, a once-mentioned concept is a node with no bridges', () => {
    const m = buildTopoModel([e('/v/a.md', { connections: ['lonely'] })], { conceptMinRefs: 1 });
    expect(m.nodes.find((n) => n.id === 'lonely')).toMatchObject({ band: 'concept', bridges: 0, refs: 1 });
  });
});

describe('what the canvas shows and the layout', () => {
  const m = buildTopoModel([
    e('/v/a.md', { connections: ['pricing'], lineage_parents: ['p'] }),
    e('/v/b.md', { connections: ['pricing'] }),
    e('/v/p.md', { connections: ['other'] }),
    e('/v/q.md', { connections: ['other'] }),
  ]);
  it('shows concepts only without a selection; a crystal shows its focus concept, its partners and its lineage', () => {
    expect(shownFor(m, null).nodes.every((n) => n.band === 'concept')).toBe(true);
    const s = shownFor(m, '/v/a.md');
    expect(s.focus).toBe('pricing');
    expect(s.nodes.map((n) => n.id).sort()).toEqual(['/v/a.md', '/v/b.md', '/v/p.md', 'other', 'pricing']);
    expect(s.edges.some((x) => x.kind === 'lineage')).toBe(true);
  });
  it('anchors concepts on rings and settles', () => {
    const ring = conceptAnchors(8, 800, 600);
    expect(ring[0]).toEqual({ x: 400, y: 300 });
    expect(Math.hypot(ring[1].x - 400, (ring[1].y - 300) / 0.74)).toBeCloseTo(96 + Math.min(104, 0.32 * 600), 5);
    expect(nodeRadius({ id: 'x', label: '', band: 'crystal', confidence: 0.5, domain: '' })).toBe(12);
    const shown = shownFor(m, '/v/a.md');
    const scene = makeScene(m, shown.nodes, shown.edges, anchorsFor(m, shown, 800, 600), 800, 600);
    let frames = 0;
    while (frame(scene) && frames < 2000) frames++;
    expect(frames).toBeLessThan(2000);
    expect(step(scene)).toBeLessThan(12);
  });
});

describe('the overlap push', () => {
  // Every pair tested directly: what the grid must find.
  function reference(s: Scene): void {
    const n = s.bodies.length;
    const fx = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      for (let j = i + 1; j < n; j++) {
        const a = s.bodies[i];
        const b = s.bodies[j];
        const dx = b.x - a.x;
        const dy = b.y - a.y;
        const min = a.r + b.r + 56;
        const d = Math.hypot(dx, dy);
        if (d >= min) continue;
        const push = 1.5 * (min - d);
        const ux = d > 1e-6 ? dx / d : 1;
        const uy = d > 1e-6 ? dy / d : 0;
        fx[i] -= push * ux;
        fx[j] += push * ux;
        a.vy -= ((push * uy) / 6) * (1 / 240);
        b.vy += ((push * uy) / 6) * (1 / 240);
      }
    }
    for (let i = 0; i < n; i++) s.bodies[i].vx += (fx[i] / 6) * (1 / 240);
  }

  it('pushes exactly the pairs closer than their radii plus 56, spread out, clustered or on one spot', () => {
    let seed = 7;
    const rand = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    for (const spread of [3000, 300, 0]) {
      const bodies = Array.from({ length: 240 }, (_, i) => ({
        id: `n${i}`, node: { id: `n${i}`, label: '', band: 'ore', confidence: 0, domain: '' } as never,
        x: spread ? rand() * spread - spread / 2 : 5, y: spread ? rand() * spread * 0.6 : 5, vx: 0, vy: 0, ax: 0, ay: 0, r: 7 + (i % 5) * 6,
      }));
      const scene: Scene = { bodies, springs: [], width: 800, height: 600, dragged: null, pointer: null };
      const copy: Scene = { ...scene, bodies: bodies.map((b) => ({ ...b, ax: b.x, ay: b.y })) };
      scene.bodies.forEach((b) => { b.ax = b.x; b.ay = b.y; });
      const before = copy.bodies.map((b) => ({ ...b }));
      step(scene);
      reference(copy);
      copy.bodies.forEach((b, i) => {
        // the reference stops at the velocity; the step also damps and moves
        const vx = b.vx * 0.955;
        const vy = b.vy * 0.955;
        expect(scene.bodies[i].vx).toBeCloseTo(vx, 9);
        expect(scene.bodies[i].vy).toBeCloseTo(vy, 9);
        expect(scene.bodies[i].x).toBeCloseTo(before[i].x + vx / 240, 9);
      });
    }
  });
});
