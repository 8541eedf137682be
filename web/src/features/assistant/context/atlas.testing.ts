// Builds well-formed index deliveries over given messages for tests: entries that
// quote the messages, derived ids, a sealed bundle and its delivery envelope.
import { sha256Hex } from '../../../base/encoding';
import { canonicalContextMessagesSha256, canonicalJson, type ContextMessage } from './identity';
import {
  activeEventView,
  CONTEXT_ATLAS_SEGMENT_SCHEMA,
  CONTEXT_ATLAS_STATE_EVENT_SCHEMA,
  deriveEntryId,
  deriveEventId,
  deriveSegmentId,
  rangeSha256,
  reduceStateEvents,
  type AtlasSegment,
  type AtlasStateEvent,
} from './atlas-records';
import { CONTEXT_ATLAS_BUNDLE_SCHEMA, CONTEXT_ATLAS_DELIVERY_SCHEMA, type AtlasDelivery } from './terminal';

export interface QuoteSpec {
  ordinal: number;
  quote: string;
  kind?: string;
  label?: string;
  ids?: string[];
  operation?: 'assert' | 'resolve' | 'revoke';
  targets?: string[];
}

export async function buildSegment(refSha: string, messages: readonly ContextMessage[], start: number, end: number, quotes: readonly QuoteSpec[]): Promise<AtlasSegment> {
  const entries = [];
  for (const q of quotes) {
    const entry: Record<string, unknown> = {
      kind: q.kind ?? 'decision',
      label: q.label ?? `note ${q.ordinal}`,
      evidence: [{ ordinal: q.ordinal, quote: q.quote, quote_sha256: await sha256Hex(q.quote) }],
      exact_identifiers: q.ids ?? [],
    };
    entry.entry_id = await deriveEntryId(refSha, entry);
    entries.push(entry);
  }
  const covered = new Set(quotes.map((q) => q.ordinal));
  const seg: Record<string, unknown> = {
    schema: CONTEXT_ATLAS_SEGMENT_SCHEMA,
    conversation_ref_sha256: refSha,
    source_start_ordinal: start,
    source_end_ordinal: end,
    source_sha256: await rangeSha256(messages, start, end),
    policy_revision: 'policy-1',
    distiller_provider: 'openai',
    distiller_model: 'gpt-5.6-sol',
    entries,
    no_semantic_entry_ordinals: Array.from({ length: end - start + 1 }, (_, i) => start + i).filter((o) => !covered.has(o)),
  };
  seg.segment_id = await deriveSegmentId(seg);
  return seg as unknown as AtlasSegment;
}

export async function buildEvent(segment: AtlasSegment, index: number, operation: 'assert' | 'resolve' | 'revoke' = 'assert', targets: string[] = []): Promise<AtlasStateEvent> {
  const e = segment.entries[index];
  const ev: Record<string, unknown> = {
    schema: CONTEXT_ATLAS_STATE_EVENT_SCHEMA,
    entry_id: e.entry_id,
    kind: e.kind,
    operation,
    target_event_ids: targets,
    label: e.label,
    exact_identifiers: e.exact_identifiers,
    evidence: e.evidence,
    source_segment_id: segment.segment_id,
  };
  ev.event_id = await deriveEventId(ev);
  return ev as unknown as AtlasStateEvent;
}

// Re-derives a segment's id after a test changed it.
export async function resealSegment(seg: AtlasSegment): Promise<AtlasSegment> {
  const copy = { ...seg } as unknown as Record<string, unknown>;
  copy.segment_id = await deriveSegmentId(copy);
  return copy as unknown as AtlasSegment;
}

export async function buildDelivery(
  refSha: string,
  messages: readonly ContextMessage[],
  segments: AtlasSegment[],
  events: AtlasStateEvent[],
  prior: AtlasStateEvent[] = [],
  activeState?: unknown,
): Promise<AtlasDelivery> {
  const start = segments[0].source_start_ordinal;
  const end = segments[segments.length - 1].source_end_ordinal;
  const bundle = {
    schema: CONTEXT_ATLAS_BUNDLE_SCHEMA,
    conversation_ref_sha256: refSha,
    source_start_ordinal: start,
    source_end_ordinal: end,
    segments,
    state_events: events,
    active_state: activeState ?? reduceStateEvents([...prior, ...events]).map(activeEventView),
  };
  return {
    schema: CONTEXT_ATLAS_DELIVERY_SCHEMA,
    delivery_id: `ctxd_${(await sha256Hex(canonicalJson(bundle))).slice(0, 40)}`,
    conversation_ref_sha256: refSha,
    source_start_ordinal: start,
    source_end_ordinal: end,
    source_message_count: end - start + 1,
    source_sha256: await rangeSha256(messages, start, end),
    indexed_through_ordinal: end,
    indexed_prefix_sha256: await canonicalContextMessagesSha256(messages.slice(0, end)),
    content_sha256: await sha256Hex(canonicalJson(bundle)),
    bundle,
    distiller_provider: 'openai',
    distiller_model: 'gpt-5.6-sol',
    invocation_count: 1,
    supersedes_delivery_id: null,
  };
}

export function historyMarkdown(sessionId: string, messages: readonly ContextMessage[]): string {
  const body = messages.map((m) => `## ${m.role === 'user' ? 'User' : 'Assistant'}\n${m.content}\n`).join('\n');
  return `---\ntitle: "t"\ncontext_session_id: "${sessionId}"\n---\n\n${body}`;
}

// The turn terminal that carries a delivery.
export const terminalFor = (d: AtlasDelivery) => ({
  schema: 'sarvoketra.chat.turn-terminal/v1',
  context_receipt: {
    schema: 'sarvoketra.conduit.context-receipt/v1',
    status: 'distilled',
    distillation: { artifact_id: d.delivery_id, source_start_ordinal: d.source_start_ordinal, source_end_ordinal: d.source_end_ordinal, source_sha256: d.source_sha256, content_sha256: d.content_sha256 },
  },
  context_artifact: d,
});
