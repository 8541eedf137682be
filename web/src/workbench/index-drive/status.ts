// The drive's visible state: per index, what it is doing, how far it got and what
// failed; the embedding progress and the service's whitelist and caps.
import { create } from 'zustand';
import { FALLBACK_CAPS, FALLBACK_CAPS2, FALLBACK_WHITELIST, type EmbeddingCaps, type EmbeddingCaps2 } from './rules';

export type IndexName = 'fulltext' | 'crystal' | 'isotope' | 'embedding';
export type IndexPhase = 'idle' | 'waiting' | 'running' | 'ready' | 'failed' | 'off';

export interface IndexStatus {
  phase: IndexPhase;
  done: number;
  total: number;
  failed: number;
  // The last failure as text (a run that failed as a whole, or the last file that failed).
  error: string | null;
}

export interface EmbeddingProgress {
  current: number;
  total: number;
  running: boolean;
  vaultPath: string;
}

export interface IndexDriveState {
  vaultPath: string | null;
  indexes: Record<IndexName, IndexStatus>;
  embeddingIndexProgress: EmbeddingProgress | null;
  extensionWhitelist: string[];
  embeddingCaps: EmbeddingCaps;
  embeddingCaps2: EmbeddingCaps2;
  // The Vault whose full-text index has been built (or failed to build) this session.
  searchIndexReadyVault: string | null;
}

export const INDEX_NAMES: readonly IndexName[] = ['fulltext', 'crystal', 'isotope', 'embedding'];

const idle = (): IndexStatus => ({ phase: 'idle', done: 0, total: 0, failed: 0, error: null });
const allIdle = () => Object.fromEntries(INDEX_NAMES.map((n) => [n, idle()])) as Record<IndexName, IndexStatus>;

export const useIndexDrive = create<IndexDriveState>(() => ({
  vaultPath: null,
  indexes: allIdle(),
  embeddingIndexProgress: null,
  extensionWhitelist: [...FALLBACK_WHITELIST],
  embeddingCaps: { ...FALLBACK_CAPS },
  embeddingCaps2: { ...FALLBACK_CAPS2 },
  searchIndexReadyVault: null,
}));

export function resetIndexStatus(vaultPath: string | null): void {
  useIndexDrive.setState({ vaultPath, indexes: allIdle(), embeddingIndexProgress: null });
}

// Changes one index's status, only while it still belongs to `vaultPath`.
export function setIndexStatus(vaultPath: string, name: IndexName, patch: Partial<IndexStatus>): void {
  const s = useIndexDrive.getState();
  if (s.vaultPath !== vaultPath) return;
  useIndexDrive.setState({ indexes: { ...s.indexes, [name]: { ...s.indexes[name], ...patch } } });
}
