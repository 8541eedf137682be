import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, type Deferred } from '../../base/async';
import {
  beginVaultSwitchRequest,
  cancelActiveVaultSwitch,
  executeVaultSwitch,
  isCurrentVaultSwitchRequest,
  type ParticipantRuntime,
  type SettingsParticipantAnswer,
  type SettingsVaultParticipant,
  type SwitchRuntime,
} from './switch';

// A runtime whose steps wait on promises the test settles by hand.
function controlled() {
  const gates = new Map<string, Deferred<void>>();
  const gate = (name: string) => {
    if (!gates.has(name)) gates.set(name, deferred<void>());
    return gates.get(name)!;
  };
  const state = { committed: null as string | null, stored: null as string | null, saves: [] as string[], commits: [] as string[] };
  const runtime: SwitchRuntime<string[]> = {
    authorize: async (p) => {
      await gate(`auth:${p}`).promise;
      return p;
    },
    buildTree: async (p) => {
      await gate(`tree:${p}`).promise;
      return [`${p}/a.md`];
    },
    countTree: (t) => ({ nodes: t.length, expandedDirs: 0 }),
    emptyTree: () => [],
    savePath: async (p) => {
      await gate(`save:${p}:${state.saves.filter((s) => s === p).length}`).promise;
      state.saves.push(p);
      state.stored = p;
    },
    committedPath: () => state.committed,
    commit: (_t, p) => {
      state.committed = p;
      state.commits.push(p);
    },
    beginReadiness: () => undefined,
    waitReadiness: async (p) => gate(`ready:${p}`).promise,
    recoverReadiness: vi.fn(async () => undefined),
  };
  const open = (...names: string[]) => names.forEach((n) => gate(n).resolve());
  return { runtime, state, open, gate };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('executeVaultSwitch', () => {
  beforeEach(() => {
    cancelActiveVaultSwitch();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });

  it('commits the tree, then the path, and completes the request', async () => {
    const { runtime, state, open } = controlled();
    open('auth:/a', 'tree:/a', 'ready:/a', 'save:/a:0');
    const id = beginVaultSwitchRequest();
    const r = await executeVaultSwitch({ requestId: id, vaultPath: '/a', runtime });
    expect(r).toEqual({ requestId: id, outcome: 'success' });
    expect(state).toMatchObject({ committed: '/a', stored: '/a', commits: ['/a'] });
    expect(isCurrentVaultSwitchRequest(id)).toBe(false);
    expect(console.info).toHaveBeenCalledWith(expect.stringMatching(/^\[VaultSwitch\] outcome=success kind=local_or_external authority_ms=\d+ tree_ms=\d+ persist_ms=\d+ commit_ms=\d+ total_ms=\d+ nodes=1 expanded_dirs=0$/));
  });

  it('a settings participant commits with the workspace, and is aborted when the switch fails after it prepared', async () => {
    const { runtime, state, open } = controlled();
    const calls: string[] = [];
    runtime.settings = {
      prepare: async (p, id) => (calls.push(`prepare ${p} ${id}`), p === '/off' ? null : `t${id}`),
      commit: async (token, publish) => {
        calls.push(`commit ${token}`);
        publish();
      },
      abort: async (token) => void calls.push(`abort ${token}`),
    };
    open('auth:/a', 'tree:/a', 'ready:/a', 'save:/a:0');
    const a = beginVaultSwitchRequest();
    expect((await executeVaultSwitch({ requestId: a, vaultPath: '/a', runtime })).outcome).toBe('success');
    expect(state.commits).toEqual(['/a']);
    const savePath = runtime.savePath;
    runtime.savePath = async () => {
      throw new Error('disk full');
    };
    open('auth:/b', 'tree:/b', 'ready:/b');
    const b = beginVaultSwitchRequest();
    expect((await executeVaultSwitch({ requestId: b, vaultPath: '/b', runtime })).outcome).toBe('failed');
    runtime.savePath = savePath;
    open('auth:/off', 'tree:/off', 'ready:/off', 'save:/off:0');
    const c = beginVaultSwitchRequest();
    expect((await executeVaultSwitch({ requestId: c, vaultPath: '/off', runtime })).outcome).toBe('success');
    expect(calls).toEqual([`prepare /a ${a}`, `commit t${a}`, `prepare /b ${b}`, `abort t${b}`, `prepare /off ${c}`]);
    expect(state.commits).toEqual(['/a', '/off']);
  });

  it('a settings commit that fails after the path was saved puts the stored path back', async () => {
    const { runtime, state, open } = controlled();
    runtime.settings = {
      prepare: async (p) => `t:${p}`,
      commit: async (token, publish) => {
        if (token === 't:/b') throw new Error('Settings Vault context: publish-failed');
        publish();
      },
      abort: async () => undefined,
    };
    open('auth:/a', 'tree:/a', 'ready:/a', 'save:/a:0', 'auth:/b', 'tree:/b', 'ready:/b', 'save:/b:0', 'save:/a:1');
    const a = beginVaultSwitchRequest();
    expect((await executeVaultSwitch({ requestId: a, vaultPath: '/a', runtime })).outcome).toBe('success');
    const b = beginVaultSwitchRequest();
    expect((await executeVaultSwitch({ requestId: b, vaultPath: '/b', runtime })).outcome).toBe('failed');
    expect(state).toMatchObject({ committed: '/a', stored: '/a', saves: ['/a', '/b', '/a'], commits: ['/a'] });
  });

  it('answers superseded at once for a request that is not current', async () => {
    const { runtime } = controlled();
    const old = beginVaultSwitchRequest();
    beginVaultSwitchRequest();
    expect((await executeVaultSwitch({ requestId: old, vaultPath: '/a', runtime })).outcome).toBe('superseded');
    expect(console.info).not.toHaveBeenCalled();
  });

  it.each(['auth', 'tree', 'ready'])('a newer request during %s supersedes the older, which never commits', async (step) => {
    const { runtime, state, open } = controlled();
    const first = beginVaultSwitchRequest();
    const p1 = executeVaultSwitch({ requestId: first, vaultPath: '/a', runtime });
    const before = { auth: [], tree: ['auth:/a'], ready: ['auth:/a', 'tree:/a'] }[step] as string[];
    open(...before);
    await flush();
    const second = beginVaultSwitchRequest();
    const p2 = executeVaultSwitch({ requestId: second, vaultPath: '/b', runtime });
    open('auth:/a', 'tree:/a', 'ready:/a', 'save:/a:0', 'auth:/b', 'tree:/b', 'ready:/b', 'save:/b:0');
    expect((await p1).outcome).toBe('superseded');
    expect((await p2).outcome).toBe('success');
    expect(state.commits).toEqual(['/b']);
    expect(state.stored).toBe('/b');
  });

  it('a superseded save that lands after the newer commit writes the committed path back', async () => {
    const { runtime, state, open, gate } = controlled();
    const first = beginVaultSwitchRequest();
    open('auth:/a', 'tree:/a', 'ready:/a');
    const p1 = executeVaultSwitch({ requestId: first, vaultPath: '/a', runtime });
    await flush();
    await flush();
    // The first save is in flight; a second switch starts and runs to its own save.
    const second = beginVaultSwitchRequest();
    open('auth:/b', 'tree:/b', 'ready:/b', 'save:/b:0');
    const p2 = executeVaultSwitch({ requestId: second, vaultPath: '/b', runtime });
    // The chain keeps saves in order: /a's save ends first, then the write-back of the
    // committed path (none yet), then /b's save and commit.
    gate('save:/a:0').resolve();
    expect((await p1).outcome).toBe('superseded');
    expect((await p2).outcome).toBe('success');
    expect(state.saves).toEqual(['/a', '/b']);
    expect(state.stored).toBe('/b');
    expect(state.commits).toEqual(['/b']);

    // Now /b is committed: a switch to /c saved, then superseded by a cancel, restores /b.
    const third = beginVaultSwitchRequest();
    open('auth:/c', 'tree:/c', 'ready:/c');
    const p3 = executeVaultSwitch({ requestId: third, vaultPath: '/c', runtime });
    await flush();
    await flush();
    cancelActiveVaultSwitch();
    open('save:/c:0', 'save:/b:1');
    expect((await p3).outcome).toBe('superseded');
    expect(state.saves).toEqual(['/a', '/b', '/c', '/b']);
    expect(state.stored).toBe('/b');
    expect(state.committed).toBe('/b');
  });

  it('a failure keeps the committed Vault, recovers its readiness and completes the request', async () => {
    const { runtime, state, gate, open } = controlled();
    state.committed = '/old';
    open('auth:/a');
    gate('tree:/a').reject(new Error('listing failed'));
    const id = beginVaultSwitchRequest();
    const r = await executeVaultSwitch({ requestId: id, vaultPath: '/a', runtime });
    expect(r.outcome).toBe('failed');
    expect(String(r.error)).toContain('listing failed');
    expect(state.committed).toBe('/old');
    expect(runtime.recoverReadiness).toHaveBeenCalledWith('/old');
    expect(isCurrentVaultSwitchRequest(id)).toBe(false);
  });

  // Readiness as the private-domain service keeps it: one Vault's roots are bound at a time.
  it.each([
    ['cancelled', 'auth'],
    ['cancelled', 'tree'],
    ['cancelled', 'ready'],
    ['replaced', 'tree'],
  ])('a switch %s during %s leaves the roots of the Vault the workspace shows bound', async (how, step) => {
    const { runtime, state, open } = controlled();
    state.committed = '/old';
    let bound: string | null = '/old';
    runtime.beginReadiness = (p) => void (bound = p);
    runtime.recoverReadiness = vi.fn(async (p: string | null) => void (bound = p));
    const id = beginVaultSwitchRequest();
    const run = executeVaultSwitch({ requestId: id, vaultPath: '/a', runtime });
    open(...({ auth: [], tree: ['auth:/a'], ready: ['auth:/a', 'tree:/a'] }[step] as string[]));
    await flush();
    expect(bound).toBe('/a');
    if (how === 'cancelled') cancelActiveVaultSwitch();
    else void executeVaultSwitch({ requestId: beginVaultSwitchRequest(), vaultPath: '/b', runtime });
    open('auth:/a', 'tree:/a', 'ready:/a', 'save:/a:0');
    expect((await run).outcome).toBe('superseded');
    expect(state.committed).toBe('/old');
    // A newer switch owns the readiness (its own Vault's attempt); a cancel leaves none, so the committed Vault's comes back.
    expect(bound).toBe(how === 'cancelled' ? '/old' : '/b');
    expect(runtime.recoverReadiness).toHaveBeenCalledTimes(how === 'cancelled' ? 1 : 0);
  });

  it('goes on with an empty tree when the request allows it', async () => {
    const { runtime, state, gate, open } = controlled();
    open('auth:/a', 'ready:/a', 'save:/a:0');
    gate('tree:/a').reject(new Error('listing failed'));
    const onTreeRestoreError = vi.fn();
    const id = beginVaultSwitchRequest();
    const r = await executeVaultSwitch({ requestId: id, vaultPath: '/a', runtime, allowEmptyTreeOnError: true, onTreeRestoreError });
    expect(r.outcome).toBe('success');
    expect(onTreeRestoreError).toHaveBeenCalledOnce();
    expect(state.committed).toBe('/a');
  });

  it('fails on an extra authorize check and on a readiness failure', async () => {
    for (const fault of ['check', 'ready'] as const) {
      cancelActiveVaultSwitch();
      const { runtime, state, gate, open } = controlled();
      open('auth:/a', 'tree:/a');
      if (fault === 'ready') gate('ready:/a').reject(new Error('roots unavailable'));
      const id = beginVaultSwitchRequest();
      const r = await executeVaultSwitch({
        requestId: id,
        vaultPath: '/a',
        runtime,
        authorize: fault === 'check' ? async () => Promise.reject(new Error('Vault is unavailable')) : undefined,
      });
      expect(r.outcome).toBe('failed');
      expect(state.committed).toBeNull();
      expect(state.saves).toEqual([]);
    }
  });
});

describe('the switch with the settings participant', () => {
  beforeEach(() => {
    cancelActiveVaultSwitch();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });

  type Faults = Partial<{
    anchor: boolean; prepare: SettingsParticipantAnswer; commit: SettingsParticipantAnswer | 'throw'; abort: SettingsParticipantAnswer;
    replaceNew: boolean; supersedeAt: 'prepare' | 'replace';
  }>;
  // One switch from /a (committed and stored) to /b; answers the outcome, the error text and every step taken.
  async function run(f: Faults) {
    const { runtime, open } = controlled();
    open('auth:/b', 'tree:/b', 'ready:/b');
    const calls: string[] = [];
    const ws = { vaultPath: '/a' as string | null, stored: '/a' as string | null };
    runtime.committedPath = () => ws.vaultPath;
    const participant: SettingsVaultParticipant = {
      prepare: async (p, id) => {
        calls.push(`prepare ${p}`);
        if (f.supersedeAt === 'prepare') beginVaultSwitchRequest();
        return f.prepare ?? { ok: true, status: 'prepared', token: `t${id > 0 ? 1 : 0}` };
      },
      commit: async (token, publish) => {
        calls.push(`commit ${token}`);
        if (f.commit === 'throw') throw new Error('bridge gone');
        if (f.commit) return f.commit;
        publish({ memoryMode: 'smart' });
        return { ok: true, status: 'committed' };
      },
      abort: async () => (calls.push('abort'), f.abort ?? { ok: true, status: 'restored-awaiting-finalize' }),
      finalize: async (_t, outcome) => (calls.push(`finalize ${outcome}`), { ok: true, status: 'aborted' }),
    };
    const prt: ParticipantRuntime<string[], unknown> = {
      readSelectedPathAnchor: async () => (calls.push('anchor'), f.anchor === false ? { ok: false } : { ok: true, value: ws.stored }),
      replaceSelectedPath: async (p) => {
        calls.push(`replace ${p}`);
        if (p === '/b' && f.replaceNew === false) throw new Error('disk full');
        if (p === '/b' && f.supersedeAt === 'replace') beginVaultSwitchRequest();
        ws.stored = p;
      },
      captureWorkspace: () => (calls.push('capture'), { vaultPath: ws.vaultPath }),
      restoreWorkspace: (w) => (calls.push('restore'), (ws.vaultPath = (w as { vaultPath: string | null }).vaultPath)),
      commitWorkspace: (_t, p, _c, projection) => (calls.push(`workspace ${p} ${JSON.stringify(projection)}`), (ws.vaultPath = p)),
    };
    const id = beginVaultSwitchRequest();
    const r = await executeVaultSwitch({ requestId: id, vaultPath: '/b', runtime, settingsParticipant: { participant, runtime: prt } });
    return { outcome: r.outcome, error: r.error ? String((r.error as Error).message) : undefined, calls, ws };
  }
  const COMPENSATED = ['restore', 'abort', 'replace /a', 'finalize clean'];

  it.each<[string, Faults, string, string | undefined, string[], string]>([
    ['commits the Vault, its tree and the settings in one step', {}, 'success', undefined, ['anchor', 'capture', 'prepare /b', 'replace /b', 'commit t1', 'workspace /b {"memoryMode":"smart"}'], '/b'],
    ['an unreadable anchor stops before anything', { anchor: false }, 'failed', 'Selected Vault path anchor is unavailable', ['anchor'], '/a'],
    ['a participant that turned inactive', { prepare: { ok: true, status: 'inactive' } }, 'failed', 'Active Settings participant became inactive', ['anchor', 'capture', 'prepare /b'], '/a'],
    ['a refused preparation fails with its answer', { prepare: { ok: false, error: 'identity-failed', code: 'malformed-vault-identity' } }, 'failed', 'Settings Vault context: identity-failed', ['anchor', 'capture', 'prepare /b'], '/a'],
    ['a superseded preparation', { prepare: { ok: true, status: 'superseded' } }, 'superseded', undefined, ['anchor', 'capture', 'prepare /b'], '/a'],
    ['a newer request during the preparation is compensated', { supersedeAt: 'prepare' }, 'superseded', undefined, ['anchor', 'capture', 'prepare /b', ...COMPENSATED], '/a'],
    // the newer request owns the switch now: the older answers superseded, carrying the poisoning
    ['... and poisoned when its abort does not restore', { supersedeAt: 'prepare', abort: { ok: true, status: 'restore-failed-awaiting-finalize' } }, 'superseded', 'Superseded Vault compensation was poisoned', ['anchor', 'capture', 'prepare /b', 'restore', 'abort', 'replace /a', 'finalize failed'], '/a'],
    ['a newer request during the path write is compensated', { supersedeAt: 'replace' }, 'superseded', undefined, ['anchor', 'capture', 'prepare /b', 'replace /b', ...COMPENSATED], '/a'],
    ['a path write that fails', { replaceNew: false }, 'failed', 'disk full', ['anchor', 'capture', 'prepare /b', 'replace /b', ...COMPENSATED], '/a'],
    ['a path write that fails, poisoned', { replaceNew: false, abort: { ok: false, error: 'stale-token' } }, 'failed', 'Vault path compensation was poisoned', ['anchor', 'capture', 'prepare /b', 'replace /b', 'restore', 'abort', 'replace /a', 'finalize failed'], '/a'],
    ['a commit that answers a failure puts the stored path back', { commit: { ok: false, error: 'publish-failed' } }, 'failed', 'Settings Vault context: publish-failed', ['anchor', 'capture', 'prepare /b', 'replace /b', 'commit t1', ...COMPENSATED], '/a'],
    ['a commit that throws', { commit: 'throw' }, 'failed', 'bridge gone', ['anchor', 'capture', 'prepare /b', 'replace /b', 'commit t1', ...COMPENSATED], '/a'],
    ['a commit that fails, poisoned', { commit: { ok: false, error: 'publish-failed' }, abort: { ok: false, error: 'poisoned' } }, 'failed', 'Vault commit compensation was poisoned', ['anchor', 'capture', 'prepare /b', 'replace /b', 'commit t1', 'restore', 'abort', 'replace /a', 'finalize failed'], '/a'],
  ])('%s', async (_name, faults, outcome, error, calls, stored) => {
    const r = await run(faults);
    expect([r.outcome, r.error]).toEqual([outcome, error]);
    expect(r.calls).toEqual(calls);
    expect(r.ws.stored).toBe(stored);
    expect(r.ws.vaultPath).toBe(outcome === 'success' ? '/b' : '/a');
  });
});
