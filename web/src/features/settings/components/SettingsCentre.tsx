// The settings centre: appearance, editor typography and the languages.
// Every change is shown at once, stored for every window, and taken back when it
// cannot be stored.
import { useState } from 'react';
import { useT, useCurrentUiLocale } from '../../../platform/i18n';
import { SETTING_IDS, SYSTEM_AI_OUTPUT_LANGUAGE_OPTIONS, SYSTEM_UI_LOCALE_OPTIONS } from '../../../platform/settings';
import { Icon } from '../../../ui';
import { changeDeckLanguage, changeSetting, currentDeckLanguageState, useAppStore, type Theme } from '../../../workbench';

const THEMES: { value: Theme; icon: string; key: string }[] = [
  { value: 'dark', icon: 'moon', key: 'settings.theme_dark' },
  { value: 'light', icon: 'sun', key: 'settings.theme_light' },
  { value: 'system', icon: 'monitor', key: 'settings.theme_system' },
];

function useChange() {
  const [failed, setFailed] = useState(false);
  return {
    failed,
    change: (id: string, value: unknown, previous: unknown) => {
      void changeSetting(id, value, previous).then((ok) => setFailed(!ok));
    },
  };
}

export function SettingsCentre({ isOpen, onClose }: { isOpen?: boolean; onClose?: () => void }) {
  const t = useT();
  const locale = useCurrentUiLocale();
  const theme = useAppStore((s) => s.theme);
  const fontSize = useAppStore((s) => s.settings.editorFontSize);
  const lineHeight = useAppStore((s) => s.settings.editorLineHeight);
  const spellCheck = useAppStore((s) => s.settings.editorSpellCheck);
  const outputLanguage = useAppStore((s) => s.settings.outputLanguage);
  const [deck, setDeck] = useState(currentDeckLanguageState);
  const { failed, change } = useChange();
  const languageLabel = (o: { value: string; label: string }) => (o.value === 'auto' ? t('settings.output_language_auto') : o.label);
  if (!isOpen) return null;
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose?.()}>
      <div className="modal settings" role="dialog" aria-label={t('settings.title')} id="settings-centre">
        <header className="modal__head">
          <span>{t('settings.title')}</span>
          <button className="icon-btn" onClick={onClose} aria-label={t('common.close')}><Icon name="close" /></button>
        </header>
        <div className="settings__body">
          <section className="settings__section" id="settings-appearance">
            <h3 className="settings__title">{t('settings.section_appearance')}</h3>
            <div className="field">
              <span className="field__label">{t('settings.theme_mode')}</span>
              <div className="segmented" role="radiogroup" aria-label={t('settings.theme_mode')}>
                {THEMES.map((o) => (
                  <button
                    key={o.value}
                    id={`settings-theme-${o.value}`}
                    role="radio"
                    aria-checked={theme === o.value}
                    className={`segmented__item${theme === o.value ? ' segmented__item--on' : ''}`}
                    onClick={() => theme !== o.value && change(SETTING_IDS.appearanceThemeMode, o.value, theme)}
                  >
                    <Icon name={o.icon} size={16} />
                    {t(o.key)}
                  </button>
                ))}
              </div>
            </div>
          </section>
          <section className="settings__section" id="settings-typography">
            <h3 className="settings__title">{t('settings.section_editor')}</h3>
            <label className="field">
              <span className="field__label">{t('settings.font_size')} <span className="settings__value">{fontSize}px</span></span>
              <input
                id="settings-font-size" type="range" min={12} max={32} step={1} value={fontSize}
                onChange={(e) => change(SETTING_IDS.editorFontSize, Number(e.target.value), fontSize)}
              />
            </label>
            <label className="field">
              <span className="field__label">{t('settings.line_height')} <span className="settings__value">{lineHeight.toFixed(1)}</span></span>
              <input
                id="settings-line-height" type="range" min={1} max={3} step={0.1} value={lineHeight}
                onChange={(e) => change(SETTING_IDS.editorLineHeight, Math.round(Number(e.target.value) * 10) / 10, lineHeight)}
              />
            </label>
            <label className="settings__check">
              <input
                id="settings-spell-check" type="checkbox" checked={spellCheck}
                onChange={(e) => change(SETTING_IDS.editorSpellCheck, e.target.checked, spellCheck)}
              />
              {t('settings.spell_check')}
            </label>
          </section>
          <section className="settings__section" id="settings-language">
            <h3 className="settings__title">{t('settings.section_language')}</h3>
            <label className="field">
              <span className="field__label">{t('settings.ui_language')}</span>
              <select
                id="settings-ui-locale" className="input" value={locale}
                onChange={(e) => change(SETTING_IDS.systemUiLocale, e.target.value, locale)}
              >
                {SYSTEM_UI_LOCALE_OPTIONS.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
              </select>
              <span className="settings__hint">{t('settings.ui_scope')}</span>
            </label>
            <label className="field">
              <span className="field__label">{t('settings.output_language')}</span>
              <select
                id="settings-output-language" className="input" value={outputLanguage}
                onChange={(e) => change(SETTING_IDS.systemAiOutputLanguage, e.target.value, outputLanguage)}
              >
                {SYSTEM_AI_OUTPUT_LANGUAGE_OPTIONS.map((o) => <option key={o.value} value={o.value}>{languageLabel(o)}</option>)}
              </select>
            </label>
            <label className="field">
              <span className="field__label">{t('settings.deck_language')}</span>
              <select
                id="settings-deck-language" className="input" value={deck.deckLang}
                onChange={(e) => {
                  const previous = deck;
                  setDeck({ ...previous, deckLang: e.target.value as typeof previous.deckLang, userOverride: true });
                  void changeDeckLanguage(e.target.value, previous).then((ok) => setDeck(ok ? currentDeckLanguageState() : previous));
                }}
              >
                {SYSTEM_AI_OUTPUT_LANGUAGE_OPTIONS.map((o) => <option key={o.value} value={o.value}>{languageLabel(o)}</option>)}
              </select>
            </label>
          </section>
          {failed && <p className="form-error" role="alert">{t('settings.save_failed')}</p>}
        </div>
      </div>
    </div>
  );
}
