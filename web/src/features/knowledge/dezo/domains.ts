// Domain names in the interface language. Translations are kept per Vault in the
// key-value store file "domain-translations-v1.json". Names missing for a language are
// ensured by one job at a time: names already written in the interface's script are
// taken as they are (Chinese converted between Simplified and Traditional), the others
// go to the web view's on-device translator when it has one; this web view has none,
// so those names stay as written and the status says so.
import { create } from 'zustand';
import { useEffect } from 'react';
import { errorText } from '../../../base/async';
import { plugins } from '../../../platform/ipc';
import type { UiLocale } from '../../../platform/i18n';

export const TRANSLATION_STORE = 'domain-translations-v1.json';
const LITERAL = new Set(['Sarvoketra', 'iOS']);
const BRIDGE_WAIT_MS = 2000;

export function fnv1a32(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

export const vaultTranslationKey = (vaultPath: string) => `vault-${fnv1a32(vaultPath)}`;

type Entries = Record<string, Partial<Record<UiLocale, string>>>;
export type TranslationPhase = 'idle' | 'preparing' | 'translating' | 'ready' | 'unavailable' | 'error';

interface TranslationState {
  vaultPath: string | null;
  entries: Entries;
  phase: TranslationPhase;
  progress: number | null;
  error: string | null;
  revision: number;
}

export const useDomainTranslationStore = create<TranslationState>(() => ({ vaultPath: null, entries: {}, phase: 'idle', progress: null, error: null, revision: 0 }));

/* ------------------------------------------------------------------ scripts */

export type Script = 'ko' | 'ja' | 'zh' | 'en';
export type Target = 'en' | 'zh-Hans' | 'zh-Hant' | 'ja' | 'ko';

// The language a name is written in, by its script: Hangul, kana, Han, else English.
export function detectScript(name: string): Script {
  if (/[\u1100-\u11ff\u3130-\u318f\uac00-\ud7af]/.test(name)) return 'ko';
  if (/[\u3040-\u30ff\u31f0-\u31ff]/.test(name)) return 'ja';
  if (/[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/.test(name)) return 'zh';
  return 'en';
}

export function targetFor(language: UiLocale): Target {
  if (language === 'zh-CN') return 'zh-Hans';
  if (language === 'zh-TW') return 'zh-Hant';
  return language;
}

// Chinese names count as written in both Chinese scripts.
export const scriptMatches = (script: Script, target: Target): boolean =>
  script === 'zh' ? target === 'zh-Hans' || target === 'zh-Hant' : script === target;

const QUOTES = /^["'\u201c\u201d\u2018\u2019\u300c\u300d\u300e\u300f]+|["'\u201c\u201d\u2018\u2019\u300c\u300d\u300e\u300f]+$/g;

// A translator's answer, trimmed and without surrounding quotes; empty keeps the source.
export function cleanTranslation(result: string, source: string): string {
  const t = result.trim().replace(QUOTES, '').trim();
  return t === '' ? source : t;
}

type Convert = (text: string) => string;
let converters: Promise<{ toSimplified: Convert; toTraditional: Convert }> | null = null;

function chineseConverters() {
  converters ??= Promise.all([import('opencc-js/t2cn'), import('opencc-js/cn2t')]).then(([t2cn, cn2t]) => ({
    toSimplified: t2cn.Converter({ from: 'tw', to: 'cn' }),
    toTraditional: cn2t.Converter({ from: 'cn', to: 'tw' }),
  }));
  return converters;
}

// The result in the interface's Chinese script (others unchanged).
export async function toInterfaceScript(text: string, language: UiLocale): Promise<string> {
  if (language !== 'zh-CN' && language !== 'zh-TW') return text;
  const c = await chineseConverters();
  return language === 'zh-CN' ? c.toSimplified(text) : c.toTraditional(text);
}

/* ------------------------------------------------------------------ device translator */

export class TranslatorUnavailable extends Error {
  constructor() {
    super('no on-device translation for this language pair');
  }
}

export interface DeviceTranslator {
  translate(names: readonly string[], from: Script, to: Target, onProgress: (pct: number) => void): Promise<string[]>;
}

interface WebTranslator {
  availability(o: { sourceLanguage: string; targetLanguage: string }): Promise<string>;
  create(o: { sourceLanguage: string; targetLanguage: string; monitor?: (m: EventTarget) => void }): Promise<{ translate(t: string): Promise<string>; destroy(): void }>;
}

const webLanguage = (t: Script | Target) => (t === 'zh-Hans' ? 'zh' : t);

// The web view's built-in translator; without one, a platform bridge is waited for
// up to 2 s (only the mobile build has one) before the job counts as unavailable.
export const webViewTranslator: DeviceTranslator = {
  async translate(names, from, to, onProgress) {
    const find = () => (globalThis as { Translator?: WebTranslator }).Translator;
    let api = find();
    for (let waited = 0; !api && waited < BRIDGE_WAIT_MS; waited += 100) {
      await new Promise((r) => setTimeout(r, 100));
      api = find();
    }
    if (!api) throw new TranslatorUnavailable();
    const pair = { sourceLanguage: webLanguage(from), targetLanguage: webLanguage(to) };
    if ((await api.availability(pair)) === 'unavailable') throw new TranslatorUnavailable();
    const translator = await api.create({
      ...pair,
      monitor: (m) => m.addEventListener('downloadprogress', (e) => {
        const { loaded, total } = e as unknown as { loaded: number; total?: number };
        onProgress(total ? (loaded / total) * 100 : loaded * 100);
      }),
    });
    try {
      const out: string[] = [];
      for (const n of names) out.push(await translator.translate(n));
      return out;
    } finally {
      translator.destroy();
    }
  },
};

let deviceTranslator: DeviceTranslator = webViewTranslator;
export function setDeviceTranslator(t: DeviceTranslator | null): void {
  deviceTranslator = t ?? webViewTranslator;
}

/* ------------------------------------------------------------------ the document */

const loads = new Map<string, Promise<Entries>>();

function readDocument(vaultPath: string): Promise<Entries> {
  let p = loads.get(vaultPath);
  if (!p) {
    p = (async () => {
      try {
        await plugins.store.load(TRANSLATION_STORE);
        const [doc, present] = await plugins.store.get(TRANSLATION_STORE, vaultTranslationKey(vaultPath));
        if (!present || !doc || typeof doc !== 'object') return {};
        // version 1 and 2 keep the same entries
        const d = doc as { schemaVersion?: unknown; entries?: unknown };
        return d.entries && typeof d.entries === 'object' && !Array.isArray(d.entries) ? (d.entries as Entries) : {};
      } catch {
        return {};
      }
    })();
    loads.set(vaultPath, p);
  }
  return p;
}

async function saveDocument(vaultPath: string, entries: Entries): Promise<void> {
  await plugins.store.load(TRANSLATION_STORE);
  await plugins.store.set(TRANSLATION_STORE, vaultTranslationKey(vaultPath), { schemaVersion: 2, provider: 'device-system', entries });
  await plugins.store.save(TRANSLATION_STORE);
}

/* ------------------------------------------------------------------ jobs */

let chain: Promise<void> = Promise.resolve();
const jobs = new Map<string, Promise<void>>();

function setStatus(vaultPath: string, patch: Partial<TranslationState>): void {
  const s = useDomainTranslationStore.getState();
  if (s.vaultPath !== vaultPath) return;
  useDomainTranslationStore.setState({ ...patch, revision: s.revision + 1 });
}

// Translates the names missing for a language and stores them; answers the entries after.
export async function runTranslationJob(vaultPath: string, language: UiLocale, names: readonly string[], entries: Entries): Promise<TranslationPhase> {
  const target = targetFor(language);
  const groups = new Map<Script, string[]>();
  for (const n of names) {
    const s = detectScript(n);
    groups.set(s, [...(groups.get(s) ?? []), n]);
  }
  let phase: TranslationPhase = 'ready';
  let error: string | null = null;
  setStatus(vaultPath, { phase: 'preparing', progress: null, error: null });
  for (const [script, group] of groups) {
    let results: string[];
    if (scriptMatches(script, target)) results = group;
    else {
      try {
        setStatus(vaultPath, { phase: 'translating' });
        results = await deviceTranslator.translate(group, script, target, (pct) => setStatus(vaultPath, { progress: Math.max(0, Math.min(100, pct)) }));
      } catch (e) {
        if (phase !== 'error') phase = e instanceof TranslatorUnavailable ? 'unavailable' : 'error';
        if (!(e instanceof TranslatorUnavailable)) error = errorText(e);
        continue;
      }
    }
    for (let i = 0; i < group.length; i++) {
      const value = await toInterfaceScript(cleanTranslation(results[i] ?? '', group[i]), language);
      entries[group[i]] = { ...entries[group[i]], [language]: value };
    }
  }
  try {
    await saveDocument(vaultPath, entries);
  } catch (e) {
    console.warn('[DomainTranslation] the translations were not saved:', errorText(e));
  }
  setStatus(vaultPath, { entries: { ...entries }, phase, progress: phase === 'ready' ? 100 : null, error });
  return phase;
}

// Ensures the given names for a language: one job per Vault, language and set of
// names, after all earlier jobs.
export function ensureDomainTranslations(vaultPath: string, language: UiLocale, domains: readonly string[]): Promise<void> {
  return readDocument(vaultPath).then((entries) => {
    const names = [...new Set(domains.map((d) => d.trim()).filter((d) => d && !LITERAL.has(d)))].sort();
    const s = useDomainTranslationStore.getState();
    if (s.vaultPath !== vaultPath) useDomainTranslationStore.setState({ vaultPath, entries, phase: 'idle', progress: null, error: null });
    if (language === 'en') return;
    const missing = names.filter((n) => !entries[n]?.[language]);
    if (missing.length === 0) {
      if (useDomainTranslationStore.getState().phase === 'idle') setStatus(vaultPath, { phase: 'ready', progress: 100 });
      return;
    }
    const key = `${vaultPath}\u0000${language}\u0000${missing.join('\u0000')}`;
    let job = jobs.get(key);
    if (!job) {
      job = chain.then(() => runTranslationJob(vaultPath, language, missing, entries)).then(() => undefined, () => undefined);
      chain = job;
      jobs.set(key, job);
    }
    return job;
  });
}

export function displayDomain(domain: string, language: UiLocale): string {
  if (language === 'en' || LITERAL.has(domain)) return domain;
  return useDomainTranslationStore.getState().entries[domain]?.[language] ?? domain;
}

// Every stored translation of a domain (recall resolves typed names through them).
export function domainDisplayAliases(domain: string): string[] {
  return Object.values(useDomainTranslationStore.getState().entries[domain] ?? {}).filter((v): v is string => typeof v === 'string' && v !== '');
}

export function useDomainTranslations(domains: readonly string[], language: UiLocale, vaultPath: string | null) {
  const key = domains.join('\u0000');
  useEffect(() => {
    if (vaultPath) void ensureDomainTranslations(vaultPath, language, domains);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, language, vaultPath]);
  useDomainTranslationStore((s) => s.revision);
  return useDomainTranslationStore((s) => s.phase);
}

export function domainTranslationStatusKey(phase: TranslationPhase): string | null {
  if (phase === 'preparing') return 'core.translation_preparing';
  if (phase === 'translating') return 'core.translation_translating';
  if (phase === 'unavailable') return 'core.translation_unavailable';
  return null;
}

// The status line: the phase's text, its "…" replaced by " · " and the percentage
// while a download reports progress.
export function domainTranslationStatusText(phase: TranslationPhase, progress: number | null, t: (key: string) => string): string | null {
  const key = domainTranslationStatusKey(phase);
  if (!key) return null;
  const text = t(key);
  if ((phase === 'preparing' || phase === 'translating') && progress !== null) return `${text.replace(/…$/, '')} · ${Math.round(progress)}%`;
  return text;
}
