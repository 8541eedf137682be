// The Settings tab: the deck's aspect ratio (shown, all rendering is 16:9), the
// language of generated content and dialogue, the sections other parts of the studio
// add (exports, share links), and facts about the deck.
import { useSyncExternalStore } from 'react';
import { useT } from '../../../platform/i18n';
import { usePrismStore } from '../state';
import { setDeckLang } from '../home/language';
import { onPrismSettingsSectionsChanged, prismSettingsSections } from './extensions';
import { deckInfo } from './deck-info';

export const DECK_LANGUAGES: [string, string][] = [
  ['auto', 'Auto (Match Input)'], ['en', 'English'], ['zh-CN', '简体中文'], ['zh-TW', '繁體中文'], ['ja', '日本語'], ['ko', '한국어'],
  ['fr', 'Français'], ['de', 'Deutsch'], ['es', 'Español'], ['pt', 'Português'], ['ru', 'Русский'], ['ar', 'العربية'],
];

export function SettingsTab() {
  const t = useT();
  const ratio = usePrismStore((s) => String(s.presentation?.frontmatter.aspect_ratio ?? '16:9'));
  const lang = usePrismStore((s) => s.deckLang);
  const text = usePrismStore((s) => s.scriptContent);
  const presentation = usePrismStore((s) => s.presentation);
  const theme = usePrismStore((s) => s.currentTheme);
  useSyncExternalStore(onPrismSettingsSectionsChanged, () => prismSettingsSections().length);
  const info = deckInfo(text, presentation);
  return (
    <div className="prism-settings" id="prism-settings-tab">
      <section className="prism-section">
        <h3>{t('prism.studio.aspect_ratio')}</h3>
        <div className="prism-seg">
          {['16:9', '4:3', '1:1'].map((r) => (
            <span key={r} className={`prism-seg__item${r === ratio ? ' prism-seg__item--on' : ''}`} aria-current={r === ratio}>{r}</span>
          ))}
        </div>
      </section>
      <section className="prism-section">
        <h3>{t('prism.studio.language')}</h3>
        <select className="prism-input" id="prism-deck-lang" value={lang} onChange={(e) => void setDeckLang(e.target.value)}>
          {DECK_LANGUAGES.map(([code, name]) => (
            <option key={code} value={code}>{code === 'auto' ? t('prism.studio.lang_auto_match') : name}</option>
          ))}
        </select>
        <p className="prism-hint">{t('prism.studio.language_hint')}</p>
      </section>
      {prismSettingsSections().map((s) => (
        <s.component key={s.id} />
      ))}
      <section className="prism-section" id="prism-deck-info">
        <h3>{t('prism.studio.info')}</h3>
        <dl className="prism-facts">
          <dt>{t('prism.studio.info_created')}</dt><dd>{info.created || '—'}</dd>
          <dt>{t('prism.studio.info_slides')}</dt><dd>{info.slides}</dd>
          <dt>{t('prism.studio.info_theme')}</dt><dd>{theme}</dd>
          <dt>{t('prism.studio.info_words')}</dt><dd>{info.words}</dd>
          <dt>{t('prism.studio.info_characters')}</dt><dd>{info.characters}</dd>
          <dt>{t('prism.studio.info_images')}</dt><dd>{info.withImages}</dd>
          <dt>{t('prism.studio.info_notes')}</dt><dd>{info.withNotes}</dd>
          <dt>{t('prism.studio.info_reading')}</dt><dd>{t('prism.studio.info_minutes', { n: info.minutes })}</dd>
        </dl>
      </section>
    </div>
  );
}
