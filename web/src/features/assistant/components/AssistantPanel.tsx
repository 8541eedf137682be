// The assistant side: the chat's entry point. Conversations arrive with the chat
// surface; until then the panel says so and the composer stays disabled.
import { useT } from '../../../platform/i18n';
import { EmptyState, Icon } from '../../../ui';

export function AssistantPanel() {
  const t = useT();
  return (
    <div className="assistant" id="assistant-panel">
      <header className="assistant__head">
        <Icon name="spark" />
        <span>{t('chat.title')}</span>
      </header>
      <div className="assistant__body">
        <EmptyState icon="spark" title={t('chat.empty_title')} body={t('chat.empty_body')} />
      </div>
      <div className="composer composer--disabled" aria-disabled="true">
        <span className="composer__placeholder">{t('chat.composer_placeholder')}</span>
        <span className="composer__send"><Icon name="send" size={16} /></span>
      </div>
    </div>
  );
}
