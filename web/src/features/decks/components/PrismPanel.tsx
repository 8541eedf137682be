// The deck studio, full-window: the open deck's slides on the light table.
import { useT } from '../../../platform/i18n';
import { EmptyState, Icon } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { getTheme } from '../render/themes';
import { useVized } from '../state';
import { SlideLightTable } from './SlideLightTable';
import '../fonts';
import '../decks.css';

export function PrismPanel({ detached = false }: { detached?: boolean }) {
  const t = useT();
  const setActivePanel = useAppStore((s) => s.setActivePanel);
  const file = useVized((s) => s.currentFile);
  const title = useVized((s) => s.presentation?.frontmatter.title);
  const count = useVized((s) => s.presentation?.slides.length ?? 0);
  const theme = useVized((s) => s.theme);
  const error = useVized((s) => s.openError);
  return (
    <div className="fullpanel" id="prism-panel">
      <header className="fullpanel__bar">
        {!detached && (
          <button className="link-btn" onClick={() => setActivePanel('chat')} id="prism-back">
            <Icon name="back" size={16} /> {t('prism.back_to_workspace')}
          </button>
        )}
        <div className="fullpanel__title"><Icon name="prism" /> PRISM</div>
        {file && (
          <div className="prism-deckbar" id="prism-deckbar">
            <span className="prism-deckbar__title">{title}</span>
            <span className="prism-deckbar__meta">{t('prism.deck_meta', { count, theme: getTheme(theme).name })}</span>
          </div>
        )}
      </header>
      <div className="fullpanel__body prism-panel__body">
        {file ? (
          <SlideLightTable />
        ) : (
          <EmptyState icon="prism" title={error ? t('prism.open_failed') : t('prism.empty_title')} body={error ?? t('prism.empty_body')} />
        )}
      </div>
    </div>
  );
}
