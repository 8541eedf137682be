// The settings centre's frame; its sections arrive with the settings surface.
import { useT } from '../../../platform/i18n';
import { EmptyState, Icon } from '../../../ui';

export function SettingsCentre({ isOpen, onClose }: { isOpen?: boolean; onClose?: () => void }) {
  const t = useT();
  if (!isOpen) return null;
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose?.()}>
      <div className="modal" role="dialog" aria-label={t('settings.title')} id="settings-centre">
        <header className="modal__head">
          <span>{t('settings.title')}</span>
          <button className="icon-btn" onClick={onClose} aria-label={t('common.close')}><Icon name="close" /></button>
        </header>
        <EmptyState icon="settings" title={t('settings.empty_title')} body={t('settings.empty_body')} />
      </div>
    </div>
  );
}
