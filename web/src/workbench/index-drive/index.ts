// The index drive: keeps the crystal index, the isotope change index, the
// embedding store and the full-text index of the active Vault current.
export { vaultEventBus, createVaultEventBus, type VaultEventBus, type VaultEventSubscriber } from './bus';
export {
  CRYSTAL_INDEX_CHANGED_EVENT,
  announceCrystalIndexChanged,
  openCrystalIndex,
  refreshCrystalIndexPath,
  removeCrystalIndexPath,
  replaceCrystalIndexPath,
  runCrystalIndex,
} from './crystal';
export {
  EmbeddingService,
  EmbedRejectError,
  buildSearchIndex,
  reindexFile,
  reverifyEmbeddingIndex,
  runEmbeddingIndex,
  runEmbeddingIndexForMaintenance,
  type EmbedOutcome,
  type MaintenanceContext,
  type RunStats,
} from './embedding';
export { postDocumentFinalized, runIsotopeDrain, runVaultWatcher, setIsotopeConsolidator } from './isotope';
export { buildVaultManifest, onVaultManifestStored, yieldToIndexWork } from './manifest';
export { useVaultManifest, vaultManifest } from './manifest-store';
export { dropPreparedVaultOpen, onVaultIndexReady, prepareVaultOpen, startIndexDrive } from './open';
export { setDrivePorts, type DrivePorts } from './ports';
export { isEmbeddablePath, isExtractableSource, isSarvoketraInternalPath, FALLBACK_WHITELIST } from './rules';
export { useIndexDrive, type IndexName, type IndexPhase, type IndexStatus as IndexStatusRecord } from './status';
export { IndexStatus } from './IndexStatus';
