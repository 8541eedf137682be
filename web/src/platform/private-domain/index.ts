// The private domain of the interface: the copy of the Vault's private-folder
// roots bound through readiness attempts, the classification of every path
// (private until the roots are ready), the only reads that may leave for the
// cloud, and sealing and unsealing folders.
export { sameVault, comparisonPath as normalizePath } from '../../base/paths';
export {
  setSanctumRoots,
  clearSanctumRoots,
  isSanctumSetReady,
  getSanctumRootsSnapshot,
  isSanctumPath,
  namespaceForPath,
} from './roots';
export {
  VaultInitializingError,
  SANCTUM_SET_READY_EVENT,
  beginSanctumRebind,
  clearSanctumBinding,
  waitForSanctumReady,
  initSanctumSet,
  refreshSanctumSet,
  sanctumReadiness,
  setSanctumChangeSource,
  type SanctumTicket,
  type SanctumBinding,
  type VaultChangeSource,
  type VaultChangeSubscriber,
} from './readiness';
export { readTextForCloud, readBytesForCloud, isBlockedForCloud, vaultContextFor, type CloudTextRead, type CloudBytesRead } from './egress';
export {
  ensureSanctumRegistry,
  loadSanctumRegistry,
  saveSanctumRegistry,
  resolveSanctumRoots,
  designateSanctum,
  revokeSanctum,
  type SanctumMarker,
} from './seal';
