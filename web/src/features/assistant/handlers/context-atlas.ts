// The two context capabilities, answered locally from the conversation's index:
// a lookup over the indexed messages and entries, and an exact read-back of a
// range of original messages. Both need an active index for the open conversation.
import { isPlainObject } from '../../../base/encoding';
import { lookupAtlas, rehydrateAtlas, type AtlasHandle } from '../context/atlas';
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

export function buildContextAtlasHandlers(source: () => AtlasHandle | null): Map<string, CapabilityHandler> {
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
    if (!handle || !active) return invalidResult(NO_ATLAS);
    const a = call.arguments;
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
