// The assistant panel (the chat) and the Dodi view of the sidebar.
import { createElement, type ComponentType } from 'react';
import { lastComponent } from '../../base/paths';
import { registerCardFigure, registerDocumentCanvas, registerService, registerSidePanel, registerSidebarView, useAppStore } from '../../workbench';
import { upsertFlowPresentationRecord } from './flow/records';
import { createChatPanelController } from './chat-panel/controller';
import { isHtmlArtifactPath } from './html/artifact';
import { installHtmlQualitySync } from './chat-panel/quality-sync';
import { HtmlArtifactCanvasSlot } from './html/CanvasSlot';
import { hydrateChatSelection, installChatSelectionPersistence } from './chat/models';
import { FlowSidebarView } from './components/FlowSidebarView';
import { DodiCardFigure } from './components/DodiCardFigure';
import { installChatTurnRecovery } from './recovery/resume';
import { installChatBench } from './chat-panel/bench';
import { installConversationIndex } from './history/atlas-port';
import './flow.css';
import './chat.css';
import './chat-input.css';
import './answer.css';

// The window's assistant panel keeps one turn controller, so a running turn can still be
// stopped (and a paused one resumed) after the panel is closed and opened again. The
// chat panel's code loads when the panel is first drawn, and it stays mounted while
// another panel of the side panel is in front.
const assistantPanel = createChatPanelController();
registerSidePanel(
  'chat',
  () => import('./components/ChatPanel').then(({ ChatPanel }): ComponentType => function AssistantPanel() {
    return createElement(ChatPanel, { controller: assistantPanel });
  }),
  { keepMounted: true },
);
// HTML pages of the Vault open in the artifact canvas instead of the text editor.
registerDocumentCanvas({ matches: isHtmlArtifactPath, component: HtmlArtifactCanvasSlot });
installHtmlQualitySync();
// Single-task runs of other features (a spoken brief) appear in Dodi through this.
registerService('flow-presentation-upsert', (root, input) =>
  upsertFlowPresentationRecord(root, input as Parameters<typeof upsertFlowPresentationRecord>[1]));
installChatTurnRecovery();
installChatBench();
installConversationIndex();
registerCardFigure('flow', DodiCardFigure);
registerSidebarView({
  id: 'flow',
  titleKey: 'sidebar.card_flow_name',
  // A conversation a run came from opens in the assistant panel.
  component: function FlowView() {
    return createElement(FlowSidebarView, {
      onOpenChat: (chatFilename: string) => {
        useAppStore.getState().setAIPanelOpen(true);
        void assistantPanel.openConversation(lastComponent(chatFilename));
      },
    });
  },
});

// The model and effort chosen last time; every later change is kept.
void hydrateChatSelection()
  .catch((e) => console.warn('[ChatSelection] restore failed:', e))
  .finally(() => installChatSelectionPersistence());

// Under automation only (the shell sets the flag): the end-to-end tests run the
// HTML quality gate on their fixture pages in the real window.
const automation = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketraHtmlGate?: unknown };
if (automation.__sarvoketraAutomation) {
  automation.__sarvoketraHtmlGate = (source: string, allowExternalResources = false) =>
    import('./html/gate').then((m) => m.runHtmlArtifactQualityGate(source, { allowExternalResources, settleMs: 100 }));
}
