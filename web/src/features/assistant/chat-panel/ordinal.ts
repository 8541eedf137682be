// Jumping to a message of a conversation by its ordinal ("sarvoketra:chat-ordinal-open"):
// the rail and the evidence rows send it; the chat panel opens the conversation when the
// reference names another one, then scrolls the message to the centre and highlights it.
import type { NarrativePoint } from '../../../workbench';
import type { PanelMessage } from './store';

export const CHAT_ORDINAL_OPEN_EVENT = 'sarvoketra:chat-ordinal-open';
export const ORDINAL_HIGHLIGHT_MS = 2200;

export type ChatOrdinalRequest =
  | { kind: 'chat_ordinal_current'; ordinal: number }
  | { kind: 'chat_ordinal'; chat_filename: string; ordinal: number };

export function parseChatOrdinalRequest(detail: unknown): ChatOrdinalRequest | null {
  if (typeof detail !== 'object' || detail === null) return null;
  const d = detail as Record<string, unknown>;
  if (typeof d.ordinal !== 'number' || !Number.isSafeInteger(d.ordinal) || d.ordinal < 1) return null;
  if (d.kind === 'chat_ordinal_current') return { kind: 'chat_ordinal_current', ordinal: d.ordinal };
  if (d.kind === 'chat_ordinal' && typeof d.chat_filename === 'string' && /^[^/\\]+\.md$/.test(d.chat_filename)) {
    return { kind: 'chat_ordinal', chat_filename: d.chat_filename, ordinal: d.ordinal };
  }
  return null;
}

// The message at an ordinal: ordinals count the conversation's messages as its file
// holds them, those with text (an answer that is only a card has none).
export function messageAtOrdinal(messages: readonly PanelMessage[], ordinal: number): PanelMessage | null {
  let n = 0;
  for (const m of messages) {
    if (m.content.trim() === '') continue;
    if (++n === ordinal) return m;
  }
  return null;
}

// The points of the narrative rail: the messages that have an ordinal, each with its
// number of step lines.
export function narrativePoints(messages: readonly PanelMessage[]): NarrativePoint[] {
  const out: NarrativePoint[] = [];
  for (const m of messages) {
    if (m.content.trim() === '') continue;
    out.push({ ordinal: out.length + 1, role: m.role, text: m.content, steps: m.narrativeActions?.length ?? 0 });
  }
  return out;
}
