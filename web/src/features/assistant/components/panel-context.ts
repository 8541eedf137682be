// The chat panel's turn controller, handed to the parts of the panel that start or
// settle turns.
import { createContext, useContext } from 'react';
import type { ChatPanelController } from '../chat-panel/controller';

export const ChatPanelContext = createContext<ChatPanelController | null>(null);

export function useChatPanel(): ChatPanelController {
  const c = useContext(ChatPanelContext);
  if (!c) throw new Error('a chat panel part used outside its panel');
  return c;
}
