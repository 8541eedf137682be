import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startCloudStandin, type CloudStandin } from '../../../../../tests/cloud-standin/standin.mjs';
import { submitChatTurnAsync } from '../../../platform/cloud';
import { ChatTaskServicePersistence as P, loadContinuityRecord, storeContinuityRecord, titleWatches, type PendingChatTurn } from './records';
import { resetRecoveryForTests, resumePendingChatTask, titleWatchBackoff, watchTitle } from './resume';

let cloud: CloudStandin;
const settings = () => ({ serverUrl: cloud.url, apiKey: cloud.apiKey });
const record = (taskId: string, vault: string, over: Partial<PendingChatTurn> = {}): PendingChatTurn => ({
  task_id: taskId, run_id: null, session_id: 's1', stable_event_id: 'chat_' + '0'.repeat(32), step_n: 1,
  submitted_at: '2026-12-26T10:00:00Z', capability: 'chat.turn', schema_version: 3, user_message: 'hello',
  display_content: 'hello', chat_filename: '20261226_100000.md', vault_path: vault, ...over,
});

beforeAll(async () => {
  cloud = await startCloudStandin({ apiKey: 'rk', frameIntervalMs: 0 });
});
afterAll(() => cloud.close());
beforeEach(() => {
  cloud.reset();
  localStorage.clear();
  resetRecoveryForTests();
});

async function doneTask(text: string): Promise<string> {
  cloud.script({ frames: [{ type: 'text', content: text }], status: 'done', result: { response_text: text } });
  const { task_id } = await submitChatTurnAsync(settings(), { message: 'x', vault_context: { namespace: 'master' } });
  await new Promise((r) => setTimeout(r, 50));
  return task_id;
}

describe('recovering a pending turn', () => {
  it('leaves a record of another Vault alone and delivers it when its Vault opens', async () => {
    const id = await doneTask('The recovered answer.');
    P.savePendingChatTask(record(id, '/vaults/A/', { run_id: 'run-a' }));
    // An earlier step of the same run stopped at a call and kept its continuation.
    await storeContinuityRecord('task-earlier-step', { run_id: 'run-a' });
    await storeContinuityRecord('task-other-run', { run_id: 'run-b' });
    const seen: string[] = [];
    await resumePendingChatTask(settings(), { onComplete: (t) => void seen.push(t) }, { vaultPath: '/vaults/B' });
    expect(seen).toEqual([]);
    expect(P.loadPendingChatTask()?.task_id).toBe(id);
    const started = vi.fn();
    await resumePendingChatTask(settings(), { onResumeStart: started, onComplete: (t) => void seen.push(t) }, { vaultPath: '/vaults/A' });
    expect(started).toHaveBeenCalledWith(expect.objectContaining({ taskId: id, userMessage: 'hello', chatFilename: '20261226_100000.md' }));
    expect(seen).toEqual(['The recovered answer.']);
    expect(P.loadPendingChatTask()).toBeNull();
    expect(await loadContinuityRecord('task-earlier-step')).toBeNull();
    expect(await loadContinuityRecord('task-other-run')).not.toBeNull();
    // the result was consumed on the service
    expect(cloud.log.some((r) => r.url.includes(`/api/task/${id}/result-bytes`) && !r.url.includes('keep=1'))).toBe(true);
  });

  it('clears a record silently once it was saved locally and the result is gone', async () => {
    const id = await doneTask('gone');
    await fetch(`${cloud.url}/api/task/${id}/result-bytes`, { headers: { Authorization: `Bearer ${cloud.apiKey}` } });
    P.savePendingChatTask({ ...record(id, '/v'), recovery_state: 'local_committed' });
    const cb = { onComplete: vi.fn(), onUnavailable: vi.fn(), onResumeStart: vi.fn() };
    await resumePendingChatTask(settings(), cb, { vaultPath: '/v' });
    expect(cb.onComplete).not.toHaveBeenCalled();
    expect(P.loadPendingChatTask()).toBeNull();
  });

  it('tries a deferred recovery again at the next attempt, and runs a settled one only once per Vault', async () => {
    const id = await doneTask('Recovered after a hiccup.');
    P.savePendingChatTask(record(id, '/v'));
    // The service cannot be reached the first time: the turn is deferred and kept.
    cloud.failNext({ poll: 1 }, { status: 503, body: { code: 'BUSY', message: 'try later' } });
    const first = { onRecoveryDeferred: vi.fn(), onComplete: vi.fn() };
    await resumePendingChatTask(settings(), first, { vaultPath: '/v' });
    expect(first.onRecoveryDeferred).toHaveBeenCalledTimes(1);
    expect(first.onComplete).not.toHaveBeenCalled();
    expect(P.loadPendingChatTask()).toMatchObject({ task_id: id, last_recovery_error: expect.any(String) });
    // The next visibility change finishes it.
    const second = { onRecoveryDeferred: vi.fn(), onComplete: vi.fn() };
    await resumePendingChatTask(settings(), second, { vaultPath: '/v' });
    expect(second.onComplete).toHaveBeenCalledWith('Recovered after a hiccup.');
    expect(P.loadPendingChatTask()).toBeNull();
    // Settled: a later record of this Vault waits for the next start.
    const later = await doneTask('later');
    P.savePendingChatTask(record(later, '/v'));
    const third = { onResumeStart: vi.fn() };
    await resumePendingChatTask(settings(), third, { vaultPath: '/v' });
    expect(third.onResumeStart).not.toHaveBeenCalled();
  });

  it('runs one recovery of a Vault at a time', async () => {
    const id = await doneTask('Only once.');
    P.savePendingChatTask(record(id, '/v'));
    const onComplete = vi.fn();
    await Promise.all([
      resumePendingChatTask(settings(), { onComplete }, { vaultPath: '/v' }),
      resumePendingChatTask(settings(), { onComplete }, { vaultPath: '/v/' }),
    ]);
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it('drops a record without a Vault path and runs once per Vault', async () => {
    P.savePendingChatTask(record('t1', null as unknown as string, { vault_path: null }));
    await resumePendingChatTask(settings(), {}, { vaultPath: '/v' });
    expect(P.loadPendingChatTask()).toBeNull();
  });
});

describe('title watches', () => {
  it('backs off 500 ms doubling to 30 s', () => {
    expect(Array.from({ length: 8 }, (_, i) => titleWatchBackoff(i))).toEqual([500, 1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  });

  it('removes a watch of a renamed conversation without writing, and one whose title is for another session', async () => {
    titleWatches.register({ taskId: 'a', sessionId: 's', ownerFilename: 'c.md', vaultPath: '/v', outputLanguage: 'en' });
    titleWatches.disableFor('/v', 'c.md');
    const handler = vi.fn(async () => true);
    await watchTitle(settings(), 'a', handler, async () => undefined);
    expect(handler).not.toHaveBeenCalled();
    expect(titleWatches.find('a')).toBeNull();

    cloud.script({ frames: [{ type: 'title_ready', session_id: 'other', title: 'X' }], status: 'done', result: { response_text: 'y' } });
    const { task_id } = await submitChatTurnAsync(settings(), { message: 'x', vault_context: { namespace: 'master' } });
    await new Promise((r) => setTimeout(r, 50));
    titleWatches.register({ taskId: task_id, sessionId: 'mine', ownerFilename: 'd.md', vaultPath: '/v', outputLanguage: 'en' });
    await watchTitle(settings(), task_id, handler, async () => undefined);
    expect(handler).not.toHaveBeenCalled();
    expect(titleWatches.find(task_id)).toBeNull();
  });
});
