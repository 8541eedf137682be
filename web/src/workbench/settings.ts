// The look-and-language settings in this window: the main window installs the
// settings entry and writes through its writers; every window applies a change
// announced by any window of the process at once.
import { errorText } from '../base/async';
import { invoke } from '../platform/ipc';
import { applyUiLocaleProjection, getCurrentLocale, isUiLocale, sanitizeToUiLocale, setUiLocalePlain, type UiLocale } from '../platform/i18n';
import {
  SETTING_IDS, announceProjectedSetting, closeSettingsDomainMainEntry, createPrismLanguageBootSnapshot, defaultPrismLanguageState, installSettingsDomainMainEntry,
  onSettingProjected, resetPrismLanguagePreference, validatePrismLanguageState, writeAppearanceThemePreference, writeEditorTypographyPreference,
  writeMainOutputLanguagePreference, writePrismOutputLanguagePreference, writeSystemUiLocalePreference, type PersistencePort,
  type PrismLanguageState, type ProjectedSetting, type SettingValue,
} from '../platform/settings';
import { loadSetting, saveSetting } from '../platform/storage';
import { useEditorTypography } from './typography';
import { useMemoryPersona, type MemoryPersonaBundle } from './persona';
import { useAppStore, type Theme } from './workspace';
import { runEmbeddingIndexForMaintenance } from './index-drive';
import { firstScreenSettled } from './registry';

// The deck-language state: kept on the settings file (the native port keeps
// nothing on this platform) and handed to the native port as well.
const PRISM_STATE_KEY = 'prismLanguageState';
export const prismStatePort: PersistencePort<unknown> = {
  async read() {
    const stored = await loadSetting<unknown>(PRISM_STATE_KEY, null);
    if (stored !== null) return stored;
    const native = await invoke('get_prism_lang_state').catch(() => null);
    return native && typeof native.deckLang === 'string' ? native : null;
  },
  async write(state) {
    const s = validatePrismLanguageState(state);
    await invoke('set_prism_lang_state', { state: { ...s } }).catch(() => undefined);
    await saveSetting(PRISM_STATE_KEY, s);
  },
  async remove() {
    await this.write(defaultPrismLanguageState('en'));
  },
};

// The interface language: kept on the settings file and handed to the native port.
const uiLocalePort: PersistencePort<string> = {
  async read() {
    const stored = await loadSetting<unknown>('uiLocale', null);
    if (typeof stored === 'string') return stored;
    return (await invoke('get_ui_locale').catch(() => null)) || null;
  },
  async write(locale) {
    await setUiLocalePlain(sanitizeToUiLocale(locale));
    await saveSetting('uiLocale', locale);
  },
  async remove() {
    await this.write('en');
  },
};

// Publishes the deck-language state where the deck views look for it.
export function applyPrismLanguageState(state: PrismLanguageState): void {
  const w = window as unknown as Record<string, unknown>;
  w.__sarvoketra_prismBootState = state;
  w.__sarvoketra_prismLanguageSnapshot = createPrismLanguageBootSnapshot(state);
  window.dispatchEvent(new CustomEvent('sarvoketra:prism-language-changed', { detail: state }));
}

export async function loadPrismLanguageState(locale: UiLocale): Promise<PrismLanguageState> {
  try {
    const raw = (await prismStatePort.read()) as Record<string, unknown> | null;
    if (raw) return validatePrismLanguageState({ ...raw, deckLang: raw.deckLang ?? locale });
  } catch (e) {
    console.warn('[Settings] deck language state unreadable, using the default:', errorText(e));
  }
  return defaultPrismLanguageState(locale);
}

export function applyProjectedSetting({ id, value }: ProjectedSetting): void {
  const s = useAppStore.getState();
  switch (id) {
    case SETTING_IDS.appearanceThemeMode:
      s.setTheme(value as Theme);
      break;
    case SETTING_IDS.editorFontSize:
      useEditorTypography.getState().setTypography({ editorFontSize: value as number });
      break;
    case SETTING_IDS.editorLineHeight:
      useEditorTypography.getState().setTypography({ editorLineHeight: value as number });
      break;
    case SETTING_IDS.editorSpellCheck:
      useEditorTypography.getState().setTypography({ editorSpellCheck: value as boolean });
      break;
    case SETTING_IDS.systemUiLocale:
      applyUiLocaleProjection(sanitizeToUiLocale(value as string));
      break;
    case SETTING_IDS.systemAiOutputLanguage:
      s.updateSettings({ outputLanguage: value as string });
      break;
    case SETTING_IDS.prismOutputLanguage:
      applyPrismLanguageState(value as unknown as PrismLanguageState);
      break;
  }
}

export function followProjectedSettings(): () => void {
  return onSettingProjected(applyProjectedSetting);
}

// The main window's one installation of the settings entry.
export function installMainSettingsEntry(): void {
  const r = installSettingsDomainMainEntry({
    platform: 'windows',
    applyAppearancePreference: (mode) => useAppStore.getState().setTheme(mode),
    applyTypographyPreferences: (v) => useEditorTypography.getState().setTypography(v),
    applyMemoryPersonaBundle: (b) => useMemoryPersona.getState().applyMemoryPersona(b as Partial<MemoryPersonaBundle>),
    languageOutput: {
      uiLocalePort,
      prismStatePort,
      applyUiLocale: (l) => applyUiLocaleProjection(sanitizeToUiLocale(l)),
      applyPrismState: applyPrismLanguageState,
    },
    maintenance: {
      currentVaultPath: () => useAppStore.getState().vaultPath,
      runIndex: (vaultPath, m) => runEmbeddingIndexForMaintenance(vaultPath, m),
      // (the search box's store loads with the search panel; it reads the cleared history then)
      clearSearchHistory: () => void import('./retrieval').then(({ useSearchStore }) => useSearchStore.setState({ searchHistory: [] })),
    },
    onDiagnostic: () => console.warn('[Settings] Domain main entry unavailable.'),
    // Where the first screen needs nothing of the gateway, its code waits for that screen.
    gatewayAfter: firstScreenSettled(),
  });
  window.addEventListener('pagehide', () => void closeSettingsDomainMainEntry(), { once: true });
  void r.then((a) => {
    if (!a.ok && a.error === 'gateway-creation-failed') console.warn('[Settings] Domain main entry creation failed open.');
  });
}

const TYPOGRAPHY_FIELD: Readonly<Record<string, 'editorFontSize' | 'editorLineHeight' | 'editorSpellCheck'>> = {
  [SETTING_IDS.editorFontSize]: 'editorFontSize',
  [SETTING_IDS.editorLineHeight]: 'editorLineHeight',
  [SETTING_IDS.editorSpellCheck]: 'editorSpellCheck',
};

// The plain writes of the look, handed to the preference writers: the value shows
// at once, is saved under its plain key, and the previous one comes back when the
// settings file cannot be written.
export async function persistLegacyThemePreview(mode: Theme): Promise<void> {
  const previous = useAppStore.getState().theme;
  useAppStore.getState().setTheme(mode);
  try {
    await saveSetting('theme', mode);
  } catch (e) {
    useAppStore.getState().setTheme(previous);
    throw e;
  }
}

export async function persistLegacyTypographyPreview(field: 'editorFontSize' | 'editorLineHeight' | 'editorSpellCheck', value: number | boolean): Promise<void> {
  const previous = useEditorTypography.getState()[field];
  useEditorTypography.getState().setTypography({ [field]: value });
  try {
    await saveSetting(field, value);
  } catch (e) {
    useEditorTypography.getState().setTypography({ [field]: previous });
    throw e;
  }
}

// Stores one change through its writer; each writer's plain path is the write the
// interface has always made.
type StoreAnswer = { ok: true } | { ok: false; error: string; retryable: boolean };
function store(id: string, value: unknown): Promise<StoreAnswer> {
  if (id === SETTING_IDS.appearanceThemeMode) return writeAppearanceThemePreference(value, () => persistLegacyThemePreview(value as Theme));
  const field = TYPOGRAPHY_FIELD[id];
  if (field) return writeEditorTypographyPreference(field, value, () => persistLegacyTypographyPreview(field, value as number | boolean));
  if (id === SETTING_IDS.systemUiLocale) {
    return writeSystemUiLocalePreference(value, () => uiLocalePort.write(value as string));
  }
  if (id === SETTING_IDS.systemAiOutputLanguage) return writeMainOutputLanguagePreference(value, () => saveSetting('outputLanguage', value));
  if (id === SETTING_IDS.prismOutputLanguage) {
    return writePrismOutputLanguagePreference((value as PrismLanguageState)?.deckLang, () => prismStatePort.write(value));
  }
  return Promise.resolve({ ok: false, error: 'unknown-setting', retryable: false });
}

// This window's changes are stored one after another: the settings entry lets
// only one plain write be in flight and refuses a second one meanwhile.
let writes: Promise<unknown> = Promise.resolve();

// Shows the new value at once, stores it, tells every window, and puts the old
// one back when it cannot be stored.
export async function changeSetting(id: string, value: unknown, previous: unknown): Promise<boolean> {
  applyProjectedSetting({ id, value: value as SettingValue });
  const stored: Promise<StoreAnswer> = writes.then(() => store(id, value));
  writes = stored.catch(() => undefined);
  let r: StoreAnswer;
  try {
    r = await stored;
  } catch (e) {
    r = { ok: false, error: errorText(e), retryable: true };
  }
  if (!r.ok) {
    console.warn('[Settings] could not store', id, r.error);
    applyProjectedSetting({ id, value: previous as SettingValue });
    return false;
  }
  await announceProjectedSetting(id, value as SettingValue);
  return true;
}

// The deck language chosen by the user: the state with the user's choice marked.
export function changeDeckLanguage(deckLang: string, previous: PrismLanguageState): Promise<boolean> {
  return changeSetting(SETTING_IDS.prismOutputLanguage, { ...previous, deckLang, userOverride: true }, previous);
}

export const currentDeckLanguageState = (): PrismLanguageState => {
  const w = window as unknown as { __sarvoketra_prismBootState?: PrismLanguageState };
  const l = getCurrentLocale();
  return w.__sarvoketra_prismBootState ?? defaultPrismLanguageState(isUiLocale(l) ? l : 'en');
};

// Puts the deck language back to the default for `locale` (the factory reset).
export async function resetDeckLanguage(locale: UiLocale): Promise<boolean> {
  const state = defaultPrismLanguageState(locale);
  const r = await resetPrismLanguagePreference(locale, async () => {
    await prismStatePort.write(state);
    applyPrismLanguageState(state);
  }).catch(() => ({ ok: false as const }));
  if (r.ok) await announceProjectedSetting(SETTING_IDS.prismOutputLanguage, state as unknown as SettingValue);
  return r.ok;
}
