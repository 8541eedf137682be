import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { interpolate, mapNavLang, registerDictionary, translate, useLocaleStore, dumpNamespace, type Dictionary } from './index';
import { en } from './locales/en';
import { zhCN } from './locales/zh-CN';
import { zhTW } from './locales/zh-TW';
import { ja } from './locales/ja';
import { ko } from './locales/ko';
import { NAMESPACES } from './locales/namespaces';
import { getCurrentLocale, setUiLocale, uiLocaleSettled } from './index';
import { installLanguageOutputSettingsBridge, type LanguageOutputBridge } from '../settings/language';
import { installTestHost } from '../../../test-support/bridge-events';

describe('mapNavLang', () => {
  it.each([
    [null, 'en'],
    ['', 'en'],
    ['zh-HK', 'zh-TW'],
    ['zh-Hant-TW', 'zh-TW'],
    ['zh-TW', 'zh-TW'],
    ['zh-mo', 'zh-TW'],
    ['zh-SG', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['zh-Hans', 'zh-CN'],
    ['ja-JP', 'ja'],
    ['ko', 'ko'],
    ['pt-BR', 'en'],
    ['en-GB', 'en'],
  ])('%j → %s', (tag, want) => {
    expect(mapNavLang(tag)).toBe(want);
  });
});

describe('interpolate', () => {
  it.each([
    ['Retrying in {sec}s', { sec: 5 }, 'Retrying in 5s'],
    ['Retrying in {sec}s', {}, 'Retrying in {sec}s'],
    ['Retrying in {sec}s', { sec: null }, 'Retrying in {sec}s'],
    ['Retrying in {sec}s', undefined, 'Retrying in {sec}s'],
    ['{a}{a} {b_2}', { a: 'x', b_2: 0 }, 'xx 0'],
    ['{not a name}', { 'not a name': 1 }, '{not a name}'],
  ])('%j with %j', (text, values, want) => {
    expect(interpolate(text, values as Record<string, unknown> | undefined)).toBe(want);
  });
});

describe('lookup along the fallback chains', () => {
  afterEach(() => useLocaleStore.setState({ uiLocale: 'en' }));
  it('falls back zh-TW → zh-CN → en, then to the last key segment', () => {
    registerDictionary('zh-CN', { ...zhCN, test_only: { cn: '简体', both: '简体两者' } });
    registerDictionary('zh-TW', { ...zhTW, test_only: { both: '繁體兩者' } });
    registerDictionary('en', { ...en, test_only: { cn: 'simplified', en_only: 'english {x}' } });
    expect(translate('zh-TW', 'test_only.cn')).toBe('简体');
    expect(translate('zh-TW', 'test_only.both')).toBe('繁體兩者');
    expect(translate('zh-TW', 'test_only.en_only', { x: 1 })).toBe('english 1');
    expect(translate('ja', 'test_only.cn')).toBe('simplified');
    expect(translate('en', 'sidebar.ctx_rename')).toBe('ctx_rename');
    useLocaleStore.setState({ uiLocale: 'zh-TW' });
    expect(JSON.parse(dumpNamespace('test_only'))).toEqual({ cn: '简体', both: '繁體兩者', en_only: 'english {x}' });
    registerDictionary('zh-CN', zhCN);
    registerDictionary('zh-TW', zhTW);
    registerDictionary('en', en);
  });
});

describe('loading a language', () => {
  // A fresh module holds only what the page starts with: the English texts.
  const freshI18n = async () => {
    vi.resetModules();
    return import('./index');
  };

  it('applies a language once its whole fallback chain is loaded, the latest request winning', async () => {
    const i18n = await freshI18n();
    expect(i18n.isUiLocaleLoaded('en')).toBe(true);
    expect(i18n.isUiLocaleLoaded('zh-TW')).toBe(false);
    i18n.applyUiLocaleProjection('zh-TW');
    // Until the texts are there the interface stays in its language, never shows keys.
    expect(i18n.getCurrentLocale()).toBe('en');
    expect(i18n.t('common.cancel')).toBe('Cancel');
    await i18n.uiLocaleSettled();
    expect(i18n.getCurrentLocale()).toBe('zh-TW');
    expect(document.documentElement.lang).toBe('zh-TW');
    expect(i18n.isUiLocaleLoaded('zh-CN')).toBe(true);
    expect(i18n.t('common.cancel')).toBe((zhTW.common as Dictionary).cancel);

    i18n.applyUiLocaleProjection('ko');
    const slow = i18n.uiLocaleSettled();
    i18n.applyUiLocaleProjection('en');
    expect(i18n.getCurrentLocale()).toBe('en');
    await slow;
    await i18n.uiLocaleSettled();
    expect(i18n.getCurrentLocale()).toBe('en');
    expect(i18n.isUiLocaleLoaded('ko')).toBe(true);
    expect(i18n.isUiLocaleLoaded('ja')).toBe(false);
  });
});

describe('a change of language', () => {
  it("goes through the settings layer's writer when it is active, else shows and goes to the native side", async () => {
    const native: unknown[] = [];
    const uninstall = installTestHost(async (cmd, args) => void native.push([cmd, args]));
    try {
      await setUiLocale('zh-HK');
      expect([getCurrentLocale(), native]).toEqual(['zh-TW', [['set_ui_locale', { locale: 'zh-TW' }]]]);
      const asked: string[] = [];
      const handle = installLanguageOutputSettingsBridge({ setUiLocale: async (l: string) => (asked.push(l), { ok: true }) } as unknown as LanguageOutputBridge);
      try {
        await setUiLocale('ja');
      } finally {
        handle!.close();
      }
      // The writer's controller shows and stores it (here: only records it).
      expect([asked, getCurrentLocale(), native.length]).toEqual([['ja'], 'zh-TW', 1]);
    } finally {
      uninstall();
      useLocaleStore.setState({ uiLocale: 'en' });
      await uiLocaleSettled();
    }
  });
});

function flatten(d: Dictionary, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(d)) {
    if (typeof v === 'string') out.set(prefix + k, v);
    else for (const [kk, vv] of flatten(v, `${prefix}${k}.`)) out.set(kk, vv);
  }
  return out;
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return name === 'locales' ? [] : sources(p);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [p] : [];
  });
}

describe('the dictionaries', () => {
  const english = flatten(en);
  const others = { 'zh-CN': zhCN, 'zh-TW': zhTW, ja, ko };

  it('every key the interface names exists in English', () => {
    const ns = NAMESPACES.join('|');
    // A constant named *_ID holds an identifier (an adapter's, say), not a message key.
    const keyLiteral = new RegExp(`(?<!_ID = )['"\`]((?:${ns})\\.[a-z0-9_]+(?:\\.[a-z0-9_]+)*)['"\`]`, 'g');
    const missing: string[] = [];
    for (const file of sources(join(__dirname, '../..'))) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(keyLiteral)) if (!english.has(m[1])) missing.push(`${file}: ${m[1]}`);
    }
    expect(missing).toEqual([]);
  });

  it('every text looked up by a literal key has that key in English', () => {
    const lookup = /(?<![\w.])(?:t|uiText)\(\s*['"`]([^'"`$]+)['"`]/g;
    const missing: string[] = [];
    for (const file of sources(join(__dirname, '../..'))) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(lookup)) if (!english.has(m[1])) missing.push(`${file}: ${m[1]}`);
    }
    expect(missing).toEqual([]);
  });

  it.each(Object.entries(others))('%s has the namespaces, only English keys and the same placeholders', (_l, dict) => {
    for (const n of NAMESPACES) expect(typeof dict[n]).toBe('object');
    const placeholders = (s: string) => [...s.matchAll(/\{[A-Za-z0-9_]+\}/g)].map((m) => m[0]).sort();
    for (const [key, text] of flatten(dict)) {
      expect(english.has(key), key).toBe(true);
      expect(placeholders(text), key).toEqual(placeholders(english.get(key)!));
    }
  });

  // Texts that may stay as they are: the product's names, and "OK" (the usual button in Japanese).
  const SAME_IN_EVERY_LANGUAGE = new Set([
    'OK', 'Vavodo Dezo', 'Dodi', 'Rived Evor', 'Vized', 'Raruv Ezoza', 'Zudavod', 'Vorir', 'v2.0.0 — The Sarvok',
  ]);
  const lettersOf = (s: string) => s.replace(/\{[A-Za-z0-9_]+\}/g, '').replace(/[^A-Za-z]/g, '');

  it.each(Object.entries(others))('%s translates every English text, keeping its placeholders', (_l, dict) => {
    const texts = flatten(dict);
    const missing: string[] = [];
    const untranslated: string[] = [];
    for (const [key, english_] of english) {
      const text = texts.get(key);
      if (text === undefined) missing.push(key);
      else if (text === english_ && lettersOf(english_) !== '' && !SAME_IN_EVERY_LANGUAGE.has(english_)) untranslated.push(key);
    }
    expect(missing).toEqual([]);
    expect(untranslated).toEqual([]);
  });

  it('English has every namespace', () => {
    for (const n of NAMESPACES) expect(typeof en[n]).toBe('object');
  });
});
