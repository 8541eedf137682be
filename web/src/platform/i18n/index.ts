// The interface's languages: dictionaries, lookup, the locale projection and the
// native locale ports (which keep nothing on this platform).
import { invoke } from '../ipc';
import {
  dumpNamespace,
  getCurrentLocale,
  registerDictionary,
  sanitizeToUiLocale,
  useLocaleStore,
  type UiLocale,
} from './core';
import { en } from './locales/en';
import { zhCN } from './locales/zh-CN';
import { zhTW } from './locales/zh-TW';
import { ja } from './locales/ja';
import { ko } from './locales/ko';

export * from './core';

registerDictionary('en', en);
registerDictionary('zh-CN', zhCN);
registerDictionary('zh-TW', zhTW);
registerDictionary('ja', ja);
registerDictionary('ko', ko);

const projectionListeners = new Set<(locale: UiLocale) => void>();

// The workspace mirrors the locale into its settings record through this hook.
export function onUiLocaleProjected(cb: (locale: UiLocale) => void): () => void {
  projectionListeners.add(cb);
  return () => projectionListeners.delete(cb);
}

// Mobile-build bridges; nothing to hand over on the desktop.
export function notifyNativeLocaleChanged(_locale: UiLocale): void {}
export function pushI18nNamespaceToNative(_namespace: string): void {}

export function applyUiLocaleProjection(locale: UiLocale): void {
  useLocaleStore.setState({ uiLocale: locale });
  document.documentElement.lang = locale;
  for (const cb of projectionListeners) cb(locale);
  notifyNativeLocaleChanged(locale);
}

export async function setUiLocale(value: string): Promise<void> {
  const locale = sanitizeToUiLocale(value);
  applyUiLocaleProjection(locale);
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
