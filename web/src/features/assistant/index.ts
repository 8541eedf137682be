// The assistant panel (the chat) and the Dodi view of the sidebar.
import { createElement, type ComponentType } from 'react';
import { lastComponent } from '../../base/paths';
import { afterFirstScreen, engine, firstScreenSettled, lazyComponent, memoryPersona, registerCardFigure, registerDocumentCanvas, registerService, registerSidePanel, registerSidebarView, useAppStore } from '../../workbench';
import { isHtmlArtifactPath } from './html/paths';
import { HtmlArtifactCanvasSlot } from './html/CanvasSlot';
import { useChatStore } from './chat-panel/store';
import './flow.css';
import './chat.css';
import './chat-input.css';
import './answer.css';

// The turn machinery loads after the first screen; whatever needs it first (the chat
// panel, a conversation opened from Dodi) waits for the same module.
const boot = () => import('./boot');
const automation = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketraHtmlGate?: unknown };
// Under automation the end-to-end tests drive the chat at once.
if (automation.__sarvoketraAutomation) void boot();
else afterFirstScreen(boot);

// The chat panel's code loads when the panel is first drawn (an open panel waits until
// the first screen is painted), and it stays mounted while another panel of the side
// panel is in front.
registerSidePanel(
  'chat',
  async (): Promise<ComponentType> => {
    await firstScreenSettled();
    const [{ assistantPanel }, { ChatPanel }] = await Promise.all([boot(), import('./components/ChatPanel')]);
    return function AssistantPanel() {
      return createElement(ChatPanel, { controller: assistantPanel });
    };
  },
  { keepMounted: true },
);
// HTML pages of the Vault open in the artifact canvas instead of the text editor.
registerDocumentCanvas({ matches: isHtmlArtifactPath, component: HtmlArtifactCanvasSlot });
// Single-task runs of other features (a spoken brief) appear in Dodi through this.
registerService('flow-presentation-upsert', async (root, input) => {
  const { upsertFlowPresentationRecord } = await import('./flow/records');
  return upsertFlowPresentationRecord(root, input as Parameters<typeof upsertFlowPresentationRecord>[1]);
});
// The chat panel's conversations, for the project views (the turn machinery loads on first use).
registerService('chat-conversation', {
  open: async (filename) => {
    useAppStore.getState().setAIPanelOpen(true);
    await (await boot()).assistantPanel.openConversation(filename);
  },
  current: () => useChatStore.getState().currentChatFilename,
  reopen: async (filename) => {
    const { assistantPanel } = await boot();
    await assistantPanel.refreshHistoryList();
    if (useChatStore.getState().currentChatFilename === filename) await assistantPanel.openConversation(filename);
  },
  startNew: () => void boot().then(({ assistantPanel }) => assistantPanel.newConversationInPanel()),
});
// The deck director asks for the same recalled memory as a chat turn.
registerService('memory-context', async (query) => {
  const { retrieveMemory } = await import('./chat/memory');
  const vault = useAppStore.getState().vaultPath;
  const mode = (memoryPersona().memoryMode || 'smart') as Parameters<typeof retrieveMemory>[3];
  const r = await retrieveMemory(engine('credentials').cloudAccess(), vault, query, mode, null);
  return r.memoryContext;
});
registerCardFigure('flow', async () => (await import('./components/DodiCardFigure')).DodiCardFigure);
const FlowSidebarView = lazyComponent(async () => (await import('./components/FlowSidebarView')).FlowSidebarView);
registerSidebarView({
  id: 'flow',
  titleKey: 'sidebar.card_flow_name',
  // A conversation a run came from opens in the assistant panel.
  component: function FlowView() {
    return createElement(FlowSidebarView, {
      onOpenChat: (chatFilename: string) => {
        useAppStore.getState().setAIPanelOpen(true);
        void boot().then(({ assistantPanel }) => assistantPanel.openConversation(lastComponent(chatFilename)));
      },
    });
  },
});

// Under automation only (the shell sets the flag): the end-to-end tests run the
// HTML quality gate on their fixture pages in the real window.
if (automation.__sarvoketraAutomation) {
  automation.__sarvoketraHtmlGate = (source: string, allowExternalResources = false) =>
    import('./html/gate').then((m) => m.runHtmlArtifactQualityGate(source, { allowExternalResources, settleMs: 100 }));
}
