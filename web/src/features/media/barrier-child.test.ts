// @vitest-environment node
// The program that the barrier kill tests kill: it starts one generation against
// the stand-in and the native host and dies (SIGKILL) at the named barrier. Runs
// only when the kill test starts it (SV_FACET_BARRIER_CHILD set).
import { describe, it, vi } from 'vitest';
import { nativeHostBinary, startNativeHost } from '../../../test-support/native-host';
import { setSanctumRoots } from '../../platform/private-domain';
import { createServiceFor, fileStorage } from './runs.harness';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

const cfg = process.env.SV_FACET_BARRIER_CHILD ? (JSON.parse(process.env.SV_FACET_BARRIER_CHILD) as { vault: string; url: string; apiKey: string; storage: string; barrier: string }) : null;

describe.skipIf(!cfg || !nativeHostBinary())('a generation killed at a barrier', () => {
  it('runs until the barrier', async () => {
    const c = cfg!;
    startNativeHost([c.vault]);
    setSanctumRoots([], c.vault);
    const { service } = createServiceFor({
      vault: c.vault,
      serverUrl: c.url,
      apiKey: c.apiKey,
      storage: fileStorage(c.storage),
      barrierHook: (name) => {
        if (name === c.barrier) process.kill(process.pid, 'SIGKILL');
      },
    });
    await service.start({ prompt: 'a lighthouse at dawn', reference: null, locale: 'en', nonce: null });
    // Reaching the end means the barrier was never met.
    process.kill(process.pid, 'SIGKILL');
  }, 60000);
});
