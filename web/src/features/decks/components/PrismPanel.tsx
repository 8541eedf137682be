// The deck studio, full-window; the deck library and editor arrive with the decks surface.
import { useT } from '../../../platform/i18n';
import { EmptyState, Icon } from '../../../ui';
import { useAppStore } from '../../../workbench';

export function PrismPanel({ detached = false }: { detached?: boolean }) {
  const t = useT();
  const setActivePanel = useAppStore((s) => s.setActivePanel);
  return (
    <div className="fullpanel" id="prism-panel">
      <header className="fullpanel__bar">
        {!detached && (
          <button className="link-btn" onClick={() => setActivePanel('chat')} id="prism-back">
            <Icon name="back" size={16} /> {t('prism.back_to_workspace')}
          </button>
        )}
        <div className="fullpanel__title"><Icon name="prism" /> PRISM</div>
      </header>
      <div className="fullpanel__body">
        <EmptyState icon="prism" title={t('prism.empty_title')} body={t('prism.empty_body')} />
      </div>
    </div>
  );
}
