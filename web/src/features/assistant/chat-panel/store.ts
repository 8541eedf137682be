// `useChatStore`: the open conversation of this window, its list and drafts.
import { vaultRoot } from '../../../base/paths';
import { create } from 'zustand';
import type { ChatMeta } from '../history/format';
import type { NarrativeAction } from '../records/markers';
import type { ProducedOutput } from '../records/produced-output';
import type { ProviderCitation } from '../chat/citations';
import type { PausedState } from '../loop/loop';
import type { DecisionState } from '../records/decision';

export interface PendingConfirm {
  run_id: string;
  step_n: number;
  settled: { decision: string; labelKey: string } | null;
  replacedChars: number | null;
  awaiting: PausedState['awaiting'];
  // An answer inserted into a document by the user: approving it changes nothing in the answer.
  insert?: boolean;
}

// A phase the service reported while answering ("status" frames).
export interface StatusPhase {
  phase: string;
  content: string;
  model?: string;
  mode?: string;
  fallback?: boolean;
  timestamp: number;
}

export interface PanelMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  isStreaming?: boolean;
  currentPhase?: string;
  thinkingContent?: string;
  statusPhases?: StatusPhase[];
  // An answer expected to make an HTML page, before the page exists.
  htmlArtifactProgress?: { schema: 1; stage: 'preparing' };
  narrativeActions?: NarrativeAction[];
  artifacts?: ProducedOutput[];
  providerCitations?: ProviderCitation[];
  pendingConfirm?: PendingConfirm;
  pendingDecision?: DecisionState;
}

export interface SelectedItem {
  type: 'active' | 'folder' | 'file' | 'external';
  path: string; // absolute
  name: string;
  fileType: 'md' | 'image' | 'pdf' | 'audio' | 'other';
}

export function fileTypeOf(name: string): SelectedItem['fileType'] {
  const ext = name.slice(name.lastIndexOf('.') + 1).toLowerCase();
  if (['md', 'markdown', 'txt'].includes(ext)) return 'md';
  if (['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg'].includes(ext)) return 'image';
  if (ext === 'pdf') return 'pdf';
  if (['mp3', 'm4a', 'wav', 'ogg', 'flac', 'aac'].includes(ext)) return 'audio';
  return 'other';
}

// The project binding of the open conversation: its project ids (the pill shows
// the first), the context scope and the history epoch (how many leading messages
// stay out of a project-only turn's history).
export interface ProjectBinding {
  ids: string[];
  scope: 'only' | 'all';
  epoch: number;
}

export const NO_PROJECT: ProjectBinding = { ids: [], scope: 'only', epoch: 0 };

export const newPanelMessageId = () => `${Math.random().toString(36).slice(2, 10)}${Date.now().toString(36)}`;

interface ChatState {
  messages: PanelMessage[];
  currentMode: string;
  historyList: ChatMeta[];
  currentChatFilename: string | null;
  currentChatTitle: string;
  contextSessionId: string | null;
  memoryIndicator: string | null;
  isHistoryOpen: boolean;
  isModeMenuOpen: boolean;
  drafts: Record<string, string>;
  // The messages of each conversation whose turn still runs, by draft key: a turn writes
  // into its own copy, so it ends in its own file whatever the panel shows meanwhile.
  liveTurns: Record<string, PanelMessage[]>;
  selectedItems: SelectedItem[];
  projectBinding: ProjectBinding;
  setProjectBinding(binding: ProjectBinding): void;
  addSelectedItem(item: SelectedItem): void;
  removeSelectedItem(path: string): void;
  clearSelectedItems(): void;
  addMessage(m: Omit<PanelMessage, 'id'> & { id?: string }): string;
  // Updates the message in the open conversation and in the live turn that holds it.
  updateMessage(id: string, patch: Partial<PanelMessage> | ((m: PanelMessage) => Partial<PanelMessage>)): void;
  // The message shown, else the one of a live turn.
  findMessage(id: string): PanelMessage | undefined;
  setActiveConversationTurn(key: string, messages: readonly PanelMessage[]): void;
  getActiveConversationTurn(key: string): PanelMessage[] | null;
  clearActiveConversationTurn(key: string): void;
  replaceMessages(messages: PanelMessage[]): void;
  setHistoryList(list: ChatMeta[]): void;
  setCurrent(filename: string | null, title: string, contextSessionId: string | null): void;
  setIndicator(text: string | null): void;
  setHistoryOpen(open: boolean): void;
  // The chat mode of the next turn (kept in the conversation file as `mode`).
  setMode(mode: string): void;
  setModeMenuOpen(open: boolean): void;
  setDraft(key: string, text: string): void;
  newConversation(): void;
}

export const draftKey = (vault: string | null, filename: string | null) =>
  `${vaultRoot(vault)}\u0000${filename ?? '@new'}`;

// Whether the panel still shows the turn's conversation and its message.
export function isLiveConversationTurn(
  messages: readonly PanelMessage[],
  currentFile: string | null,
  turnFile: string | null,
  messageId: string,
): boolean {
  return currentFile === turnFile && messages.some((m) => m.id === messageId);
}

export const useChatStore = create<ChatState>((set, get) => ({
  messages: [],
  currentMode: 'auto',
  historyList: [],
  currentChatFilename: null,
  currentChatTitle: 'New Chat',
  contextSessionId: null,
  memoryIndicator: null,
  isHistoryOpen: false,
  isModeMenuOpen: false,
  drafts: {},
  liveTurns: {},
  selectedItems: [],
  projectBinding: NO_PROJECT,
  setProjectBinding: (projectBinding) => set({ projectBinding }),
  addSelectedItem: (item) => {
    if (!get().selectedItems.some((x) => x.path === item.path)) set({ selectedItems: [...get().selectedItems, item] });
  },
  removeSelectedItem: (path) => set({ selectedItems: get().selectedItems.filter((x) => x.path !== path) }),
  clearSelectedItems: () => set({ selectedItems: [] }),
  addMessage: (m) => {
    const id = m.id ?? newPanelMessageId();
    set({ messages: [...get().messages, { ...m, id }] });
    return id;
  },
  updateMessage: (id, patch) => {
    const apply = (list: PanelMessage[]) =>
      list.some((m) => m.id === id) ? list.map((m) => (m.id === id ? { ...m, ...(typeof patch === 'function' ? patch(m) : patch) } : m)) : list;
    const { messages, liveTurns } = get();
    let turns = liveTurns;
    for (const [key, list] of Object.entries(liveTurns)) {
      const next = apply(list);
      if (next !== list) turns = { ...turns, [key]: next };
    }
    set({ messages: apply(messages), liveTurns: turns });
  },
  findMessage: (id) => {
    const { messages, liveTurns } = get();
    return messages.find((m) => m.id === id) ?? Object.values(liveTurns).flat().find((m) => m.id === id);
  },
  setActiveConversationTurn: (key, messages) => set({ liveTurns: { ...get().liveTurns, [key]: structuredClone([...messages]) } }),
  getActiveConversationTurn: (key) => {
    const list = get().liveTurns[key];
    return list ? structuredClone(list) : null;
  },
  clearActiveConversationTurn: (key) => {
    const turns = { ...get().liveTurns };
    delete turns[key];
    set({ liveTurns: turns });
  },
  replaceMessages: (messages) => set({ messages }),
  setHistoryList: (historyList) => set({ historyList }),
  setCurrent: (currentChatFilename, currentChatTitle, contextSessionId) => set({ currentChatFilename, currentChatTitle, contextSessionId }),
  setIndicator: (memoryIndicator) => set({ memoryIndicator }),
  // At most one of the panel's menus is open.
  setHistoryOpen: (isHistoryOpen) => set(isHistoryOpen ? { isHistoryOpen, isModeMenuOpen: false } : { isHistoryOpen }),
  setMode: (currentMode) => set({ currentMode, isModeMenuOpen: false }),
  setModeMenuOpen: (isModeMenuOpen) => set(isModeMenuOpen ? { isModeMenuOpen, isHistoryOpen: false } : { isModeMenuOpen }),
  setDraft: (key, text) => {
    const drafts = { ...get().drafts };
    if (text === '') delete drafts[key];
    else drafts[key] = text;
    set({ drafts });
  },
  // A new conversation stays in the project of the one before, with all of its history in the context.
  newConversation: () =>
    set({ projectBinding: { ...get().projectBinding, epoch: 0 }, messages: [], currentChatFilename: null, currentChatTitle: 'New Chat', contextSessionId: null, memoryIndicator: null, isHistoryOpen: false, isModeMenuOpen: false, selectedItems: [] }),
}));
