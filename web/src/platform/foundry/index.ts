// The cloud service's capability manifest and policy (Zivozaz): pulled every
// 15 minutes, kept in `useFoundryStore`, mirrored into the open Vault.
export * from './store';
export { pullManifest, pullPolicy, MAX_RETRIES, BACKOFF_BASE_MS, type CloudConnection } from './pull';
export { writeManifestToVault, writePolicyToVault, safeCapFileName, type MirrorFs } from './mirror';
export { renderPolicyYaml, POLICY_YAML_HEADER } from './yaml';
export {
  syncManifestOnce,
  syncPolicyOnce,
  startManifestWorker,
  stopManifestWorker,
  triggerManifestPull,
  startPolicyWorker,
  stopPolicyWorker,
  triggerPolicyPull,
  MANIFEST_PULL_INTERVAL_MS,
  POLICY_PULL_INTERVAL_MS,
  type WorkerSource,
} from './sync';
