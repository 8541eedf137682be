// The offer to make the deck language follow the interface language.
import { useT } from '../../../platform/i18n';
import { useAppStore } from '../../../workbench';
import { usePrismStore } from '../state';
import { dismissPrismLangSync, syncPrismLangFromUi, UI_LANGUAGE_NAMES } from './language';
import { DECK_LANGUAGES } from '../editor/SettingsTab';

export function LanguageBanner() {
  const t = useT();
  const deckLang = usePrismStore((s) => s.deckLang);
  const override = usePrismStore((s) => s.prismLangUserOverride);
  const dismissed = usePrismStore((s) => s.prismLangSyncDismissed);
  const locale = useAppStore((s) => s.settings.uiLocale || 'en');
  if (override || dismissed || deckLang === locale) return null;
  const deckName = deckLang === 'auto' ? t('prism.studio.lang_auto_match') : DECK_LANGUAGES.find(([c]) => c === deckLang)?.[1] ?? deckLang;
  return (
    <div className="prism-langbanner" id="prism-lang-banner">
      <span>{t('prism.studio.banner', { deck: deckName, system: UI_LANGUAGE_NAMES[locale] ?? locale })}</span>
      <button className="prism-btn" onClick={() => void syncPrismLangFromUi(locale)}>{t('prism.studio.sync')}</button>
      <button className="prism-btn prism-btn--icon" aria-label={t('prism.studio.dismiss_forever')} title={t('prism.studio.dismiss_forever')} onClick={() => void dismissPrismLangSync()}>×</button>
    </div>
  );
}
