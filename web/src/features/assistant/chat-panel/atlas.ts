// What a chat turn needs of the conversation's long-term index: opened before the
// request (extended first when it lags behind and the user chose it), its fields
// added to the request, the two context capabilities answered from it, a turn
// terminal accepted into it, and the background maintenance started after the turn
// and resumed when a conversation is opened.
import { activateContextAtlas, type CloudSettings } from '../../../platform/cloud';
import { isPlainObject } from '../../../base/encoding';
import { atlasPayloadFields, type AtlasActivationRequest, type AtlasHandle, type AtlasStore } from '../context/atlas';
import { AtlasMaintenance, type MaintenanceOwner } from '../context/atlas-maintenance';
import { atlasStore } from '../history/atlas-port';
import type { ContextMessage } from '../context/identity';
import { buildContextAtlasHandlers, contextAtlasState } from '../handlers/context-atlas';
import { loadActiveContextArtifact, retireActiveContextArtifact, type DistillationRecord } from '../context/terminal';
import { CAP_CONTEXT_LOOKUP, CAP_CONTEXT_REHYDRATE, type CapabilityHandler } from '../handlers/contract';
import type { HandlerEnv } from '../handlers/environment';
import { engine } from '../../../workbench/registry';

export const atlasMaintenance = new AtlasMaintenance({ store: atlasStore, isPrivatePath: engine('private-domain').isSanctumPath });

const warn = (what: string) => (e: unknown) => console.warn(`[Atlas] ${what}:`, e);

function ownerOf(vault: string, filename: string, handle: AtlasHandle, messages: readonly ContextMessage[]): MaintenanceOwner {
  return { vaultPath: vault, chatFilename: filename, contextSessionId: handle.sessionId, messages };
}

// The messages before the turn's own user message, saved last (the history the request carries).
function priorMessages(handle: AtlasHandle): ContextMessage[] {
  const all = handle.messages;
  return all[all.length - 1]?.role === 'user' ? all.slice(0, -1) : all;
}

export interface AtlasTurn {
  handle: AtlasHandle | null;
  fields: Record<string, unknown>;
  failure: string | null;
  // An older single distillation still active while no index is (its binding goes out as `context_state`).
  legacy?: DistillationRecord | null;
}

async function activeDistillation(vault: string, filename: string, handle: AtlasHandle): Promise<DistillationRecord | null> {
  if (handle.activeAtlas) return null;
  return loadActiveContextArtifact(vault, filename, priorMessages(handle)).catch((e) => {
    warn('condensed context not readable')(e);
    return null;
  });
}

// Opens the index of the conversation before a turn. With the "atlas" policy an index
// that does not cover the history is extended first, and must then cover it.
export async function prepareAtlasTurn(vault: string, filename: string | null, settings: CloudSettings, basePayload: Record<string, unknown>): Promise<AtlasTurn> {
  if (!filename) return { handle: null, fields: {}, failure: null };
  let handle: AtlasHandle;
  try {
    handle = await atlasStore.open(vault, filename);
  } catch (e) {
    warn('open failed')(e);
    return { handle: null, fields: {}, failure: null };
  }
  const prior = priorMessages(handle);
  const covers = (h: AtlasHandle) => (h.activeAtlas?.manifest.indexed_through_ordinal ?? 0) >= prior.length;
  if (handle.manifest.context_continuity_policy === 'atlas' && handle.activeAtlas && !covers(handle)) {
    try {
      await atlasMaintenance.runContextIndexMaintenance({ settings, basePayload, owner: ownerOf(vault, filename, handle, prior) });
      handle = await atlasStore.open(vault, filename);
    } catch (e) {
      return { handle, fields: {}, failure: e instanceof Error ? e.message : String(e) };
    }
    if (!covers(handle)) return { handle, fields: {}, failure: 'the long-term index does not cover this conversation' };
  }
  const legacy = await activeDistillation(vault, filename, handle);
  const fields = atlasPayloadFields(handle);
  if (legacy) fields.context_state = legacy.state;
  return { handle, fields, failure: null, legacy };
}

// The handler map of a turn with the two context capabilities, and the hooks that keep
// the index the turn sees current.
export function atlasTurnWiring(
  turn: AtlasTurn,
  env: HandlerEnv,
  baseHandlers: Map<string, CapabilityHandler>,
  settings: CloudSettings,
  hooks: { onDistilled?: (deliveryId: string) => void; store?: AtlasStore; activate?: (a: AtlasActivationRequest) => Promise<unknown> } = {},
) {
  const store = hooks.store ?? atlasStore;
  let handle = turn.handle;
  let legacy = turn.legacy ?? null;
  const handlers = new Map(baseHandlers);
  const legacySource = () => (legacy && handle && !handle.activeAtlas ? { record: legacy, messages: priorMessages(handle) } : null);
  for (const [id, h] of buildContextAtlasHandlers(() => handle, legacySource)) handlers.set(id, h);
  env.contextAtlasSource = () => contextAtlasState(handle);
  env.contextRehydrationSource = () => {
    const l = legacySource()?.record.artifact;
    return l ? { artifact_id: l.artifact_id, source_start_ordinal: l.source_start_ordinal, source_end_ordinal: l.source_end_ordinal } : null;
  };
  const delivered = new Set<string>();
  let chain: Promise<unknown> = Promise.resolve();
  return {
    handlers,
    capabilityAvailable: (id: string) =>
      id === CAP_CONTEXT_LOOKUP ? handle?.activeAtlas != null : id === CAP_CONTEXT_REHYDRATE ? handle?.activeAtlas != null || legacySource() !== null : true,
    // The service let the condensed context expire: it is retired and the turn goes on without it.
    expireLegacy: async (payload: Record<string, unknown>) => {
      const current = legacy;
      legacy = null;
      delete payload.context_state;
      if (current && handle) await retireActiveContextArtifact(handle.ids.vault, handle.ids.chatFilename, current, 'context_state_expired', store.fs).catch(warn('expired context not retired'));
    },
    // A turn terminal with an index delivery is verified and activated in the background.
    onTurnResult: (result: Record<string, unknown>, step: number, stableEventId: string) => {
      const current = handle;
      if (!current || !isPlainObject(result) || !('terminal' in result)) return;
      chain = chain
        .then(async () => {
          const accepted = await store.acceptTerminal(current, {
            stableEventId: typeof result.stable_event_id === 'string' ? result.stable_event_id : stableEventId,
            stepN: step,
            taskId: typeof result.task_id === 'string' ? result.task_id : null,
            terminal: result.terminal,
            activate: hooks.activate ?? ((a) => activateContextAtlas(settings, a)),
          });
          if (accepted.active) handle = { ...current, activeAtlas: accepted.active, manifest: accepted.active.manifest };
          if (accepted.kind === 'distilled') legacy = await loadActiveContextArtifact(current.ids.vault, current.ids.chatFilename, priorMessages(current), store.fs).catch(() => null);
          if (accepted.deliveryId && accepted.kind !== 'full' && !delivered.has(accepted.deliveryId)) {
            delivered.add(accepted.deliveryId);
            hooks.onDistilled?.(accepted.deliveryId);
          }
        })
        .catch(warn('turn terminal not accepted'));
    },
    settled: () => chain,
  };
}

// After a turn: the base index follows the saved conversation, and with the "atlas"
// policy the background maintenance extends it.
export function afterAtlasTurn(vault: string, filename: string | null, settings: CloudSettings, basePayload: Record<string, unknown>): void {
  if (!filename) return;
  void (async () => {
    const handle = await atlasStore.open(vault, filename);
    if (handle.manifest.context_continuity_policy !== 'atlas') return;
    await atlasMaintenance.runContextIndexMaintenance({ settings, basePayload, owner: ownerOf(vault, filename, handle, handle.messages) });
  })().catch(warn('background maintenance failed'));
}

// The index of a conversation being opened, when one is active (opening writes
// nothing once the index exists).
export async function activeAtlasOnOpen(vault: string, filename: string): Promise<number | null> {
  try {
    const handle = await atlasStore.open(vault, filename);
    return handle.activeAtlas ? handle.activeAtlas.manifest.indexed_through_ordinal : null;
  } catch (e) {
    warn('open failed')(e);
    return null;
  }
}

// Opening a conversation first resumes a maintenance task an earlier run left running.
export function resumeAtlasOnOpen(vault: string, filename: string, settings: CloudSettings): void {
  void (async () => {
    const handle = await atlasStore.open(vault, filename);
    await atlasMaintenance.resumeContextIndexMaintenance({ settings, owner: ownerOf(vault, filename, handle, handle.messages) });
  })().catch(warn('resume failed'));
}
