// Step lines about the conversation's condensed context: "distilled" once for each
// delivery a turn brought, "refreshed" when the service let the condensed context
// expire, and, on opening a conversation, the active index's "distilled" line at
// the last message it covers (shown, not saved: the index itself is the record).
import type { NarrativeAction } from '../records/markers';
import type { StepKind } from '../steps/kinds';
import { useChatStore, type PanelMessage } from './store';

export const ACTIVE_INDEX_ACTION_ID = 'narrative_atlas_active';

function contextAction(message: PanelMessage, kind: StepKind, onDevice: boolean): NarrativeAction {
  const offset = message.content.length;
  const index = message.narrativeActions?.length ?? 0;
  return { id: `narrative_${offset}_${index}`, semantic: { kind, onDevice }, status: 'success', afterContent: offset };
}

// Adds the line to an answer still shown; answers whether it was added to a settled
// one (which then needs saving again).
export function appendContextStep(messageId: string, kind: 'distilled' | 'refreshed', onDevice = false): boolean {
  const m = useChatStore.getState().findMessage(messageId);
  if (!m) return false;
  useChatStore.getState().updateMessage(messageId, { narrativeActions: [...(m.narrativeActions ?? []), contextAction(m, kind, onDevice)] });
  return !m.isStreaming;
}

// The message at a context ordinal (1-based over the messages that have text).
export function messageAtOrdinal(messages: readonly PanelMessage[], ordinal: number): PanelMessage | null {
  let n = 0;
  for (const m of messages) {
    if (m.content.trim() === '') continue;
    n += 1;
    if (n === ordinal) return m;
  }
  return null;
}

export function withActiveIndexAction(messages: readonly PanelMessage[], indexedThrough: number): PanelMessage[] {
  const target = messageAtOrdinal(messages, indexedThrough);
  if (!target) return [...messages];
  return messages.map((m) => {
    const rest = (m.narrativeActions ?? []).filter((a) => a.id !== ACTIVE_INDEX_ACTION_ID);
    if (m.id !== target.id) return rest.length === (m.narrativeActions ?? []).length ? m : { ...m, narrativeActions: rest };
    const line: NarrativeAction = { id: ACTIVE_INDEX_ACTION_ID, semantic: { kind: 'distilled', onDevice: false }, status: 'success', afterContent: m.content.length };
    return { ...m, narrativeActions: [...rest, line] };
  });
}

export const withoutShownOnlyActions = (actions: NarrativeAction[] | undefined) => actions?.filter((a) => a.id !== ACTIVE_INDEX_ACTION_ID);
