// Rename, pin and delete of any conversation of the list (the current one's menu
// uses the same operations). Each rewrites or removes the conversation's file and
// reloads the list; the open conversation follows what changed.
import { useAppStore } from '../../../workbench';
import { deleteChat, listChats, renameChat, togglePinChat } from '../history/store';
import { titleWatches } from '../recovery/records';
import { draftKey, useChatStore } from './store';

async function reload(vault: string): Promise<void> {
  useChatStore.getState().setHistoryList(await listChats(vault));
}

export async function renameConversation(filename: string, title: string): Promise<void> {
  const vault = useAppStore.getState().vaultPath;
  const name = title.trim();
  if (!vault || !name) return;
  await renameChat(vault, filename, name);
  titleWatches.disableFor(vault, filename);
  const s = useChatStore.getState();
  if (s.currentChatFilename === filename) s.setCurrent(filename, name, s.contextSessionId);
  await reload(vault);
}

export async function togglePinConversation(filename: string): Promise<void> {
  const vault = useAppStore.getState().vaultPath;
  if (!vault) return;
  await togglePinChat(vault, filename);
  await reload(vault);
}

// The file goes; when it was the open conversation a new empty one starts. The
// conversation whose answer is still streaming is not deleted.
export async function deleteConversation(filename: string): Promise<boolean> {
  const vault = useAppStore.getState().vaultPath;
  const s = useChatStore.getState();
  const current = s.currentChatFilename === filename;
  if (!vault || (current && s.messages.some((m) => m.isStreaming)) || s.liveTurns[draftKey(vault, filename)]) return false;
  await deleteChat(vault, filename);
  if (current && useChatStore.getState().currentChatFilename === filename) useChatStore.getState().newConversation();
  await reload(vault);
  return true;
}

export const renameCurrentChat = (title: string) => {
  const f = useChatStore.getState().currentChatFilename;
  return f ? renameConversation(f, title) : Promise.resolve();
};
export const togglePinCurrentChat = () => {
  const f = useChatStore.getState().currentChatFilename;
  return f ? togglePinConversation(f) : Promise.resolve();
};
export const deleteCurrentChat = () => {
  const f = useChatStore.getState().currentChatFilename;
  return f ? deleteConversation(f) : Promise.resolve(false);
};
