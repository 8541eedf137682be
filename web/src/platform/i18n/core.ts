// Interface texts: lookup by "namespace.key" in the five built-in dictionaries
// along the current locale's fallback chain, with "{name}" placeholders.
import { create } from 'zustand';
import { useCallback } from 'react';

export const UI_LOCALES = ['en', 'zh-CN', 'zh-TW', 'ja', 'ko'] as const;
export type UiLocale = (typeof UI_LOCALES)[number];

export interface Dictionary {
  [key: string]: string | Dictionary;
}

export const FALLBACK_CHAINS: Record<UiLocale, UiLocale[]> = {
  en: ['en'],
  'zh-CN': ['zh-CN', 'en'],
  'zh-TW': ['zh-TW', 'zh-CN', 'en'],
  ja: ['ja', 'en'],
  ko: ['ko', 'en'],
};

const dictionaries: Partial<Record<UiLocale, Dictionary>> = {};

export function registerDictionary(locale: UiLocale, dict: Dictionary): void {
  dictionaries[locale] = dict;
}

export function hasDictionary(locale: UiLocale): boolean {
  return dictionaries[locale] !== undefined;
}

export function isUiLocale(v: unknown): v is UiLocale {
  return typeof v === 'string' && (UI_LOCALES as readonly string[]).includes(v);
}

export function mapNavLang(tag: string | null | undefined): UiLocale {
  if (!tag) return 'en';
  const l = tag.toLowerCase();
  if (l.startsWith('zh-hant') || l === 'zh-tw' || l === 'zh-hk' || l === 'zh-mo' || l.startsWith('zh-tw-')) return 'zh-TW';
  if (l.startsWith('zh-hans') || l === 'zh-cn' || l === 'zh-sg' || l.startsWith('zh-cn-') || l.startsWith('zh')) return 'zh-CN';
  if (l.startsWith('ja')) return 'ja';
  if (l.startsWith('ko')) return 'ko';
  return 'en';
}

function browserLanguage(): string {
  return typeof navigator !== 'undefined' ? navigator.language : 'en';
}

export function sanitizeToUiLocale(value: string | null | undefined): UiLocale {
  if (isUiLocale(value)) return value;
  if (!value || value === 'auto') return mapNavLang(browserLanguage());
  return mapNavLang(value);
}

export function interpolate(text: string, values?: Record<string, unknown>): string {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    const v = values[name];
    return v === null || v === undefined ? whole : String(v);
  });
}

function lookup(dict: Dictionary | undefined, key: string): string | undefined {
  let node: string | Dictionary | undefined = dict;
  for (const part of key.split('.')) {
    if (!node || typeof node === 'string') return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

interface LocaleState {
  uiLocale: UiLocale;
}

export const useLocaleStore = create<LocaleState>(() => ({ uiLocale: 'en' }));

export function getCurrentLocale(): UiLocale {
  return useLocaleStore.getState().uiLocale;
}

export function translate(locale: UiLocale, key: string, values?: Record<string, unknown>): string {
  for (const l of FALLBACK_CHAINS[locale]) {
    const text = lookup(dictionaries[l], key);
    if (text !== undefined) return interpolate(text, values);
  }
  const dot = key.lastIndexOf('.');
  return dot < 0 ? key : key.slice(dot + 1);
}

export function t(key: string, values?: Record<string, unknown>): string {
  return translate(getCurrentLocale(), key, values);
}

export type TFunction = (key: string, values?: Record<string, unknown>) => string;

export function useCurrentUiLocale(): UiLocale {
  return useLocaleStore((s) => s.uiLocale);
}

export function useT(): TFunction {
  const locale = useCurrentUiLocale();
  return useCallback((key: string, values?: Record<string, unknown>) => translate(locale, key, values), [locale]);
}

// One collator per locale, made once: `localeCompare` with a locale builds one for
// every call, which a sort of thousands of names pays for each comparison.
const collators = new Map<string, Intl.Collator>();

export function compareByLocale(a: string, b: string): number {
  const locale = getCurrentLocale();
  let collator = collators.get(locale);
  if (!collator) {
    collator = new Intl.Collator(locale);
    collators.set(locale, collator);
  }
  return collator.compare(a, b);
}

// The namespace's texts merged along the current chain, earlier locales winning.
export function dumpNamespace(ns: string): string {
  const chain = [...FALLBACK_CHAINS[getCurrentLocale()]].reverse();
  const merged: Dictionary = {};
  const merge = (into: Dictionary, from: Dictionary) => {
    for (const [k, v] of Object.entries(from)) {
      if (typeof v === 'string') into[k] = v;
      else into[k] = merge(typeof into[k] === 'object' ? (into[k] as Dictionary) : {}, v);
    }
    return into;
  };
  for (const l of chain) {
    const d = dictionaries[l]?.[ns];
    if (d && typeof d === 'object') merge(merged, d);
  }
  return JSON.stringify(merged);
}

export type HostOs = 'linux' | 'macos' | 'windows';

export function hostOs(platform: string = typeof navigator !== 'undefined' ? navigator.platform : ''): HostOs {
  if (/^Mac|iPhone|iPad/.test(platform)) return 'macos';
  if (/^Win/.test(platform)) return 'windows';
  return 'linux';
}

// The reveal entry is named after the host's file manager.
export function revealLabelKey(os: HostOs = hostOs()): string {
  if (os === 'macos') return 'sidebar.reveal';
  if (os === 'windows') return 'sidebar.reveal_explorer';
  return 'shell.show_in_files';
}
