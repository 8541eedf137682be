// The assistant panel (chat) and the Dodi view of the sidebar.
import { createElement } from 'react';
import { registerSidebarView, registerSlot } from '../../workbench';
import { EmptyState } from '../../ui';
import { t } from '../../platform/i18n';
import { AssistantPanel } from './components/AssistantPanel';

registerSlot('assistant', AssistantPanel);
registerSidebarView({
  id: 'flow',
  titleKey: 'sidebar.card_flow_name',
  component: () => createElement(EmptyState, { icon: 'flow', title: t('sidebar.flow_empty_title'), body: t('sidebar.flow_empty_body') }),
});
