import { beforeEach, describe, expect, it, vi } from 'vitest';

// The Vault's files in memory, behind the Vault's file door.
const disk = vi.hoisted(() => new Map<string, string>());
vi.mock('../../platform/ipc', async (orig) => {
  const real = await orig<typeof import('../../platform/ipc')>();
  const { memoryVaultDoor } = await import('../../../test-support/memory-door');
  const door = memoryVaultDoor(disk);
  return {
    ...real,
    invoke: ((name: string, args: Record<string, unknown>, ...rest: unknown[]) =>
      name.startsWith('vault_file_') ? door(name, args) : (real.invoke as (...a: unknown[]) => unknown)(name, args, ...rest)) as typeof real.invoke,
  };
});

import { useAppStore } from '../workspace';
import { consolidateIsotopeBatch, isotopeIdFromPath } from './consolidate';
import {
  buildIsotopeInjection,
  parseInjectable,
  planInjection,
  resolveFramingLang,
  resonancesToInjectable,
  tierConfidence,
  type InjectableIsotope,
} from './isotopes';

const V = '/vaults/Alpha';
const DIR = `${V}/.sarvoketra/isotopes`;

const isoMd = (o: { id: string; trait?: string; tier?: string; confidence?: number; parents?: string[]; event?: string; origin?: string; muted?: boolean; statement?: string }) =>
  [
    '---',
    `id: ${o.id}`,
    `confidence: ${o.confidence ?? 0.4}`,
    'created_at: 2026-01-02T03:04:05Z',
    'lineage:',
    `  parent_ids: [${(o.parents ?? ['ev-1']).join(', ')}]`,
    `sarv:origin_source: "[[${o.origin ?? '/x/Alpha/notes/a.md'}]]"`,
    `isotope:trait_type: ${o.trait ?? 'tone'}`,
    `isotope:tier: ${o.tier ?? 'A'}`,
    'isotope:resonance_log:',
    `  - event_id: ${o.event ?? 'ev-1'}`,
    '    ts: 2026-01-03T00:00:00Z',
    ...(o.muted ? ['isotope:muted: true'] : []),
    '---',
    '## Isotope',
    o.statement ?? 'Prefers short, direct sentences.',
    '> **signal**: "cut the fluff"',
    '',
  ].join('\n');

const item = (id: string, embedding: number[], o: Parameters<typeof isoMd>[0] = { id }) => ({
  path: `.sarvoketra_sys/isotopes/${id}.md`,
  vec_path: `.sarvoketra_sys/isotopes/${id}.vec`,
  markdown: isoMd({ ...o, id }),
  embedding,
});

beforeEach(() => {
  disk.clear();
  useAppStore.setState({ vaultPath: V });
});

describe('tiers', () => {
  it.each([
    ['A', 1, 0.4, 2],
    ['A', 2, 0.65, 1],
    ['A', 3, 0.85, 0],
    ['A', 9, 0.95, 0],
    ['B', 3, 0.62, 2],
    ['B', 5, 0.85, 0],
    ['B', 0, 0.4, 4],
  ] as const)('tier %s with %i sources: %f, %i more to inject', (tier, n, conf, more) => {
    expect(tierConfidence(tier, n)).toBe(conf);
    expect(resonancesToInjectable(tier, n)).toBe(more);
  });

  it.each([
    ['zh-Hant', 'zh-TW'],
    ['zh-HK', 'zh-TW'],
    ['zh', 'zh-CN'],
    ['ja-JP', 'ja'],
    ['ko', 'ko'],
    ['fr', 'en'],
    ['', 'en'],
  ])('framing language of %j is %s', (tag, lang) => expect(resolveFramingLang(tag)).toBe(lang));
});

describe('consolidation', () => {
  it('a tier-A isotope resonating twice goes 0.40 → 0.65 → 0.85 and the injectable event fires once', async () => {
    const events: any[] = [];
    const on = (e: Event) => events.push((e as CustomEvent).detail);
    window.addEventListener('sarvoketra:isotope-injectable', on);
    await consolidateIsotopeBatch(V, [item('iso-0000000a', [1, 0, 0])]);
    await consolidateIsotopeBatch(V, [{ ...item('iso-0000000b', [1, 0.1, 0], { id: 'x', parents: ['ev-2'], event: 'ev-2' }) }]);
    const second = parseInjectable(disk.get(`${DIR}/iso-0000000a.md`)!, { minConfidence: 0 })!;
    expect(second.confidence).toBe(0.65);
    expect(events).toEqual([]);
    await consolidateIsotopeBatch(V, [item('iso-0000000c', [0.9, 0.1, 0], { id: 'y', parents: ['ev-3'], event: 'ev-3' })]);
    window.removeEventListener('sarvoketra:isotope-injectable', on);
    const third = parseInjectable(disk.get(`${DIR}/iso-0000000a.md`)!, { minConfidence: 0 })!;
    expect(third).toMatchObject({ confidence: 0.85, resonanceCount: 3, statement: 'Prefers short, direct sentences.', signal: '"cut the fluff"' });
    expect(events).toEqual([{ id: 'iso-0000000a', trait_type: 'tone', tier: 'A', confidence: 0.85, count: 3 }]);
    expect([...disk.keys()].filter((k) => k.endsWith('.md'))).toEqual([`${DIR}/iso-0000000a.md`]);
  });

  it('cosine 0.77 or another trait makes a file of its own; within one batch a later item resonates with an earlier one', async () => {
    const c = 0.77;
    await consolidateIsotopeBatch(V, [
      item('iso-000000a1', [1, 0]),
      item('iso-000000a2', [c, Math.sqrt(1 - c * c)], { id: '', parents: ['ev-2'], event: 'ev-2' }),
      item('iso-000000a3', [1, 0], { id: '', trait: 'judgment_habit', parents: ['ev-3'] }),
      item('iso-000000a4', [1, 0.01], { id: '', trait: 'judgment_habit', parents: ['ev-4'], event: 'ev-4' }),
    ]);
    expect([...disk.keys()].filter((k) => k.endsWith('.md')).sort()).toEqual([`${DIR}/iso-000000a1.md`, `${DIR}/iso-000000a2.md`, `${DIR}/iso-000000a3.md`]);
    expect(JSON.parse(disk.get(`${DIR}/iso-000000a2.vec`)!)).toHaveLength(2);
    expect(parseInjectable(disk.get(`${DIR}/iso-000000a3.md`)!, { minConfidence: 0 })!.confidence).toBe(0.65);
  });

  it.each([
    ['a path outside the isotope folder', { path: 'notes/evil.md', vec_path: 'notes/evil.vec' }],
    ['a climbing path', { path: '.sarvoketra/isotopes/../../notes/x.md', vec_path: '.sarvoketra/isotopes/../../notes/x.vec' }],
    ['an id that is not an isotope id', { path: '.sarvoketra/isotopes/readme.md', vec_path: '.sarvoketra/isotopes/readme.vec' }],
    ['a vector path of another id', { path: '.sarvoketra/isotopes/iso-11111111.md', vec_path: '.sarvoketra/isotopes/iso-22222222.vec' }],
  ])('skips %s and writes nothing', async (_n, paths) => {
    await consolidateIsotopeBatch(V, [{ ...item('iso-11111111', [1]), ...paths }]);
    expect([...disk.keys()]).toEqual([]);
  });

  it('skips an item without a trait type or a parent id, and stops when the Vault changes', async () => {
    const noParent = { ...item('iso-33333333', [1]), markdown: isoMd({ id: 'iso-33333333', parents: [] }).replace('  parent_ids: []', '  parent_ids: []') };
    await consolidateIsotopeBatch(V, [noParent]);
    expect(disk.size).toBe(0);
    useAppStore.setState({ vaultPath: '/vaults/Beta' });
    await consolidateIsotopeBatch(V, [item('iso-44444444', [1])]);
    expect(disk.size).toBe(0);
  });

  it.each([
    ['.sarvoketra/isotopes/iso-abcdef12.md', 'iso-abcdef12'],
    ['.sarvoketra_sys/isotopes/iso-abcdef12-34.md', 'iso-abcdef12-34'],
    ['/abs/.sarvoketra/isotopes/iso-abcdef12.md', null],
    ['.sarvoketra/isotopes/sub/iso-abcdef12.md', null],
  ])('isotope id of %s is %s', (p, id) => expect(isotopeIdFromPath(p, '.md')).toBe(id));
});

describe('injection', () => {
  const iso = (id: string, traitType: string, confidence: number, o: Partial<InjectableIsotope> = {}): InjectableIsotope => ({
    id, traitType, tier: 'B', confidence, title: null, statement: `statement ${id}`, originSource: '', signal: '', createdAt: '', updatedAt: '',
    resonanceCount: 1, lastResonanceAt: '', domain: [], muted: false, ...o,
  });

  it('takes groups in turn, tier-A groups first, at most topN', () => {
    const pool = [
      ...[0.9, 0.85, 0.95, 0.82, 0.81].map((c, i) => iso(`t${i}`, 'tone', c)),
      ...[0.84, 0.83, 0.99, 0.8, 0.88].map((c, i) => iso(`j${i}`, 'judgment_habit', c, { tier: i === 2 ? 'A' : 'B' })),
    ];
    const plan = planInjection(pool, { topN: 8, maxChars: 10_000 });
    expect(plan.kept.map((i) => i.id)).toEqual(['j2', 't2', 'j4', 't0', 'j0', 't1', 'j1', 't3']);
    expect(plan.lines[0]).toBe('- [Judgment] statement j2');
  });

  it('keeps the first line even over the budget, then stops at the first line that does not fit', () => {
    const long = iso('a', 'tone', 0.9, { statement: 'x'.repeat(900) });
    expect(planInjection([long, iso('b', 'tone', 0.85)], { maxChars: 800 }).lines).toHaveLength(1);
    const plan = planInjection([iso('c', 'tone', 0.9), iso('d', 'judgment_habit', 0.85, { statement: 'y'.repeat(700) }), iso('e', 'tone', 0.8)], { maxChars: 800 });
    expect(plan.kept.map((i) => i.id)).toEqual(['c']);
  });

  it('never injects a muted isotope or one whose origin is private', () => {
    const pool = [iso('m', 'tone', 0.99, { muted: true }), iso('p', 'tone', 0.95, { originSource: '[[/v/Private/diary.md]]' }), iso('ok', 'tone', 0.9)];
    expect(selectIds(pool)).toEqual(['ok']);
    expect(buildIsotopeInjection([iso('m', 'tone', 0.99, { muted: true })])).toBe('');
  });

  it('frames other languages with their labels in 【】 and no blank', () => {
    const block = buildIsotopeInjection([iso('a', 'tone', 0.9)], { outputLanguage: 'ja' });
    expect(block.split('\n').at(-1)).toBe('- 【トーン】statement a');
    expect(block.startsWith('## ')).toBe(true);
  });

  it('parses only isotopes over the minimum with a trait, tier A or B and a statement', () => {
    expect(parseInjectable(isoMd({ id: 'iso-1', confidence: 0.85 }))?.traitType).toBe('tone');
    expect(parseInjectable(isoMd({ id: 'iso-1', confidence: 0.79 }))).toBeNull();
    expect(parseInjectable(isoMd({ id: 'iso-1', confidence: 0.9, tier: 'C' }))).toBeNull();
    expect(parseInjectable(isoMd({ id: 'iso-1', confidence: 0.9, statement: '' }))).toBeNull();
    expect(parseInjectable(isoMd({ id: 'iso-1', confidence: 0.9, muted: true }))?.muted).toBe(true);
  });

  const selectIds = (pool: InjectableIsotope[]) => planInjection(pool, { isPrivate: (p) => p.includes('/Private/') }).kept.map((i) => i.id);
});
