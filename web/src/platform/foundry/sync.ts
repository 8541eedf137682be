// One pull of the manifest or the policy with its store updates and Vault
// mirror, and the 15-minute workers. A failed pull never reaches the user: the
// store keeps its last good data and records the error.
import { errorText } from '../../base/async';
import { plugins } from '../ipc';
import { fileService } from '../vault/file-service';
import { writeManifestToVault, writePolicyToVault, type MirrorFs } from './mirror';
import { pullManifest, pullPolicy, type CloudConnection, type PullDeps } from './pull';
import { acceptManifest, acceptPolicy, markPulling, recordPullError } from './store';

import { vaultFs } from '../vault/vault-files';
export const MANIFEST_PULL_INTERVAL_MS = 900_000;
export const POLICY_PULL_INTERVAL_MS = 900_000;

export interface SyncDeps extends PullDeps {
  fs?: MirrorFs;
}

// The mirror through the file plug-in (writes are temporary file + rename).
export const vaultMirrorFs: MirrorFs = {
  mkdir: async (path) => {
    await vaultFs.mkdir(path, true);
  },
  readText: (path) => vaultFs.readTextFile(path),
  writeText: (path, text) => fileService.writeFile(path, text),
  list: (path) => vaultFs.readDir(path),
  remove: async (path) => {
    await vaultFs.remove(path, false);
  },
};

const pullDeps = (deps: SyncDeps): PullDeps => ({ clientVersion: () => plugins.app.version(), ...deps });

export async function syncManifestOnce(conn: CloudConnection, vaultRoot: string, deps: SyncDeps = {}): Promise<void> {
  markPulling('manifest');
  try {
    const manifest = await pullManifest(conn, pullDeps(deps));
    const r = await writeManifestToVault(vaultRoot, manifest, deps.fs ?? vaultMirrorFs);
    acceptManifest(manifest);
    console.info(
      `[FoundryManifest] synced: caps=${manifest.capabilities.length} written=${r.written} skipped=${r.skipped} removed=${r.removed}`,
    );
  } catch (e) {
    recordPullError('manifest', errorText(e));
    console.warn('[FoundryManifest] sync failed (fail-soft):', errorText(e));
  }
}

export async function syncPolicyOnce(conn: CloudConnection, vaultRoot: string, deps: SyncDeps = {}): Promise<void> {
  markPulling('policy');
  try {
    const policy = await pullPolicy(conn, pullDeps(deps));
    const wrote = await writePolicyToVault(vaultRoot, policy, deps.fs ?? vaultMirrorFs);
    acceptPolicy(policy);
    const whitelist = Array.isArray(policy.whitelist?.extensions) ? policy.whitelist.extensions.length : 0;
    console.info(
      `[FoundryPolicy] synced: timeout_keys=${Object.keys(policy.timeout).length} whitelist=${whitelist} wrote=${wrote}`,
    );
  } catch (e) {
    recordPullError('policy', errorText(e));
    console.warn('[FoundryPolicy] sync failed (fail-soft):', errorText(e));
  }
}

// What a worker needs each tick: the connection settings and the open Vault.
export interface WorkerSource {
  connection: () => CloudConnection;
  vaultPath: () => string | null;
  deps?: SyncDeps;
}

type Sync = (conn: CloudConnection, vaultRoot: string, deps?: SyncDeps) => Promise<void>;

function makeWorker(sync: Sync, intervalMs: number) {
  let timer: ReturnType<typeof setInterval> | null = null;
  let source: WorkerSource | null = null;
  // A tick or trigger does nothing without an open Vault, a server address and
  // an API key (a request without a key could only be refused).
  const tick = (): void => {
    if (!source) return;
    const vault = source.vaultPath();
    const conn = source.connection();
    if (!vault || conn.serverUrl === '' || conn.apiKey === '') return;
    void sync(conn, vault, source.deps);
  };
  const stop = (): void => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const start = (s: WorkerSource): (() => void) => {
    stop();
    source = s;
    timer = setInterval(tick, intervalMs);
    return stop;
  };
  return { start, stop, trigger: tick };
}

const manifestWorker = makeWorker(syncManifestOnce, MANIFEST_PULL_INTERVAL_MS);
const policyWorker = makeWorker(syncPolicyOnce, POLICY_PULL_INTERVAL_MS);

export const startManifestWorker = manifestWorker.start;
export const stopManifestWorker = manifestWorker.stop;
export const triggerManifestPull = manifestWorker.trigger;
export const startPolicyWorker = policyWorker.start;
export const stopPolicyWorker = policyWorker.stop;
export const triggerPolicyPull = policyWorker.trigger;

