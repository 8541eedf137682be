// The notice that the settings file could not be read: it was kept aside under
// a timestamped name and the defaults are in use until the user changes them.
import { create } from 'zustand';
import { lastComponent } from '../base/paths';
import { useT } from '../platform/i18n';
import { settingsFileSetAside } from '../platform/storage';

export const useSettingsFileNotice = create<{ setAside: string | null; dismiss(): void }>((set) => ({
  setAside: null,
  dismiss: () => set({ setAside: null }),
}));

// Asks the shell whether the settings file had to be kept aside when it was opened.
export async function checkSettingsFileSetAside(): Promise<void> {
  const aside = await settingsFileSetAside().catch(() => null);
  if (typeof aside === 'string' && aside !== '') {
    console.warn('[Settings] the settings file could not be read; kept aside as', aside);
    useSettingsFileNotice.setState({ setAside: aside });
  }
}

export function SettingsFileNotice() {
  const t = useT();
  const aside = useSettingsFileNotice((s) => s.setAside);
  const dismiss = useSettingsFileNotice((s) => s.dismiss);
  if (!aside) return null;
  return (
    <div className="toast toast--in toast--top" role="alert" id="settings-file-notice">
      <div className="toast__title toast__title--error">{t('settings.settings_file_title')}</div>
      <div className="toast__text">{t('settings.settings_file_set_aside', { name: lastComponent(aside) })}</div>
      <div className="toast__actions">
        <button className="btn btn--ghost" onClick={dismiss}>{t('common.close')}</button>
      </div>
    </div>
  );
}
