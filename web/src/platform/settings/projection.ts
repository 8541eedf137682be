// The look-and-language settings every window of the process follows: a change
// stored by one window is announced with one event and applied by every other
// window at once (the windows share nothing else but the settings file).
import { listen, plugins } from '../ipc';
import { APPEARANCE_THEME_DEFINITION, EDITOR_TYPOGRAPHY_DEFINITIONS, SYSTEM_UI_LOCALE_DEFINITION, isFixedPoint } from './appearance';
import { SETTING_IDS } from './definitions';
import { SYSTEM_AI_OUTPUT_LANGUAGE_DEFINITION, validatePrismLanguageState } from './language';
import type { SettingValue } from './values';

export const SETTINGS_PROJECTED_EVENT = 'sarvoketra://settings-projected';
export interface ProjectedSetting {
  id: string;
  value: SettingValue;
}

const PROJECTED = [APPEARANCE_THEME_DEFINITION, ...EDITOR_TYPOGRAPHY_DEFINITIONS, SYSTEM_UI_LOCALE_DEFINITION, SYSTEM_AI_OUTPUT_LANGUAGE_DEFINITION];

export function isProjectedSetting(p: unknown): p is ProjectedSetting {
  if (!p || typeof p !== 'object') return false;
  const { id, value } = p as ProjectedSetting;
  if (id === SETTING_IDS.prismOutputLanguage) {
    try {
      validatePrismLanguageState(value);
      return true;
    } catch {
      return false;
    }
  }
  const d = PROJECTED.find((x) => x.id === id);
  return !!d && isFixedPoint(d, value);
}

// Tells every window of a stored change (the deck language carries its whole state).
export async function announceProjectedSetting(id: string, value: SettingValue): Promise<void> {
  const p = { id, value };
  if (!isProjectedSetting(p)) throw new Error(`Not a projected setting: ${id}`);
  await plugins.event.emit(SETTINGS_PROJECTED_EVENT, p).catch(() => undefined);
}

export function onSettingProjected(cb: (s: ProjectedSetting) => void): () => void {
  return listen<ProjectedSetting>(SETTINGS_PROJECTED_EVENT, (p) => {
    if (isProjectedSetting(p)) cb(p);
  });
}
