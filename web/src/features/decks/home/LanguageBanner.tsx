// The offer to make the deck language follow the interface language.
import { useAppStore } from '../../../workbench';
import { usePrismStore } from '../state';
import { dismissPrismLangSync, syncPrismLangFromUi, UI_LANGUAGE_NAMES } from './language';
import { DECK_LANGUAGES } from '../editor/SettingsTab';

export function LanguageBanner() {
  const deckLang = usePrismStore((s) => s.deckLang);
  const override = usePrismStore((s) => s.prismLangUserOverride);
  const dismissed = usePrismStore((s) => s.prismLangSyncDismissed);
  const locale = useAppStore((s) => s.settings.uiLocale || 'en');
  if (override || dismissed || deckLang === locale) return null;
  const deckName = DECK_LANGUAGES.find(([c]) => c === deckLang)?.[1] ?? deckLang;
  return (
    <div className="prism-langbanner" id="prism-lang-banner">
      <span>🌐 Vized: {deckName} ┃ System: {UI_LANGUAGE_NAMES[locale] ?? locale}</span>
      <button className="prism-btn" onClick={() => void syncPrismLangFromUi(locale)}>Sync</button>
      <button className="prism-btn prism-btn--icon" aria-label="Dismiss permanently" title="Dismiss permanently" onClick={() => void dismissPrismLangSync()}>×</button>
    </div>
  );
}
