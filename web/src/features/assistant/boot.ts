// The assistant's turn machinery: the window's one turn controller, the chat-turn
// recovery records, the conversation index, the HTML quality sync and the chosen
// model. None of it is on the first screen, so the feature loads this module once
// that screen is drawn (or when the chat panel or a conversation is asked for).
import { createChatPanelController } from './chat-panel/controller';
import { installHtmlQualitySync } from './chat-panel/quality-sync';
import { hydrateChatSelection, installChatSelectionPersistence } from './chat/models';
import { installChatTurnRecovery } from './recovery/resume';
import { installChatBench } from './chat-panel/bench';
import { installConversationIndex } from './history/atlas-port';

// The window's assistant panel keeps one turn controller, so a running turn can still be
// stopped (and a paused one resumed) after the panel is closed and opened again.
export const assistantPanel = createChatPanelController();

installHtmlQualitySync();
installChatTurnRecovery();
installChatBench();
installConversationIndex();

// The model and effort chosen last time; every later change is kept.
void hydrateChatSelection()
  .catch((e) => console.warn('[ChatSelection] restore failed:', e))
  .finally(() => installChatSelectionPersistence());
