// The look-and-language settings in this window: a change stored by any window
// of the process arrives as an event and is applied here at once.
import { applyUiLocaleProjection, sanitizeToUiLocale } from '../platform/i18n';
import { SETTING_IDS, onSettingProjected, writeProjectedSetting, type ProjectedSetting } from '../platform/settings';
import { useAppStore, type Theme } from './workspace';

export function applyProjectedSetting({ id, value }: ProjectedSetting): void {
  const s = useAppStore.getState();
  switch (id) {
    case SETTING_IDS.appearanceThemeMode:
      s.setTheme(value as Theme);
      break;
    case SETTING_IDS.editorFontSize:
      s.updateSettings({ editorFontSize: value as number });
      break;
    case SETTING_IDS.editorLineHeight:
      s.updateSettings({ editorLineHeight: value as number });
      break;
    case SETTING_IDS.editorSpellCheck:
      s.updateSettings({ editorSpellCheck: value as boolean });
      break;
    case SETTING_IDS.systemUiLocale:
      applyUiLocaleProjection(sanitizeToUiLocale(value as string));
      break;
  }
}

export function followProjectedSettings(): () => void {
  return onSettingProjected(applyProjectedSetting);
}

// Shows the new value at once, stores it for every window, and puts the old one
// back when it cannot be stored.
export async function changeSetting(id: string, value: unknown, previous: unknown): Promise<boolean> {
  applyProjectedSetting({ id, value: value as never });
  try {
    await writeProjectedSetting(id, value);
    return true;
  } catch (e) {
    console.warn('[Settings] could not store', id, e);
    applyProjectedSetting({ id, value: previous as never });
    return false;
  }
}
