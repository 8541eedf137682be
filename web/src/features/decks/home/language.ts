// The deck language of this window's Vized store: each change goes through the
// matching writer of the settings layer with its plain state change as the legacy
// path, and is then handed to the native port. Hydration runs once per window.
import { invoke } from '../../../platform/ipc';
import {
  dismissPrismLanguageSync,
  resetPrismLanguagePreference,
  syncPrismLanguageFromUiLocale,
  writePrismOutputLanguagePreference,
  writePrismUserOverridePreference,
  type PrismLanguageState,
} from '../../../platform/settings';
import { loadSetting, saveSetting } from '../../../platform/storage';
import { useAppStore } from '../../../workbench';
import { usePrismStore } from '../state';

export async function persistPrismLangState(): Promise<void> {
  const s = usePrismStore.getState();
  try {
    await invoke('set_prism_lang_state', { state: { deckLang: s.deckLang, userOverride: s.prismLangUserOverride, syncDismissed: s.prismLangSyncDismissed } });
  } catch (e) {
    console.warn('[Vized] Language state not stored:', e);
  }
}

const plain = (patch: Parameters<ReturnType<typeof usePrismStore.getState>['setLangState']>[0]) => async () => {
  usePrismStore.getState().setLangState(patch);
  await persistPrismLangState();
};

export const setDeckLang = (lang: string) => writePrismOutputLanguagePreference(lang, plain({ deckLang: lang, prismLangUserOverride: true }));
export const setPrismLangUserOverride = (on: boolean) => writePrismUserOverridePreference(on, plain({ prismLangUserOverride: on }));
export const dismissPrismLangSync = () => dismissPrismLanguageSync(plain({ prismLangSyncDismissed: true }));
export const syncPrismLangFromUi = (locale: string) => syncPrismLanguageFromUiLocale(locale, plain({ deckLang: locale }));
export const resetPrismLanguage = (locale: string) =>
  resetPrismLanguagePreference(locale, plain({ deckLang: locale, prismLangUserOverride: false, prismLangSyncDismissed: false, prismLangHydrated: true }));

interface BootState {
  deckLang?: string | null;
  userOverride?: boolean;
  syncDismissed?: boolean;
}

// A deck-language state the shell applies (the settings centre's choice, the
// factory reset, another window's change) reaches this window's Vized store.
window.addEventListener('sarvoketra:prism-language-changed', (e) => {
  const s = (e as CustomEvent<PrismLanguageState>).detail;
  usePrismStore.getState().setLangState({ deckLang: s.deckLang, prismLangUserOverride: s.userOverride, prismLangSyncDismissed: s.syncDismissed });
});

let hydration: Promise<void> | null = null;

// Once per window: the boot state (waited for up to 16 s), the one-time migration to
// the interface locale, then hydrated.
export function hydratePrismLang(waitMs = 16000): Promise<void> {
  hydration ??= (async () => {
    const w = window as unknown as { __sarvoketra_prismBootState?: BootState };
    const deadline = Date.now() + waitMs;
    while (!w.__sarvoketra_prismBootState && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const boot = w.__sarvoketra_prismBootState ?? null;
    const locale = useAppStore.getState().settings.uiLocale || 'en';
    const before = usePrismStore.getState();
    const changedMeanwhile = before.prismLangUserOverride;
    const deckLang = boot?.deckLang || locale;
    usePrismStore.getState().setLangState({
      deckLang: changedMeanwhile ? before.deckLang : deckLang,
      prismLangUserOverride: changedMeanwhile || !!boot?.userOverride,
      prismLangSyncDismissed: !!boot?.syncDismissed,
    });
    const done = await loadSetting<unknown>('prismLangMigrationDoneV1', false);
    if (done !== true) {
      const s = usePrismStore.getState();
      let ok = true;
      if (s.deckLang !== locale && !s.prismLangUserOverride) {
        const r = await syncPrismLangFromUi(locale).catch(() => ({ ok: false }));
        ok = !!r && (r as { ok: boolean }).ok;
      }
      if (ok) await saveSetting('prismLangMigrationDoneV1', true).catch(() => undefined);
    }
    usePrismStore.getState().setLangState({ prismLangHydrated: true });
  })();
  return hydration;
}

export const UI_LANGUAGE_NAMES: Record<string, string> = { en: 'English', 'zh-CN': '简体中文', 'zh-TW': '繁體中文', ja: '日本語', ko: '한국어' };
