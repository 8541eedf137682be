// The assistant panel (chat) and the Dodi view of the sidebar.
import { registerSidebarView, registerSlot } from '../../workbench';
import { AssistantPanel } from './components/AssistantPanel';
import { hydrateChatSelection, installChatSelectionPersistence } from './chat/models';
import { FlowSidebarView } from './components/FlowSidebarView';
import './flow.css';

registerSlot('assistant', AssistantPanel);
registerSidebarView({
  id: 'flow',
  titleKey: 'sidebar.card_flow_name',
  component: FlowSidebarView,
});

// The model and effort chosen last time; every later change is kept.
void hydrateChatSelection()
  .catch((e) => console.warn('[ChatSelection] restore failed:', e))
  .finally(() => installChatSelectionPersistence());
