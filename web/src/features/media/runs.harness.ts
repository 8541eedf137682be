// Test wiring of the create service: the real repository on the native host, the
// HTTP transport against the cloud stand-in, and a pending list kept in a file
// (browser storage survives a restart of the program; a file does across a killed process).
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { vaultFiles } from '../../platform/vault';
import { nativeFacetPort } from './native';
import { FacetVaultRepository } from './repository';
import { FacetCreateService, HttpFacetTaskTransport, LocalStorageFacetPendingRunStore, type BarrierHook, type KeyValueStorage } from './runs';
import type { FacetRun } from './records';

export function fileStorage(path: string): KeyValueStorage {
  const read = (): Record<string, string> => (existsSync(path) ? (JSON.parse(readFileSync(path, 'utf8')) as Record<string, string>) : {});
  return {
    getItem: (k) => read()[k] ?? null,
    setItem: (k, v) => writeFileSync(path, JSON.stringify({ ...read(), [k]: v })),
    removeItem: (k) => {
      const all = read();
      delete all[k];
      writeFileSync(path, JSON.stringify(all));
    },
  };
}

export function createServiceFor(a: { vault: string; serverUrl: string; apiKey: string; storage: KeyValueStorage; barrierHook?: BarrierHook; runs?: FacetRun[]; pollIntervalMs?: number; observeDeadlineMs?: number }) {
  const repo = new FacetVaultRepository(a.vault, nativeFacetPort);
  const pending = new LocalStorageFacetPendingRunStore(a.vault, a.storage);
  const service = new FacetCreateService({
    repo,
    transport: new HttpFacetTaskTransport(() => ({ serverUrl: a.serverUrl, apiKey: a.apiKey })),
    pending,
    writeBytes: async (rel, bytes) => {
      await vaultFiles.writeBytes(repo.absolute(rel), bytes, { createParents: true });
    },
    decodes: async () => null,
    onRun: (r) => a.runs?.push(r),
    barrierHook: a.barrierHook,
    pollIntervalMs: a.pollIntervalMs ?? 20,
    observeDeadlineMs: a.observeDeadlineMs,
  });
  return { repo, pending, service };
}

export const BARRIERS = [
  'observe:before_running',
  'observe:terminal_snapshot',
  'fetch:meta',
  'stage:result_meta_sidecar',
  'fetch:result',
  'stage:begin',
  'stage:anchor_transaction',
  'stage:write_staging_media',
  'stage:write_result_ready_run',
  'stage:journal_result_staged',
  'stage:before_persisting',
  'commit:begin',
  'commit:media',
  'commit:journal_media_conflict',
  'commit:media_conflict_retry',
  'commit:journal_media_committed',
  'commit:asset',
  'commit:journal_asset_committed',
  'commit:run',
  'commit:journal_run_committed',
  'commit:journal_committed',
];
