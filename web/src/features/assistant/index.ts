// The assistant panel (chat) and the Dodi view of the sidebar.
import { registerSidebarView, registerSlot } from '../../workbench';
import { AssistantPanel } from './components/AssistantPanel';
import { FlowSidebarView } from './components/FlowSidebarView';
import './flow.css';

registerSlot('assistant', AssistantPanel);
registerSidebarView({
  id: 'flow',
  titleKey: 'sidebar.card_flow_name',
  component: FlowSidebarView,
});
