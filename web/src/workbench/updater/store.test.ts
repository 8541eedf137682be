import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetUpdaterForTests, setUpdaterPort, useUpdaterStore, type UpdaterPort } from './store';

function port(overrides: Partial<UpdaterPort> = {}): UpdaterPort & { shown: string[] } {
  const shown: string[] = [];
  return {
    shown,
    check: async () => null,
    downloadAndInstall: async () => null,
    restart: async () => null,
    appVersion: async () => '1.0.1',
    showLatest: async (v) => void shown.push(v),
    ...overrides,
  };
}

const update = { version: '1.2.0', currentVersion: '1.0.1', notes: 'Fixes', date: null };

describe('the update flow', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    resetUpdaterForTests();
  });
  afterEach(() => {
    vi.useRealTimers();
    setUpdaterPort(null);
  });

  it('a manual check with no update shows the latest-version dialog; one 30 s later does nothing', async () => {
    const p = port();
    const check = vi.spyOn(p, 'check');
    setUpdaterPort(p);
    await useUpdaterStore.getState().check(true);
    expect(p.shown).toEqual(['1.0.1']);
    vi.advanceTimersByTime(30_000);
    await useUpdaterStore.getState().check(true);
    expect(check).toHaveBeenCalledOnce();
    expect(useUpdaterStore.getState().status).toBe('idle');
  });

  it('a 404 is retried after 2, 5 and 15 seconds; the fourth failure shows the server error', async () => {
    const p = port({ check: vi.fn(async () => Promise.reject(new Error('feed answered 404'))) });
    setUpdaterPort(p);
    await useUpdaterStore.getState().check(false);
    for (const [wait, n] of [[2000, 1], [5000, 2], [15000, 3]] as const) {
      const s = useUpdaterStore.getState();
      expect(s).toMatchObject({ status: 'checking', retryCount: n, retryCountdown: wait / 1000 });
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(p.check).toHaveBeenCalledTimes(n);
      await vi.advanceTimersByTimeAsync(1);
      expect(p.check).toHaveBeenCalledTimes(n + 1);
    }
    expect(useUpdaterStore.getState()).toMatchObject({ status: 'error', error: { kind: 'server', retriable: true } });
  });

  it('a signature failure is not retried and drops the update', async () => {
    const p = port({
      check: async () => update,
      downloadAndInstall: async () => Promise.reject(new Error('minisign signature verification failed')),
    });
    setUpdaterPort(p);
    await useUpdaterStore.getState().check(false);
    expect(useUpdaterStore.getState().status).toBe('available');
    await useUpdaterStore.getState().downloadAndInstall();
    expect(useUpdaterStore.getState()).toMatchObject({ status: 'error', retryCount: 0, error: { kind: 'signature', retriable: false } });
    await useUpdaterStore.getState().downloadAndInstall();
    expect(useUpdaterStore.getState().error?.messageKey).toBe('ota.error_msg_session_expired');
  });

  it('download progress follows the events and ends ready; nothing restarts by itself', async () => {
    const restart = vi.fn(async () => null);
    const seen: number[] = [];
    const p = port({
      check: async () => update,
      restart,
      downloadAndInstall: async (on) => {
        on({ event: 'Started', data: { contentLength: 1000 } });
        on({ event: 'Progress', data: { chunkLength: 250 } });
        seen.push(useUpdaterStore.getState().downloadProgress);
        on({ event: 'Progress', data: { chunkLength: 1000 } });
        seen.push(useUpdaterStore.getState().downloadProgress);
        on({ event: 'Finished' });
        return null;
      },
    });
    setUpdaterPort(p);
    await useUpdaterStore.getState().check(false);
    await useUpdaterStore.getState().downloadAndInstall();
    expect(seen).toEqual([0.25, 1]);
    expect(useUpdaterStore.getState()).toMatchObject({ status: 'ready', downloadedBytes: 1250, updateInfo: { contentLength: 1000 } });
    expect(restart).not.toHaveBeenCalled();
    await useUpdaterStore.getState().restart();
    expect(restart).toHaveBeenCalledOnce();
  });
});
