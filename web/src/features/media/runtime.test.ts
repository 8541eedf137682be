// Media sessions of a runtime: a failed suspension is remembered until a retry.
import { describe, expect, it } from 'vitest';
import { acquireFacetShellRuntimeMediaSurface } from './runtime';
import type { FacetRuntime } from './runtime';

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('media sessions', () => {
  it('a surface after a failed suspension fails until the suspension is retried', async () => {
    let failures = 1;
    let suspended = 0;
    const runtime = {
      suspendMediaSession: async () => {
        if (failures-- > 0) throw new Error('revoke failed');
        suspended++;
      },
    } as unknown as FacetRuntime;
    const first = acquireFacetShellRuntimeMediaSurface(runtime, 'workstation');
    await first.ready;
    first.release();
    await tick();
    await tick();
    const second = acquireFacetShellRuntimeMediaSurface(runtime, 'workstation');
    await expect(second.ready).rejects.toThrow('revoke failed');
    // The surface's retry: the failure is forgotten, then the surface starts again
    // (its old handle goes as the new one comes).
    await second.retrySuspension();
    second.release();
    const third = acquireFacetShellRuntimeMediaSurface(runtime, 'workstation');
    await expect(third.ready).resolves.toBeUndefined();
    third.release();
    await tick();
    expect(suspended).toBe(1);
  });
});
