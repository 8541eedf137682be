import { describe, expect, it } from 'vitest';
import type { CrystalEntry } from '../../../platform/ipc/commands';
import { buildTopoModel, crystalsSharing } from './model';
import { conceptAnchors, frame, makeScene, nodeRadius, step } from './physics';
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
