import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RecallHit } from '../../../platform/ipc/commands';
import { buildCrystalFilters, computeResultStats, detectSynthesisIntent, groupByDomain, groupByMonth, hitAbsolutePath, matchSource, resolveDomain, routeRecall, unescapeNewlines } from './logic';
import { coercePinnedView, createPinnedView, serializeView } from './pinned';
import { peekSynthesis, seedPinnedSynthesis, synthesize } from './synthesis';
import { parse } from 'yaml';

let n = 0;
const hit = (o: { path?: string; media?: string; domain?: string[]; created?: string; crystal?: boolean; title?: string } = {}): RecallHit => ({
  file_path: o.path ?? `/V/h${n++}.md`,
  filename: (o.path ?? `h${n}.md`).split('/').pop()!,
  title: o.title ?? null,
  snippet: 's',
  media_type: o.media ?? 'text',
  artifact_type: o.crystal === false ? 'note' : 'crystal',
  locator: { kind: 'whole_file' },
  revision_marker: '',
  trust_evidence: { routing_path: [], confidence: 0.5, lineage: [], access_scope: '' },
  crystal_meta: o.crystal === false ? null : { sarv_id: '', type: 'crystal', status: 'crystallized', confidence: 0.5, domain: o.domain ?? [], tags: [], lineage_source: '', created_at: o.created ?? null },
});

describe('intent words', () => {
  it.each([
    ['how has my view on pricing evolved over time', 'evolution'],
    ['我对定价的看法是怎么一步步走到今天的', 'evolution'],
    ['How did the plan change', 'evolution'],
    ['history of the roadmap', 'evolution'],
    ['give me a summary of pricing', 'digest'],
    ['综合来看我的判断', 'digest'],
    ['what do I think about sync', 'digest'],
    ['my stance on remote work', 'digest'],
    ['overviews are nice', null],
    ['notes about tides', null],
  ])('%s → %s', (q, want) => expect(detectSynthesisIntent(q, {})).toBe(want));

  it('a modality turns synthesis off and routing goes by statistics', () => {
    const hits = [hit({ media: 'image', path: '/V/a.png' }), hit({ media: 'video', path: '/V/b.mp4' })];
    expect(routeRecall({ modality: 'image' }, hits, 'how has it evolved over time').skill).toBe('multimodal');
    expect(routeRecall({}, hits, 'how has it evolved over time').skill).toBe('evolution');
  });
});

describe('routing scores', () => {
  const day = (d: number) => new Date(Date.UTC(2026, 0, 1 + d)).toISOString();
  it.each([
    ['only images and videos: gallery (two rich kinds)', [hit({ media: 'image', path: '/V/a.png' }), hit({ path: '/V/b.mov', media: 'other' })], {}, 'multimodal'],
    ['5 crystals, 4 in one domain: islands', [...[0, 1, 2, 3].map((i) => hit({ domain: ['A'], created: day(i * 20) })), hit({ domain: ['B'], created: day(90) })], {}, 'island'],
    ['the same with a time range filter: timeline', [...[0, 1, 2, 3].map(() => hit({ domain: ['A'] })), hit({ domain: ['B'] })], { filters: { time_range: { from: '2026' } } }, 'timeline'],
    ['dated over a month without a domain majority: timeline', [0, 10, 20, 30, 40].map((i) => hit({ domain: [`D${i}`], created: day(i) })), {}, 'timeline'],
    ['a filter with plain hits: domain groups', [hit(), hit()], { filters: { status_raw: 'archived' } }, 'filter'],
    ['nothing special: the plain list', [hit(), hit()], {}, 'semantic'],
  ] as const)('%s', (_n, hits, plan, want) => {
    expect(routeRecall(plan as never, hits as unknown as RecallHit[], 'something').skill).toBe(want);
  });

  it('counts buckets, rich kinds and domain shares', () => {
    const s = computeResultStats([hit({ media: 'pdf' }), hit({ media: 'audio' }), hit({ domain: ['A', ' A '] }), hit({ domain: ['A'] }), hit({ domain: ['B'] })]);
    expect(s.buckets).toEqual({ image: 0, audio: 1, video: 0, document: 4 });
    expect(s).toMatchObject({ richKinds: 1, domainTagged: 3, distinctDomains: 2 });
    expect(s.topDomainShare).toBeCloseTo(2 / 3);
  });
});

describe('filters and grouping', () => {
  it('builds crystal filters, clamping and swapping the confidence band', () => {
    expect(buildCrystalFilters({}, null)).toBeNull();
    expect(buildCrystalFilters({ status_raw: ' archived ', time_range: { from: ' 2026-01-01 ', to: '' }, confidence_band: { min: 1.4, max: 0.2 } }, 'Ops')).toEqual({
      status: ['archived'], domain: ['Ops'], created_after: '2026-01-01', confidence_min: 0.2, confidence_max: 1,
    });
  });
  it('resolves a typed domain by name, translation, then display name', () => {
    const vocab = ['Strategy', 'Health'];
    expect(resolveDomain(' strategy ', vocab, () => [], () => [])).toBe('Strategy');
    expect(resolveDomain('战略', vocab, (d) => (d === 'Strategy' ? ['战略'] : []), () => [])).toBe('Strategy');
    expect(resolveDomain('건강', vocab, () => [], (d) => (d === 'Health' ? ['건강'] : []))).toBe('Health');
    expect(resolveDomain('nothing', vocab, () => [], () => [])).toBeNull();
  });
  it('groups by domain (undomained last, larger first, then by name) and by month (undated last)', () => {
    const hs = [hit({ domain: ['B'] }), hit({ domain: [] }), hit({ domain: ['A'] }), hit({ domain: ['B'] }), hit({ domain: ['C'] })];
    expect(groupByDomain(hs).map((g) => [g.key, g.hits.length])).toEqual([['B', 2], ['A', 1], ['C', 1], ['', 1]]);
    const dated = [hit({ created: '2026-03-05T00:00:00Z' }), hit({ created: '2025-12-01T00:00:00Z', path: '/V/x.md' }), { ...hit(), crystal_meta: null, file_path: '/V/f.md' }, { ...hit(), crystal_meta: null, file_path: '/V/u.md' }];
    const { groups, approximate } = groupByMonth(dated, (p) => (p === '/V/f.md' ? Date.UTC(2026, 1, 10) : null));
    expect(groups.map((g) => [g.key, g.hits.length])).toEqual([['2026-03', 1], ['2026-02', 1], ['2025-12', 1], ['', 1]]);
    expect(approximate).toBe(true);
  });
  it('matches a source by index, by path, then by name', () => {
    const hs = [hit({ path: '/V/notes/a.md', title: 'Alpha' }), hit({ path: '/V/notes/b.md' })];
    expect(matchSource(hs, { index: 2 })).toBe(hs[1]);
    expect(matchSource(hs, { path: './notes/b.md' })).toBe(hs[1]);
    expect(matchSource(hs, { title: 'alpha' })).toBe(hs[0]);
    expect(matchSource(hs, { path: 'x/A' })).toBe(hs[0]);
    expect(matchSource(hs, { title: 'zzz' })).toBeNull();
    expect(hitAbsolutePath('/V', './a//b.md')).toBe('/V/a/b.md');
    expect(unescapeNewlines({ a: ['x\\ny'], b: { c: 'p\\nq' } })).toEqual({ a: ['x\ny'], b: { c: 'p\nq' } });
  });
});

describe('pinned views and syntheses', () => {
  const fetchMock = vi.fn();
  beforeEach(() => {
    vi.stubGlobal('fetch', fetchMock);
    fetchMock.mockReset();
  });
  afterEach(() => vi.unstubAllGlobals());
  const settings = { serverUrl: 'http://127.0.0.1:9', apiKey: 'k' };

  it('two identical digest requests cost one cloud call', async () => {
    fetchMock.mockImplementation(async () => new Response(JSON.stringify({ status: 'success', synthesis: { answer: 'A', prose: 'line\\nnext [1]', sources: [] } }), { status: 200 }));
    const hs = [hit({ path: '/V/one.md' })];
    const [a, b] = await Promise.all([synthesize('digest', 'q1', hs, settings, 'en'), synthesize('digest', ' q1 ', hs, settings, 'en')]);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(a).toEqual({ answer: 'A', prose: 'line\nnext [1]', sources: [] });
    expect(b).toEqual(a);
    expect(peekSynthesis('q1')?.kind).toBe('digest');
  });

  it('a pinned view round-trips through its file and its seed answers without a call', async () => {
    const v = createPinnedView({ query: ' my take on pricing ', filters: { domain_raw: 'Strategy' }, synthesisKind: 'digest', synthesis: { answer: 'kept' } });
    const text = serializeView(v);
    const back = coercePinnedView(parse(text.split('---')[1]));
    expect(back).toMatchObject({ id: v.id, query: 'my take on pricing', title: ' my take on pricing ', filters: { domain_raw: 'Strategy' }, synthesisKind: 'digest', synthesis: { answer: 'kept' }, profiles: ['default_search'] });
    seedPinnedSynthesis('digest', back!.query, back!.synthesis!);
    expect(await synthesize('digest', 'my take on pricing', [hit()], settings, 'en')).toEqual({ answer: 'kept' });
    expect(fetchMock).not.toHaveBeenCalled();
    expect(coercePinnedView({ id: '../x', query: 'q' })).toBeNull();
    expect(coercePinnedView({ id: 'view-1', query: '' })).toBeNull();
  });
});

describe('opening a recalled hit', () => {
  it.each([
    ['an audio hit plays from the start of its range', { kind: 'audio', ms_range: [42_500, 50_000] }, 'audio', 'Talk.m4a', '__audio_engine__', [['/V/Talk.m4a', 42_500]]],
    ['a plain audio file plays from the start', { kind: 'whole_file' }, 'file', 'Memo.mp3', '__audio_engine__', [['/V/Memo.mp3', 0]]],
    ['a note opens its file', { kind: 'whole_file' }, 'text', 'Note.md', '/V/Note.md', []],
  ])('%s', async (_what, locator, media, path, active, played) => {
    const { registerService, useAppStore } = await import('../../../workbench');
    const { openRecallHit } = await import('./open');
    const heard: [string, number][] = [];
    registerService('audio-open-at', async (p, ms) => void heard.push([p, ms]));
    useAppStore.setState({ vaultPath: '/V', activeFile: null, openTabs: [] });
    openRecallHit('/V', { file_path: `./${path}`, media_type: media, locator: locator as RecallHit['locator'] });
    expect(useAppStore.getState().activeFile).toBe(active);
    expect(heard).toEqual(played);
  });
});
