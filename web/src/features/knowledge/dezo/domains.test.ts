import { afterEach, describe, expect, it, vi } from 'vitest';

const saved = vi.hoisted(() => new Map<string, unknown>());
vi.mock('../../../platform/ipc', () => ({
  plugins: {
    store: {
      load: async () => undefined,
      get: async (_f: string, k: string) => [saved.get(k), saved.has(k)],
      set: async (_f: string, k: string, v: unknown) => void saved.set(k, v),
      save: async () => undefined,
    },
  },
}));
import { cleanTranslation, detectScript, runTranslationJob, scriptMatches, setDeviceTranslator, targetFor, TranslatorUnavailable, useDomainTranslationStore, vaultTranslationKey } from './domains';

describe('domain translations', () => {
  afterEach(() => setDeviceTranslator(null));

  it.each([
    ['战略', 'zh'], ['戰略', 'zh'], ['ストラテジー', 'ja'], ['戦略メモ', 'ja'], ['전략', 'ko'], ['Strategy', 'en'], ['Q3 2026', 'en'],
  ] as const)('reads %s as written in %s', (name, script) => {
    expect(detectScript(name)).toBe(script);
  });

  it('takes Chinese names as written for both Chinese interfaces, and nothing else', () => {
    expect(scriptMatches('zh', targetFor('zh-CN'))).toBe(true);
    expect(scriptMatches('zh', targetFor('zh-TW'))).toBe(true);
    expect(scriptMatches('ja', targetFor('ja'))).toBe(true);
    expect(scriptMatches('en', targetFor('ja'))).toBe(false);
    expect(scriptMatches('zh', targetFor('ja'))).toBe(false);
  });

  it.each([
    ['  “战略”  ', '战略'], ['"Strategy"', 'Strategy'], ["'x'", 'x'], ['「設計」', '設計'], ['  ', 'Source'], ['""', 'Source'],
  ])('cleans the answer %j to %j', (raw, clean) => {
    expect(cleanTranslation(raw, 'Source')).toBe(clean);
  });

  it('in a Traditional Chinese interface keeps Chinese names in Traditional script and sends only the others', async () => {
    const asked: [string[], string, string][] = [];
    setDeviceTranslator({
      translate: async (names, from, to) => {
        asked.push([[...names], from, to]);
        return names.map((n) => `“${n === 'Strategy' ? '战略' : n}”`);
      },
    });
    useDomainTranslationStore.setState({ vaultPath: '/v', entries: {}, phase: 'idle' });
    const entries = {};
    const phase = await runTranslationJob('/v', 'zh-TW', ['Strategy', '设计'], entries);
    expect(phase).toBe('ready');
    expect(asked).toEqual([[['Strategy'], 'en', 'zh-Hant']]);
    expect(entries).toEqual({ Strategy: { 'zh-TW': '戰略' }, 设计: { 'zh-TW': '設計' } });
    expect(useDomainTranslationStore.getState().progress).toBe(100);
    expect(saved.get(vaultTranslationKey('/v'))).toEqual({ schemaVersion: 2, provider: 'device-system', entries });
  });

  it('without a translator stores what needs none and says the rest is unavailable', async () => {
    setDeviceTranslator({ translate: async () => { throw new TranslatorUnavailable(); } });
    useDomainTranslationStore.setState({ vaultPath: '/v', entries: {}, phase: 'idle' });
    const entries = {};
    expect(await runTranslationJob('/v', 'zh-CN', ['Strategy', '戰略'], entries)).toBe('unavailable');
    expect(entries).toEqual({ 戰略: { 'zh-CN': '战略' } });
    expect(useDomainTranslationStore.getState().phase).toBe('unavailable');
  });
});
