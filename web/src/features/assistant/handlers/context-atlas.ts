// The two context capabilities, answered locally from the conversation's index:
// a lookup over the indexed messages and entries, and an exact read-back of a
// range of original messages. Both need an active index for the open conversation;
// a read-back is also answered within an older single distillation while it is active.
import { isPlainObject, sha256Hex } from '../../../base/encoding';
import { lookupAtlas, rehydrateAtlas, type AtlasHandle } from '../context/atlas';
import { canonicalContextMessagesSha256, type ContextMessage } from '../context/identity';
import type { DistillationRecord } from '../context/terminal';
import { CAP_CONTEXT_LOOKUP, CAP_CONTEXT_REHYDRATE, failedResult, invalidResult, okResult, type CapabilityHandler } from './contract';
import type { ContextAtlasState } from './environment';

const NO_ATLAS = 'There is no active long-term index for this conversation.';
const LOOKUP_NOTE = 'Hits point at original messages; read them back before relying on a label.';
const REHYDRATE_NOTE = 'The original messages of the range, unchanged since they were indexed.';

const failure = (e: unknown) => failedResult('ContextAtlasRejected', e instanceof Error ? e.message : String(e));

// What the trusted derivation of a read-back binds the call to.
export function contextAtlasState(handle: AtlasHandle | null): ContextAtlasState | null {
  const a = handle?.activeAtlas;
  return a ? { atlas_revision: String(a.manifest.revision), indexed_through_ordinal: a.manifest.indexed_through_ordinal } : null;
}

export const CONTEXT_REHYDRATION_SCHEMA = 'sarvoketra.conduit.context-rehydration/v1';
const MAX_REHYDRATE = 64;

// The original messages of a range inside what an active distillation condensed,
// while the conversation still begins with the messages it was made from.
export async function rehydrateDistillation(record: DistillationRecord, messages: readonly ContextMessage[], startArg: unknown, endArg: unknown): Promise<Record<string, unknown>> {
  const a = record.artifact;
  const start = startArg as number;
  const end = endArg as number;
  if (!Number.isSafeInteger(start) || !Number.isSafeInteger(end) || start < a.source_start_ordinal || end < start || end - start + 1 > MAX_REHYDRATE || end > a.source_end_ordinal) {
    throw new Error('Context rehydrate range is invalid');
  }
  if (messages.length < a.source_end_ordinal || (await canonicalContextMessagesSha256(messages.slice(0, a.source_end_ordinal))) !== a.source_sha256) {
    throw new Error('Context original history changed since it was condensed');
  }
  const range = messages.slice(start - 1, end);
  return {
    schema: CONTEXT_REHYDRATION_SCHEMA,
    conversation_ref_sha256: record.conversationRefSha256,
    artifact_id: a.artifact_id,
    start_ordinal: start,
    end_ordinal: end,
    messages: range.map((m) => ({ role: m.role, content: m.content })),
    message_refs: await Promise.all(range.map(async (m, i) => ({ ordinal: start + i, message_content_sha256: await sha256Hex(m.content) }))),
    source_sha256: await canonicalContextMessagesSha256(range),
    history_unchanged: true,
  };
}

export interface LegacyRehydrationSource {
  record: DistillationRecord;
  messages: readonly ContextMessage[];
}

export function buildContextAtlasHandlers(source: () => AtlasHandle | null, legacy: () => LegacyRehydrationSource | null = () => null): Map<string, CapabilityHandler> {
  const handlers = new Map<string, CapabilityHandler>();
  handlers.set(CAP_CONTEXT_LOOKUP, async (call) => {
    const active = source()?.activeAtlas;
    if (!active) return invalidResult(NO_ATLAS);
    const a = call.arguments;
    try {
      return okResult(await lookupAtlas(active, { query: a.query, limit: a.limit, kinds: a.kinds, cursor: a.cursor }), LOOKUP_NOTE);
    } catch (e) {
      return failure(e);
    }
  });
  handlers.set(CAP_CONTEXT_REHYDRATE, async (call) => {
    const handle = source();
    const active = handle?.activeAtlas;
    const a = call.arguments;
    const old = legacy();
    if ((!handle || !active) && old) {
      if (a.artifact_id !== old.record.artifact.artifact_id) return failedResult('ContextAtlasStale', 'The condensed context changed since this read was planned.');
      const at = isPlainObject(a.locator) ? a.locator : a;
      try {
        return okResult(await rehydrateDistillation(old.record, old.messages, at.start_ordinal, at.end_ordinal), REHYDRATE_NOTE);
      } catch (e) {
        return failure(e);
      }
    }
    if (!handle || !active) return invalidResult(NO_ATLAS);
    // The derived binding must still name the index this window holds.
    if (String(a.atlas_revision) !== String(active.manifest.revision) || a.indexed_through_ordinal !== active.manifest.indexed_through_ordinal) {
      return failedResult('ContextAtlasStale', 'The long-term index changed since this read was planned.');
    }
    const locator = isPlainObject(a.locator) ? a.locator : a;
    try {
      return okResult(await rehydrateAtlas(active, handle.messages, locator.start_ordinal, locator.end_ordinal), REHYDRATE_NOTE);
    } catch (e) {
      return failure(e);
    }
  });
  return handlers;
}
