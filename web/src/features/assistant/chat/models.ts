// What the user chooses for a chat turn: the chat mode, the model and its
// reasoning effort, and how the choice is kept between runs.
import { create } from 'zustand';
import { t as uiText } from '../../../platform/i18n';
import { loadSetting, saveSetting } from '../../../platform/storage';

export const MODE_CONFIG = {
  auto: { apiMode: 'auto', description: '', label: 'Auto', icons: ['icon_chat_switch.png', 'icon_chat_switch_dark.png'], className: 'mode-auto' },
  velocity: { apiMode: 'velocity', description: 'Instant fluid intelligence. Gemini Flash powered.', label: 'Gemini Flash', icons: ['icon_mode_velocity.webp', 'icon_mode_velocity_dark.webp'], className: 'mode-other' },
  shadow: { apiMode: 'shadow_pulse', description: 'Real-time elite intelligence. Grok 4.3 powered.', label: 'Grok 4.3', icons: ['icon_mode_shadow.webp', 'icon_mode_shadow_dark.webp'], className: 'mode-shadow' },
  omni: { apiMode: 'omni_context', description: 'Infinite memory mastery. Gemini 3.1 Pro powered.', label: 'Gemini 3.1 Pro', icons: ['icon_mode_omni.webp', 'icon_mode_omni_dark.webp'], className: 'mode-omni' },
  deep: { apiMode: 'deep_trace', description: 'Unbounded research depth. Gemini Deep Research.', label: 'Deep Research', icons: ['icon_mode_trace.webp', 'icon_mode_trace_dark.webp'], className: 'mode-other' },
  flawless: { apiMode: 'flawless_craft', description: 'Precision flawless architecture. Claude Opus 4.8 powered.', label: 'Claude Opus 4.8', icons: ['icon_mode_craft.webp', 'icon_mode_craft_dark.webp'], className: 'mode-other' },
} as const;

export type ChatMode = keyof typeof MODE_CONFIG;
export const DEFAULT_CHAT_MODE: ChatMode = 'auto';

export const isChatMode = (v: unknown): v is ChatMode => typeof v === 'string' && Object.prototype.hasOwnProperty.call(MODE_CONFIG, v);
// The history list's label of a stored mode (an unknown mode shows its id); the
// automatic mode is named in the interface language when a translation is given.
export const modeLabel = (mode: string, translate?: (key: string) => string) =>
  mode === 'auto' && translate ? translate('chat.mode_auto') : isChatMode(mode) ? MODE_CONFIG[mode].label : mode;

export const EFFORT_ORDER = ['none', 'low', 'medium', 'high', 'xhigh'] as const;
export type Effort = (typeof EFFORT_ORDER)[number];
export const EFFORT_LABELS: Record<Effort, string> = { none: 'Off', low: 'Low', medium: 'Medium', high: 'High', xhigh: 'XHigh' };

export type Vendor = 'openai' | 'anthropic' | 'xai' | 'google';
export const VENDOR_ORDER: Array<{ id: Vendor; label: string }> = [
  { id: 'openai', label: 'OpenAI' },
  { id: 'anthropic', label: 'Anthropic' },
  { id: 'xai', label: 'xAI' },
  { id: 'google', label: 'Google' },
];

export interface ChatModel {
  id: string;
  label: string;
  vendor: Vendor;
  defaultEffort: Effort;
  publicEfforts: readonly Effort[];
}

const ALL: readonly Effort[] = ['none', 'low', 'medium', 'high', 'xhigh'];
const NO_OFF: readonly Effort[] = ['low', 'medium', 'high', 'xhigh'];
const THREE: readonly Effort[] = ['low', 'medium', 'high'];

export const CHAT_MODELS: readonly ChatModel[] = [
  { id: 'gpt-5.6-sol', label: 'GPT-5.6 Sol', vendor: 'openai', defaultEffort: 'medium', publicEfforts: ALL },
  { id: 'gpt-5.6-terra', label: 'GPT-5.6 Terra', vendor: 'openai', defaultEffort: 'medium', publicEfforts: ALL },
  { id: 'gpt-5.6-luna', label: 'GPT-5.6 Luna', vendor: 'openai', defaultEffort: 'medium', publicEfforts: ALL },
  { id: 'claude-fable-5', label: 'Claude Fable 5', vendor: 'anthropic', defaultEffort: 'high', publicEfforts: NO_OFF },
  { id: 'claude-opus-5', label: 'Claude Opus 5', vendor: 'anthropic', defaultEffort: 'high', publicEfforts: NO_OFF },
  { id: 'claude-sonnet-5', label: 'Claude Sonnet 5', vendor: 'anthropic', defaultEffort: 'high', publicEfforts: NO_OFF },
  { id: 'grok-4.5', label: 'Grok 4.5', vendor: 'xai', defaultEffort: 'high', publicEfforts: THREE },
  { id: 'gemini-3.5-flash', label: 'Gemini 3.5 Flash', vendor: 'google', defaultEffort: 'medium', publicEfforts: THREE },
  { id: 'gemini-3.1-pro-preview', label: 'Gemini 3.1 Pro', vendor: 'google', defaultEffort: 'high', publicEfforts: THREE },
];

export interface ChatSelection {
  model: string;
  effort: Effort;
}

export const DEFAULT_SELECTION: ChatSelection = { model: 'gemini-3.5-flash', effort: 'medium' };

const byId = (id: string) => CHAT_MODELS.find((m) => m.id === id);

export function findModel(id: string): ChatModel {
  const m = byId(id);
  if (!m) throw new Error(`[chatModelCatalog] unknown model id: ${id}`);
  return m;
}

export const effortsFor = (id: string): Effort[] => EFFORT_ORDER.filter((e) => findModel(id).publicEfforts.includes(e));
export const defaultEffortFor = (id: string): Effort => findModel(id).defaultEffort;
// The effort's name in the interface language (English: EFFORT_LABELS).
export const effortLabel = (e: Effort): string => uiText(`chat.effort_${e}`);
const isEffort = (v: unknown): v is Effort => typeof v === 'string' && (EFFORT_ORDER as readonly string[]).includes(v);

export function isValidSelection(model: string, effort: string): boolean {
  const m = byId(model);
  return !!m && isEffort(effort) && m.publicEfforts.includes(effort);
}

export function resolveSelection(model: string, effort: string): ChatSelection {
  return { model, effort: isValidSelection(model, effort) ? (effort as Effort) : defaultEffortFor(model) };
}

export function restoreSelection(stored: unknown): ChatSelection {
  if (typeof stored !== 'object' || stored === null) return { ...DEFAULT_SELECTION };
  const { model, effort } = stored as Record<string, unknown>;
  if (typeof model !== 'string' || !byId(model)) return { ...DEFAULT_SELECTION };
  return isEffort(effort) && isValidSelection(model, effort) ? { model, effort } : { model, effort: defaultEffortFor(model) };
}

export const toSelectionPayload = (s: ChatSelection) => {
  const r = resolveSelection(s.model, s.effort);
  return { requested_model: r.model, requested_effort: r.effort };
};

// Where effort i of n sits on the rail, in percent of its width.
export const effortRailPercent = (i: number, n: number) => (n <= 1 ? 50 : 6 + (88 * i) / (n - 1));

export const EFFORT_NOTICE_MS = 2400;

interface ChatSelectionState extends ChatSelection {
  notice: { model: string; effort: Effort } | null;
  chooseModel(model: string): void;
  chooseEffort(effort: Effort): void;
  restore(selection: ChatSelection): void;
}

let noticeTimer: ReturnType<typeof setTimeout> | null = null;

export const useChatSelectionStore = create<ChatSelectionState>((set, get) => ({
  ...DEFAULT_SELECTION,
  notice: null,
  chooseModel(model) {
    findModel(model);
    const { effort } = get();
    if (isValidSelection(model, effort)) {
      set({ model });
      return;
    }
    const fallback = defaultEffortFor(model);
    if (noticeTimer) clearTimeout(noticeTimer);
    set({ model, effort: fallback, notice: { model, effort: fallback } });
    noticeTimer = setTimeout(() => {
      noticeTimer = null;
      set({ notice: null });
    }, EFFORT_NOTICE_MS);
  },
  chooseEffort(effort) {
    if (isValidSelection(get().model, effort)) set({ effort });
  },
  restore: (s) => set({ model: s.model, effort: s.effort }),
}));

export const CHAT_SELECTION_KEY = 'chatSelection';

export async function hydrateChatSelection(): Promise<ChatSelection> {
  const s = restoreSelection(await loadSetting<unknown>(CHAT_SELECTION_KEY, null));
  useChatSelectionStore.getState().restore(s);
  return s;
}

export function installChatSelectionPersistence(): () => void {
  let last = `${useChatSelectionStore.getState().model}|${useChatSelectionStore.getState().effort}`;
  return useChatSelectionStore.subscribe((s) => {
    const key = `${s.model}|${s.effort}`;
    if (key === last) return;
    last = key;
    void saveSetting(CHAT_SELECTION_KEY, { model: s.model, effort: s.effort }).catch((e) => console.warn('[ChatSelection] save failed:', e));
  });
}

// ---- whether the composer may send ------------------------------------------------

export interface PolicyMessage {
  isStreaming?: boolean;
  confirmation?: { settled?: boolean } | null;
  pendingDecision?: { selection: unknown } | null;
}

export interface ConversationInputPolicy {
  activity: 'waiting_confirmation' | 'streaming' | 'idle';
  canEdit: true;
  canSend: boolean;
  draftDisposition: 'held_for_confirmation' | 'held_for_response' | 'ready';
}

export function deriveConversationInputPolicy(messages: readonly PolicyMessage[]): ConversationInputPolicy {
  const waiting = messages.some((m) => (m.confirmation && !m.confirmation.settled) || (m.pendingDecision && m.pendingDecision.selection === null));
  if (waiting) return { activity: 'waiting_confirmation', canEdit: true, canSend: false, draftDisposition: 'held_for_confirmation' };
  if (messages.some((m) => m.isStreaming)) return { activity: 'streaming', canEdit: true, canSend: false, draftDisposition: 'held_for_response' };
  return { activity: 'idle', canEdit: true, canSend: true, draftDisposition: 'ready' };
}

export const isCurrentConversationStreaming = (messages: readonly PolicyMessage[]) => deriveConversationInputPolicy(messages).activity !== 'idle';
