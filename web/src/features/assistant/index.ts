// The assistant panel (the chat) and the Dodi view of the sidebar.
import { registerSidebarView, registerSlot } from '../../workbench';
import { hydrateChatSelection, installChatSelectionPersistence } from './chat/models';
import { ChatPanel } from './components/ChatPanel';
import { FlowSidebarView } from './components/FlowSidebarView';
import { installChatTurnRecovery } from './recovery/resume';
import { installChatBench } from './chat-panel/bench';
import { installConversationIndex } from './context/atlas-port';
import './flow.css';
import './chat.css';

registerSlot('assistant', ChatPanel);
installChatTurnRecovery();
installChatBench();
installConversationIndex();
registerSidebarView({
  id: 'flow',
  titleKey: 'sidebar.card_flow_name',
  component: FlowSidebarView,
});

// The model and effort chosen last time; every later change is kept.
void hydrateChatSelection()
  .catch((e) => console.warn('[ChatSelection] restore failed:', e))
  .finally(() => installChatSelectionPersistence());
