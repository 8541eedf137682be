// The conversation menu's view of its long-term index: the continuity policy the
// user keeps for it, and the two ways out of a stopped index (rebuild it from the
// conversation as it is now, or keep this copy when two copies claim one index).
import { atlasIds, type AtlasStore } from '../context/atlas';
import type { ContinuityPolicy, ManifestStatus } from '../context/atlas-records';

export interface AtlasMenuState {
  status: ManifestStatus | 'none';
  policy: ContinuityPolicy;
  indexedThrough: number;
}

export async function readAtlasMenuState(store: AtlasStore, vault: string, filename: string): Promise<AtlasMenuState> {
  const current = await store.readManifest(await atlasIds(vault, filename));
  if (!current) return { status: 'none', policy: 'ask', indexedThrough: 0 };
  const m = current.manifest;
  return { status: m.status, policy: m.context_continuity_policy, indexedThrough: m.status === 'active' ? m.indexed_through_ordinal : 0 };
}

export async function setConversationContinuityPolicy(store: AtlasStore, vault: string, filename: string, policy: ContinuityPolicy): Promise<AtlasMenuState> {
  await store.setAtlasContinuityPolicy(await store.open(vault, filename), policy);
  return readAtlasMenuState(store, vault, filename);
}

// From "source_changed" (an indexed message was edited) or, after the user kept
// this copy, from "conflict": the index starts over from the conversation as it is.
export async function rebuildConversationIndex(store: AtlasStore, vault: string, filename: string): Promise<AtlasMenuState> {
  const state = await readAtlasMenuState(store, vault, filename);
  if (state.status === 'conflict') await store.resolveAtlasHistoryConflict(vault, filename);
  else await store.rebuildAtlas(vault, filename, 'source_changed');
  return readAtlasMenuState(store, vault, filename);
}
