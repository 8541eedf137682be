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

export interface PanelMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  isStreaming?: boolean;
  currentPhase?: string;
  thinkingContent?: string;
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
  drafts: Record<string, string>;
  selectedItems: SelectedItem[];
  addSelectedItem(item: SelectedItem): void;
  removeSelectedItem(path: string): void;
  clearSelectedItems(): void;
  addMessage(m: Omit<PanelMessage, 'id'> & { id?: string }): string;
  updateMessage(id: string, patch: Partial<PanelMessage> | ((m: PanelMessage) => Partial<PanelMessage>)): void;
  replaceMessages(messages: PanelMessage[]): void;
  setHistoryList(list: ChatMeta[]): void;
  setCurrent(filename: string | null, title: string, contextSessionId: string | null): void;
  setIndicator(text: string | null): void;
  setHistoryOpen(open: boolean): void;
  setDraft(key: string, text: string): void;
  newConversation(): void;
}

export const draftKey = (vault: string | null, filename: string | null) =>
  `${vaultRoot(vault)}\u0000${filename ?? '@new'}`;

export const useChatStore = create<ChatState>((set, get) => ({
  messages: [],
  currentMode: 'auto',
  historyList: [],
  currentChatFilename: null,
  currentChatTitle: 'New Chat',
  contextSessionId: null,
  memoryIndicator: null,
  isHistoryOpen: false,
  drafts: {},
  selectedItems: [],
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
  updateMessage: (id, patch) =>
    set({ messages: get().messages.map((m) => (m.id === id ? { ...m, ...(typeof patch === 'function' ? patch(m) : patch) } : m)) }),
  replaceMessages: (messages) => set({ messages }),
  setHistoryList: (historyList) => set({ historyList }),
  setCurrent: (currentChatFilename, currentChatTitle, contextSessionId) => set({ currentChatFilename, currentChatTitle, contextSessionId }),
  setIndicator: (memoryIndicator) => set({ memoryIndicator }),
  setHistoryOpen: (isHistoryOpen) => set({ isHistoryOpen }),
  setDraft: (key, text) => {
    const drafts = { ...get().drafts };
    if (text === '') delete drafts[key];
    else drafts[key] = text;
    set({ drafts });
  },
  newConversation: () =>
    set({ messages: [], currentChatFilename: null, currentChatTitle: 'New Chat', contextSessionId: null, memoryIndicator: null, isHistoryOpen: false, selectedItems: [] }),
}));
