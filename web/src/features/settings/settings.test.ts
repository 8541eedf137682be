import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectiveSystemPrompt } from '../../workbench';
import { createKeyValidator, type KeyStatus } from './connection';
import { SETTINGS_CENTER_COPY, getSettingsCenterCopy } from './copy';
import { cleanPromptName } from './persona/plain';
import { isValidPersonaName, validateMemoryRetrievalMode, validatePersonaName } from './persona/rules';
import { runFactoryReset, type FactoryResetPorts } from './reset';
import { SECTIONS, filterSections } from './sections';

describe('persona names', () => {
  it.each([
    ['The Architect', true],
    ['Editor', true],
    ['a'.repeat(120), true],
    ['한국어 페르소나', true],
    ['Café', true], // NFC
    ['Cafe\u0301', false], // the same name, not in NFC
    ['a'.repeat(121), false],
    ['😀'.repeat(120), true], // counted as code points, not UTF-16 units
    ['😀'.repeat(121), false],
    [' Leading', false],
    ['Trailing ', false],
    ['', false],
    ['.', false],
    ['..', false],
    ['ends.', false],
    ['CON', false],
    ['con.txt', false],
    ['Com1.anything.md', false],
    ['LPT9', false],
    ['COM0', true],
    ['CONSOLE', true],
    ['a/b', false],
    ['a\\b', false],
    ['a:b', false],
    ['a*b', false],
    ['a?b', false],
    ['a"b', false],
    ['a<b', false],
    ['a>b', false],
    ['a|b', false],
    ['tab\there', false],
    ['nul\u0000', false],
    ['del\u007f', false],
    ['line\nbreak', false],
    ['notes.MD', false],
    ['notes.md', false],
    ['notes.mdx', true],
  ])('%j → %s', (name, ok) => {
    expect(isValidPersonaName(name)).toBe(ok);
    if (ok) expect(validatePersonaName(name)).toBe(name);
    else expect(() => validatePersonaName(name)).toThrow('Invalid Persona name.');
  });

  it('refuses what is not a text, and checks memory modes', () => {
    expect(isValidPersonaName(7)).toBe(false);
    expect(['always', 'smart', 'off'].map(validateMemoryRetrievalMode)).toEqual(['always', 'smart', 'off']);
    for (const bad of ['Smart', '', null, 1]) expect(() => validateMemoryRetrievalMode(bad)).toThrow('Invalid memory retrieval mode.');
  });

  it('the add dialog trims the name and removes the characters a file name cannot hold', () => {
    expect(cleanPromptName('  a/b\\c:d*e?f"g<h>i|j  ')).toBe('abcdefghij');
    expect(cleanPromptName(' /// ')).toBe('');
  });
});

describe('the effective system prompt', () => {
  it.each([
    [undefined, 'P'],
    ['legacy', 'P'],
    ['ready', 'P'],
    ['recovering', ''],
    ['poisoned', ''],
    ['unbound', ''],
    ['anything else', ''],
  ])('in state %s is %j', (state, want) => {
    expect(effectiveSystemPrompt({ systemPrompt: 'P', ...(state === undefined ? {} : { personaAuthorityState: state }) })).toBe(want);
  });
});

describe('section search', () => {
  const en = getSettingsCenterCopy('en');
  const detail = (s: (typeof SECTIONS)[number]) => ('copy' in s.detail ? en[s.detail.copy] : 'text' in s.detail ? s.detail.text : s.detail.key);
  const ids = (q: string, copy = en) => filterSections(q, copy, detail).map((s) => s.id);
  it.each([
    ['', SECTIONS.map((s) => s.id)],
    ['   ', SECTIONS.map((s) => s.id)],
    ['spell', ['editor']],
    ['  SPELL ', ['editor']],
    ['api key', ['account']],
    ['reverify', ['privacy']],
    ['factory reset', ['advanced']],
    ['deck', ['prism']],
    ['persona', ['memory']],
    ['메모리', ['memory']],
    ['whisper', ['models']],
    ['nothing like this', []],
  ])('%j → %j', (q, want) => {
    expect(ids(q)).toEqual(want);
  });

  it('searches the language section by the copy of the current language', () => {
    expect(ids('인터페이스', getSettingsCenterCopy('ko'))).toEqual(['language']);
    expect(ids('interface language')).toEqual(['language']);
  });

  it('answers the copy of the interface language, and English for any other', () => {
    expect(getSettingsCenterCopy('ko').settings).toBe('설정');
    expect(getSettingsCenterCopy('fr')).toBe(SETTINGS_CENTER_COPY.en);
    expect(getSettingsCenterCopy('__proto__')).toBe(SETTINGS_CENTER_COPY.en);
    for (const table of Object.values(SETTINGS_CENTER_COPY)) expect(Object.keys(table).sort()).toEqual(Object.keys(SETTINGS_CENTER_COPY.en).sort());
  });
});

describe('the API key field', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function harness(accepts: (key: string) => boolean, delays: Record<string, number> = {}) {
    const checked: string[] = [];
    const stored: string[] = [];
    const statuses: KeyStatus[] = [];
    let cleared = 0;
    const v = createKeyValidator({
      check: (key) => {
        checked.push(key);
        return new Promise((r) => setTimeout(() => r(accepts(key)), delays[key] ?? 10));
      },
      store: async (key) => void stored.push(key),
      clear: async () => void cleared++,
      status: (s) => void statuses.push(s),
    });
    return { v, checked, stored, statuses, cleared: () => cleared };
  }

  it('checks only the last value typed within 800 ms, and stores it when accepted', async () => {
    const h = harness((k) => k === 'sk-good');
    h.v.change('sk-g');
    await vi.advanceTimersByTimeAsync(500);
    h.v.change('sk-goo');
    await vi.advanceTimersByTimeAsync(799);
    h.v.change('sk-good');
    await vi.advanceTimersByTimeAsync(799);
    expect(h.checked).toEqual([]);
    expect(h.statuses.at(-1)).toBe('validating');
    await vi.advanceTimersByTimeAsync(1 + 10);
    expect(h.checked).toEqual(['sk-good']);
    expect(h.stored).toEqual(['sk-good']);
    expect(h.statuses.at(-1)).toBe('online');
  });

  it('never stores a refused key', async () => {
    const h = harness(() => false);
    h.v.change('sk-bad');
    await vi.advanceTimersByTimeAsync(900);
    expect(h.checked).toEqual(['sk-bad']);
    expect(h.stored).toEqual([]);
    expect(h.statuses.at(-1)).toBe('offline');
  });

  it('drops a slow answer for a key that is no longer in the field', async () => {
    const h = harness(() => true, { 'sk-first': 5000, 'sk-second': 10 });
    h.v.change('sk-first');
    await vi.advanceTimersByTimeAsync(900); // the first check is under way
    h.v.change('sk-second');
    await vi.advanceTimersByTimeAsync(900);
    await vi.advanceTimersByTimeAsync(5000); // the first answer arrives late
    expect(h.checked).toEqual(['sk-first', 'sk-second']);
    expect(h.stored).toEqual(['sk-second']);
    expect(h.statuses.at(-1)).toBe('online');
  });

  it('a blank field is offline at once and clears the key; opening with a key checks it without waiting', async () => {
    const h = harness(() => true);
    h.v.change('sk-x');
    h.v.change('  ');
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.checked).toEqual([]);
    expect(h.cleared()).toBe(1);
    expect(h.statuses.at(-1)).toBe('offline');
    h.v.validateNow('sk-open');
    await vi.advanceTimersByTimeAsync(10);
    expect(h.checked).toEqual(['sk-open']);
    expect(h.stored).toEqual(['sk-open']);
  });

  it('after dispose nothing is checked or stored', async () => {
    const h = harness(() => true);
    h.v.change('sk-x');
    h.v.dispose();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.checked).toEqual([]);
    expect(h.stored).toEqual([]);
  });
});

describe('the factory reset', () => {
  function recorder(vertical: boolean, failing: string[] = []) {
    const calls: string[] = [];
    const rec = (name: string) => async () => {
      calls.push(name);
      if (failing.includes(name)) throw new Error('unwritable');
    };
    const ports: FactoryResetPorts = {
      resetShownSettings: (keep) => void calls.push(`shown(keepPersona=${keep})`),
      setUiLocale: (l) => rec(`ui=${l}`)(),
      setOutputLanguage: (l) => rec(`output=${l}`)(),
      resetDeckLanguage: (l) => rec(`deck=${l}`)(),
      clearStoredKey: rec('credential-store'),
      resetMemoryPersona: (v) => rec(`resetMemoryPersona(${v})`)(),
      save: (k, v) => rec(`save ${k}=${JSON.stringify(v)}`)(),
      setTypography: (f, v) => rec(`${f}=${v}`)(),
      vertical: () => vertical,
      vault: () => '/v',
    };
    return { ports, calls };
  }

  it('runs its steps in order, keeping the theme', async () => {
    const { ports, calls } = recorder(false);
    await runFactoryReset(ports);
    expect(calls).toEqual([
      'shown(keepPersona=false)', 'ui=en', 'output=auto', 'deck=en', 'credential-store',
      'save memoryMode="smart"', 'save activePrompt="The Architect"',
      'save nightWatchEnabled=false', 'save nightWatchFolders=[]', 'save nightWatchSchedule="04:00"',
      'editorFontSize=17', 'editorLineHeight=1.5', 'editorSpellCheck=false',
    ]);
    expect(calls.some((c) => /theme/i.test(c))).toBe(false);
  });

  it('with the memory persona in charge, resets it through the controllers and keeps the shown persona', async () => {
    const { ports, calls } = recorder(true, ['credential-store']);
    await runFactoryReset(ports);
    expect(calls[0]).toBe('shown(keepPersona=true)');
    expect(calls).toContain('resetMemoryPersona(/v)');
    expect(calls.some((c) => c.startsWith('save memoryMode') || c.startsWith('save activePrompt'))).toBe(false);
    // a failing step does not stop the rest
    expect(calls.at(-1)).toBe('editorSpellCheck=false');
  });
});
