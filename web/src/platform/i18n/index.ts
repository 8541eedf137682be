// The interface's languages: dictionaries, lookup, the locale projection and the
// native locale ports (which keep nothing on this platform).
import { invoke } from '../ipc';
import { writeSystemUiLocalePreference } from '../settings/language';
import {
  dumpNamespace,
  FALLBACK_CHAINS,
  getCurrentLocale,
  hasDictionary,
  registerDictionary,
  sanitizeToUiLocale,
  useLocaleStore,
  type Dictionary,
  type UiLocale,
} from './core';
import { en } from './locales/en';

export * from './core';

// English is every chain's last resort and ships with the page; the other
// dictionaries load when their language is chosen.
registerDictionary('en', en);

const dictionaryLoaders: Record<Exclude<UiLocale, 'en'>, () => Promise<Dictionary>> = {
  'zh-CN': () => import('./locales/zh-CN').then((m) => m.zhCN),
  'zh-TW': () => import('./locales/zh-TW').then((m) => m.zhTW),
  ja: () => import('./locales/ja').then((m) => m.ja),
  ko: () => import('./locales/ko').then((m) => m.ko),
};

const dictionaryLoads = new Map<UiLocale, Promise<void>>();

function loadDictionary(locale: UiLocale): Promise<void> {
  if (locale === 'en' || hasDictionary(locale)) return Promise.resolve();
  let load = dictionaryLoads.get(locale);
  if (!load) {
    load = dictionaryLoaders[locale]().then((dict) => registerDictionary(locale, dict));
    // A failed load may be tried again on the next change of language.
    load.catch(() => dictionaryLoads.delete(locale));
    dictionaryLoads.set(locale, load);
  }
  return load;
}

// Loads every dictionary of the locale's fallback chain.
export async function loadUiLocale(locale: UiLocale): Promise<void> {
  await Promise.all(FALLBACK_CHAINS[locale].map(loadDictionary));
}

export function isUiLocaleLoaded(locale: UiLocale): boolean {
  return FALLBACK_CHAINS[locale].every(hasDictionary);
}

const projectionListeners = new Set<(locale: UiLocale) => void>();

// The workspace mirrors the locale into its settings record through this hook.
export function onUiLocaleProjected(cb: (locale: UiLocale) => void): () => void {
  projectionListeners.add(cb);
  return () => projectionListeners.delete(cb);
}

// Mobile-build bridges; nothing to hand over on the desktop.
export function notifyNativeLocaleChanged(_locale: UiLocale): void {}
export function pushI18nNamespaceToNative(_namespace: string): void {}

function project(locale: UiLocale): void {
  useLocaleStore.setState({ uiLocale: locale });
  document.documentElement.lang = locale;
  for (const cb of projectionListeners) cb(locale);
  notifyNativeLocaleChanged(locale);
}

let requestedLocale: UiLocale | null = null;
let projection: Promise<void> = Promise.resolve();

// Applies the locale at once when its dictionaries are loaded; otherwise once they
// are (`uiLocaleSettled` tells when), so that no text shows in another language
// meanwhile; the latest request wins. A dictionary that cannot be loaded leaves its
// texts to the chain's fallbacks.
export function applyUiLocaleProjection(locale: UiLocale): void {
  requestedLocale = locale;
  if (isUiLocaleLoaded(locale)) {
    project(locale);
    projection = Promise.resolve();
    return;
  }
  projection = loadUiLocale(locale)
    .catch((e) => console.warn(`[i18n] the ${locale} texts could not be loaded:`, e))
    .then(() => {
      if (requestedLocale === locale) project(locale);
    });
}

// Settles when the latest requested locale has been applied.
export function uiLocaleSettled(): Promise<void> {
  return projection;
}

// Hands the change to the settings layer's interface-language writer; where that
// writer is not active, the change takes the plain path below.
export async function setUiLocale(value: string): Promise<void> {
  const locale = sanitizeToUiLocale(value);
  await writeSystemUiLocalePreference(locale, () => setUiLocalePlain(locale));
}

// The plain change of language: shown, then handed to the native side. The
// interface-language writer's own storage calls this, never `setUiLocale`.
export async function setUiLocalePlain(locale: UiLocale): Promise<void> {
  applyUiLocaleProjection(locale);
  await uiLocaleSettled();
  try {
    await invoke('set_ui_locale', { locale });
  } catch (e) {
    console.warn('[i18n] macOS set_ui_locale invoke failed:', e);
  }
}

// Saved native locale (none on this platform), else the browser language, else `fallback`.
export async function resolveStartupLocale(fallback: string): Promise<UiLocale> {
  let saved: string | null = null;
  try {
    saved = await invoke('get_ui_locale');
  } catch {
    saved = null;
  }
  const browser = typeof navigator !== 'undefined' ? navigator.language : '';
  return sanitizeToUiLocale(saved || browser || fallback);
}

export function installConsoleHooks(): void {
  const w = window as unknown as Record<string, unknown>;
  w.__sarvoketra_setUiLocale = (locale: string) => void setUiLocale(locale);
  w.__sarvoketra_currentLocale = () => getCurrentLocale();
  w.__sarvoketra_i18nDump = (ns: string) => dumpNamespace(ns);
  console.info('[i18n] console hook ready: window.__sarvoketra_setUiLocale("zh-CN" | "zh-TW" | "ja" | "ko" | "en")');
}
