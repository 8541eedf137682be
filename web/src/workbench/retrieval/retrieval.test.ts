import { afterEach, describe, expect, it, vi } from 'vitest';
import { buildPlan, extractRuleFilters, isNavQuery, isTagQuery, parseSlotText, RetrievalAgent, RetrievalAgentError, type RecallPlan } from './retrieval-agent';
import { parseCount, parseTimeRange } from './time-range';
import { embedQueryWithGracefulDegrade, QueryEmbeddingError, setQueryEmbedder } from './search-service';

const NOW = new Date(2026, 11, 26, 15, 30); // local time
const local = (iso: string) => {
  const d = new Date(iso);
  return [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds(), d.getMilliseconds()];
};

describe('time phrases', () => {
  it.each([
    ['近三天的会议录音', [2026, 12, 24, 0, 0, 0, 0], [2026, 12, 26, 23, 59, 59, 999]],
    ['2026年3月到7月', [2026, 3, 1, 0, 0, 0, 0], [2026, 7, 31, 23, 59, 59, 999]],
    ['过去两周', [2026, 12, 13, 0, 0, 0, 0], [2026, 12, 26, 23, 59, 59, 999]],
    ['last 3 months', [2026, 9, 26, 0, 0, 0, 0], [2026, 12, 26, 23, 59, 59, 999]],
    ['最近二十三天', [2026, 12, 4, 0, 0, 0, 0], [2026, 12, 26, 23, 59, 59, 999]],
    ['2026-01-05 到 2026-02-01', [2026, 1, 5, 0, 0, 0, 0], [2026, 2, 1, 23, 59, 59, 999]],
    ['2025年13月', [2025, 12, 1, 0, 0, 0, 0], [2025, 12, 31, 23, 59, 59, 999]],
    ['半个月', [2026, 12, 12, 0, 0, 0, 0], [2026, 12, 26, 23, 59, 59, 999]],
    ['yesterday', [2026, 12, 25, 0, 0, 0, 0], [2026, 12, 25, 23, 59, 59, 999]],
    ['上个月', [2026, 11, 1, 0, 0, 0, 0], [2026, 11, 30, 23, 59, 59, 999]],
    ['2024年的笔记', [2024, 1, 1, 0, 0, 0, 0], [2024, 12, 31, 23, 59, 59, 999]],
  ])('%s', (text, from, to) => {
    const r = parseTimeRange(text, NOW)!;
    expect(local(r.from)).toEqual(from);
    expect(local(r.to)).toEqual(to);
  });

  it('refuses a reversed date span and a zero count', () => {
    expect(parseTimeRange('2026-03-01 到 2026-01-01', NOW)).toBeNull();
    expect(parseTimeRange('最近0天', NOW)).toBeNull();
    expect([parseCount('十五'), parseCount('二十'), parseCount('两'), parseCount('十十')]).toEqual([15, 20, 2, null]);
  });
});

describe('query plans', () => {
  it.each([
    ['#design', { intent: 'tag', tag: 'design' }],
    ['roadmap.md', { intent: 'navigation', navigation_query: 'roadmap.md' }],
    ['我上周的截图', { intent: 'modal_semantic', modality_hint: 'image' }],
    ['how does recall rank hits', { intent: 'semantic' }],
    ['roadmap', { intent: 'navigation' }],
  ])('%s', (q, expected) => {
    expect(buildPlan(q, true)).toMatchObject({ ...expected, compiled_by: 'rules', profiles: ['default_search'] });
  });

  it('tells navigation queries apart', () => {
    expect([isNavQuery('roadmap.md'), isNavQuery('r'), isNavQuery('two words'), isTagQuery('#'), isTagQuery(' #x ')]).toEqual([true, false, false, false, true]);
  });

  it('a chat plan uses the rules without settings and only the modality profile', async () => {
    const plan = (await RetrievalAgent.compile('近三天的会议录音', { mode: 'chat', now: NOW })) as RecallPlan;
    expect(plan).toMatchObject({ intent: 'modal_semantic', modality_hint: 'audio', profiles: ['search_audio'], compiled_by: 'rules' });
    expect(plan.filters?.time_range?.label).toBe('近三天');
    expect(extractRuleFilters('关于预算的已验证结晶，设计项目，归档', NOW)).toMatchObject({
      domain_raw: '预算', project_raw: '设计', artifact_type: 'crystal', confidence_band: { min: 0.8 }, status_raw: 'archived',
    });
    expect(extractRuleFilters('我的项目', NOW).project_raw).toBeUndefined();
  });

  it('reads slot JSON from a fenced block or the outer braces, else fails with the text', () => {
    expect(parseSlotText('```json\n{"domain":"x"}\n```')).toEqual({ domain: 'x' });
    expect(parseSlotText('sure: {"project": "p"} ok')).toEqual({ project: 'p' });
    expect(() => parseSlotText('no json')).toThrow(new RetrievalAgentError('sse_parse_failed', 'RA SSE did not contain valid slot JSON (no json)'));
  });

  it('model slots need complete settings', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(RetrievalAgent.compile('x', { mode: 'chat', settings: { apiKey: '', serverUrl: 'http://127.0.0.1:1' }, now: NOW })).rejects.toMatchObject({
      name: 'RetrievalAgentError', code: 'settings_missing', message: 'RA model settings are incomplete',
    });
    warn.mockRestore();
  });
});

describe('query embedding', () => {
  afterEach(() => setQueryEmbedder(null));
  it('degrades to no vector only for exhausted embedding capacity', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    setQueryEmbedder(async () => {
      throw new QueryEmbeddingError('embed_text 403', 403, 'MMC_EMBEDDING_TOKENS_EXHAUSTED', 'embedding_tokens');
    });
    expect(await embedQueryWithGracefulDegrade({}, 'q')).toEqual({ queryVector: [], vectorDegraded: true });
    expect(warn).toHaveBeenCalledWith('[CFP] Embedding capacity exhausted — degraded to BM25 + Crystal');
    setQueryEmbedder(async () => {
      throw new QueryEmbeddingError('embed_text 403', 403, 'FORBIDDEN', 'auth');
    });
    await expect(embedQueryWithGracefulDegrade({}, 'q')).rejects.toThrow('embed_text 403');
  });
});
