// The factory reset: every setting back to its default except the theme, in a
// fixed order. The API key goes from the window and from the credential store.
import { saveApiKey } from '../../platform/credentials';
import { SETTING_IDS, isMemoryPersonaVerticalActive, resetMemoryPersona } from '../../platform/settings';
import { saveSetting } from '../../platform/storage';
import {
  DEFAULT_MEMORY_PERSONA, DEFAULT_SERVER_URL, changeSetting, resetDeckLanguage, useAppStore, useCloudAccess, useEditorTypography,
  useMemoryPersona,
} from '../../workbench';
import { getCurrentLocale } from '../../platform/i18n';

export interface FactoryResetPorts {
  resetShownSettings(keepPersona: boolean): void;
  setUiLocale(locale: 'en'): Promise<unknown>;
  setOutputLanguage(lang: 'auto'): Promise<unknown>;
  resetDeckLanguage(locale: 'en'): Promise<unknown>;
  clearStoredKey(): Promise<unknown>;
  resetMemoryPersona(vault: string): Promise<unknown>;
  save(key: string, value: unknown): Promise<unknown>;
  setTypography(field: 'editorFontSize' | 'editorLineHeight' | 'editorSpellCheck', value: number | boolean): Promise<unknown>;
  vertical(): boolean;
  vault(): string | null;
}

// Each step runs after the one before has settled; a failing step is logged and
// the reset goes on, so one unwritable key does not leave the rest as it was.
export async function runFactoryReset(p: FactoryResetPorts): Promise<void> {
  const step = async (name: string, f: () => unknown) => {
    try {
      await f();
    } catch (e) {
      console.warn(`[Settings] factory reset: ${name} failed:`, e);
    }
  };
  const vertical = p.vertical();
  const vault = p.vault();
  await step('settings', () => p.resetShownSettings(vertical));
  await step('interface language', () => p.setUiLocale('en'));
  await step('output language', () => p.setOutputLanguage('auto'));
  await step('deck language', () => p.resetDeckLanguage('en'));
  await step('credential store', () => p.clearStoredKey());
  if (vertical && vault) {
    await step('memory persona', () => p.resetMemoryPersona(vault));
  } else {
    await step('memory mode', () => p.save('memoryMode', 'smart'));
    await step('persona', () => p.save('activePrompt', DEFAULT_MEMORY_PERSONA.activePrompt));
  }
  await step('background reader', () => p.save('nightWatchEnabled', false));
  await step('background reader folders', () => p.save('nightWatchFolders', []));
  await step('background reader schedule', () => p.save('nightWatchSchedule', '04:00'));
  await step('font size', () => p.setTypography('editorFontSize', 17));
  await step('line height', () => p.setTypography('editorLineHeight', 1.5));
  await step('spell check', () => p.setTypography('editorSpellCheck', false));
}

const TYPOGRAPHY_IDS = {
  editorFontSize: SETTING_IDS.editorFontSize,
  editorLineHeight: SETTING_IDS.editorLineHeight,
  editorSpellCheck: SETTING_IDS.editorSpellCheck,
} as const;

export const windowFactoryResetPorts: FactoryResetPorts = {
  resetShownSettings(keepPersona) {
    useCloudAccess.getState().setCloudAccess({ apiKey: '', serverUrl: DEFAULT_SERVER_URL });
    if (!keepPersona) useMemoryPersona.getState().applyMemoryPersona({ ...DEFAULT_MEMORY_PERSONA });
  },
  setUiLocale: (locale) => changeSetting(SETTING_IDS.systemUiLocale, locale, getCurrentLocale()),
  setOutputLanguage: (lang) => changeSetting(SETTING_IDS.systemAiOutputLanguage, lang, useAppStore.getState().settings.outputLanguage),
  resetDeckLanguage: (locale) => resetDeckLanguage(locale),
  clearStoredKey: () => saveApiKey(''),
  resetMemoryPersona: (vault) => resetMemoryPersona(vault),
  save: (key, value) => saveSetting(key, value),
  setTypography: (field, value) => changeSetting(TYPOGRAPHY_IDS[field], value, useEditorTypography.getState()[field]),
  vertical: () => isMemoryPersonaVerticalActive(),
  vault: () => useAppStore.getState().vaultPath,
};
