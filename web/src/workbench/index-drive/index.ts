// The index drive: keeps the crystal index, the isotope change index, the
// embedding store and the full-text index of the active Vault current.
import { loadIndexRuns } from './load';

export { vaultEventBus, createVaultEventBus, type VaultEventBus, type VaultEventSubscriber } from './bus';
export { CRYSTAL_INDEX_CHANGED_EVENT, loadIndexRuns } from './load';
export type { EmbedOutcome, MaintenanceContext, RunStats } from './embedding';

// The runs others ask for work; each hands its call over once the runs' code is there.
type Runs = import('./load').IndexRuns;
export const reindexFile = async (...a: Parameters<Runs['reindexFile']>) => (await loadIndexRuns()).reindexFile(...a);
export const runEmbeddingIndex = async (...a: Parameters<Runs['runEmbeddingIndex']>) => (await loadIndexRuns()).runEmbeddingIndex(...a);
export const runEmbeddingIndexForMaintenance = async (...a: Parameters<Runs['runEmbeddingIndexForMaintenance']>) =>
  (await loadIndexRuns()).runEmbeddingIndexForMaintenance(...a);
export const refreshCrystalIndexPath = async (...a: Parameters<Runs['refreshCrystalIndexPath']>) => (await loadIndexRuns()).refreshCrystalIndexPath(...a);
export const postDocumentFinalized = async (...a: Parameters<Runs['postDocumentFinalized']>) => (await loadIndexRuns()).postDocumentFinalized(...a);

export { buildVaultManifest, onVaultManifestStored, yieldToIndexWork } from './manifest';
export { useVaultManifest, vaultManifest } from './manifest-store';
export { dropPreparedVaultOpen, onVaultIndexReady, prepareVaultOpen, startIndexDrive } from './open';
export { setDrivePorts, type DrivePorts } from './ports';
export { isEmbeddablePath, isExtractableSource, isSarvoketraInternalPath, FALLBACK_WHITELIST } from './rules';
export { useIndexDrive, type IndexName, type IndexPhase, type IndexStatus as IndexStatusRecord } from './status';
export { IndexStatus } from './IndexStatus';
