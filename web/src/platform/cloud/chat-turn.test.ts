// @vitest-environment node
// The chat-turn client against the loopback cloud stand-in, on a virtual clock
// (every wait passes at once; the 18-minute deadline passes in virtual time).
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startCloudStandin, type CloudStandin, type StandinScenario } from '../../../../tests/cloud-standin/standin.mjs';
import { CloudConfigError, cloudBase, cloudHeaders } from './config';
import { RecoverableChatTaskError, isGoneResultError } from './errors';
import { setChatTurnRecovery, type ChatTurnRecovery } from './recovery';
import { consumeChatResult, fetchChatResult, pollChatTask, streamChatTurnViaTask, submitChatTurnAsync, type StreamChatTurnOptions } from './chat-turn';
import { setCloudClock, setStreamIdleLimit } from './timing';
import type { StreamFrame } from './stream';

let standin: CloudStandin;
let settings: { serverUrl: string; apiKey: string };
let now = 0;
let restoreClock: () => void;

beforeAll(async () => {
  standin = await startCloudStandin({ apiKey: 'sk-test-canary-0123', frameIntervalMs: 1 });
  settings = { serverUrl: `${standin.url}/`, apiKey: standin.apiKey };
});
afterAll(() => standin.close());

const calls: string[] = [];
const recorder: ChatTurnRecovery = {
  registerTitleWatch: (w) => void calls.push(`watch ${w.taskId} ${w.outputLanguage}`),
  offerTitleFrame: () => false,
  hasTitleWatch: () => false,
  removeTitleWatch: (id) => void calls.push(`unwatch ${id}`),
  startTitleWatch: () => {},
  savePendingChatTurn: (r) => void calls.push(`pending ${r.task_id} ${r.capability} ${r.schema_version}`),
  updatePendingChatTurn: (id, p) => void calls.push(`update ${id} ${JSON.stringify(p)}`),
  clearPendingChatTurn: (id) => void calls.push(`clear ${id}`),
  storeContinuity: async (id) => void calls.push(`continuity ${id}`),
  deleteContinuity: async (id) => void calls.push(`uncontinuity ${id}`),
  forgetRun: async (id) => void calls.push(`forget run ${id}`),
};
let restoreRecovery: () => void;

beforeEach(() => {
  standin.reset();
  calls.length = 0;
  now = Date.parse('2026-01-01T00:00:00Z');
  restoreClock = setCloudClock({
    now: () => now,
    sleep: (ms, signal) =>
      new Promise((resolve, reject) => {
        if (signal?.aborted) return reject(signal.reason);
        now += ms;
        setTimeout(resolve, 1);
      }),
  });
  restoreRecovery = setChatTurnRecovery(recorder);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  restoreClock();
  restoreRecovery();
  vi.restoreAllMocks();
});

const text = (...parts: string[]): NonNullable<StandinScenario['frames']> => parts.map((content) => ({ type: 'text', content }));

async function turn(scenario: StandinScenario | null, options: StreamChatTurnOptions = {}, signal?: AbortSignal) {
  if (scenario) standin.script(scenario);
  const chunks: string[] = [];
  const frames: StreamFrame[] = [];
  const answer = await streamChatTurnViaTask(settings, { message: 'hi', mode: 'velocity', vault_context: { namespace: 'master' } }, (c) => chunks.push(c), signal, (f) => frames.push(f), options);
  return { answer, chunks, frames };
}

const urls = (part: string) => standin.log.filter((r) => r.url.includes(part)).map((r) => r.url);

describe('a chat turn', () => {
  it('streams the answer, signs every request and submits the turn as the service expects', async () => {
    const { answer, chunks, frames } = await turn({
      frames: [{ type: 'status', phase: 'thinking' }, ...text('Hello', ', ', 'world'), { type: '_internal' }],
      result: { response_text: 'Hello, world' },
    });
    expect(answer).toBe('Hello, world');
    expect(chunks).toEqual(['Hello', ', ', 'world']);
    expect(frames.map((f) => f.type)).toEqual(['status', 'text', 'text', 'text', 'done']);
    for (const r of standin.log) expect(r.headers.authorization).toBe(`Bearer ${standin.apiKey}`);
    const submit = standin.log.find((r) => r.url === '/api/task/submit-async')!;
    expect(submit.headers['content-type']).toBe('application/json');
    const body = JSON.parse(submit.body);
    expect(body).toMatchObject({ name: 'chat.turn', namespace: 'master', params: { message: 'hi', mode: 'velocity' } });
    expect(body.stable_event_id).toMatch(/^chat_[0-9a-f]{32}$/);
    expect(body.params.stable_event_id).toBeUndefined();
    // GETs without a body send no content type; the result is read and kept.
    expect(standin.log.find((r) => r.url.includes('/stream'))!.headers['content-type']).toBeUndefined();
    expect(urls('result-bytes')).toEqual([expect.stringMatching(/\?keep=1$/)]);
    expect(calls.filter((c) => c.startsWith('pending') || c.startsWith('clear'))).toHaveLength(2);
  });

  it('falls back to polling from the last sequence number when the stream drops, without repeating text', async () => {
    const { answer, chunks } = await turn({ frames: text('a', 'b', 'c', 'd'), dropStreamAtSeq: 2, duplicateFrames: true, heartbeatMs: 1, result: { response_text: 'abcd' } });
    expect(answer).toBe('abcd');
    expect(chunks).toEqual(['a', 'b', 'c', 'd']);
    expect(urls('/poll')[0]).toMatch(/\/poll\?since_seq=2$/);
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('stream interrupted, fallback to poll'));
  });

  it('drops repeated and late frames, skips heartbeats, and reads CRLF streams', async () => {
    const canonical: string[] = [];
    const { answer, chunks, frames } = await turn(
      { frames: text('1', '2', '3', '4'), reorder: true, duplicateFrames: true, crlf: true, heartbeatMs: 1, frameIntervalMs: 0, result: { response_text: '1234' } },
      { onCanonicalText: (t) => canonical.push(t) },
    );
    // Frame 2 comes before frame 1, so frame 1 is late and dropped; the result then
    // does not extend the streamed text and replaces it as the canonical text.
    expect(chunks).toEqual(['2', '3', '4']);
    expect(frames.map((f) => f.seq)).toEqual([2, 3, 4, 5]);
    expect(canonical).toEqual(['1234']);
    expect(answer).toBe('1234');
  });

  it('tops up a missing tail from the result, or hands over a different canonical text', async () => {
    const quiet = await turn({ frames: text('Hel'), dropStreamAtSeq: 1, dropMode: 'end', terminalFrame: false, result: { response_text: 'Hello' } });
    expect(quiet.chunks).toEqual(['Hel', 'lo']);
    expect(quiet.answer).toBe('Hello');
    const canonical: string[] = [];
    const other = await turn({ frames: text('draft'), result: { response_text: 'final' } }, { onCanonicalText: (t) => canonical.push(t) });
    expect(other.answer).toBe('final');
    expect(canonical).toEqual(['final']);
  });

  it('gives up on a stream that stays silent and polls instead', async () => {
    const restore = setStreamIdleLimit(40);
    try {
      const { answer } = await turn({ frames: text('late'), silentStream: true, result: { response_text: 'late' } });
      expect(answer).toBe('late');
      expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('stream sent nothing for 40 ms'));
    } finally {
      restore();
    }
  });

  it('retries polls through a burst of 5xx answers', async () => {
    standin.failNext({ stream: 1, poll: 3 });
    const { answer } = await turn({ frames: text('ok'), result: { response_text: 'ok' } });
    expect(answer).toBe('ok');
    expect(urls('/poll').length).toBeGreaterThanOrEqual(4);
  });

  it('a failed task with a stored result delivers it and still ends recoverable and verified', async () => {
    const results: unknown[] = [];
    const err = await turn({ frames: text('part'), status: 'failed', errorMessage: 'model crashed', result: { response_text: 'part' } }, { onTurnResult: (r) => void results.push(r) }).catch((e) => e);
    expect(err).toBeInstanceOf(RecoverableChatTaskError);
    expect(err).toMatchObject({ message: '[chat.turn] model crashed', terminalResultVerified: true, resultRef: expect.stringMatching(/^ref-/) });
    expect(results).toEqual([expect.objectContaining({ response_text: 'part', task_id: err.taskId })]);
    expect(calls).toContain(`update ${err.taskId} {"recovery_state":"client_safe_read"}`);
  });

  const failures: [string, StandinScenario, string, boolean][] = [
    ['failed without a result', { frames: text('x'), status: 'failed', errorMessage: 'quota' }, '[chat.turn] quota', false],
    ['failed without a message', { frames: [], status: 'failed', errorMessage: '' }, '[chat.turn] 任务失败且没有交回终稿', false],
    ['failed with a result that is gone', { status: 'failed', errorMessage: 'e', result: { response_text: '' }, resultGone: 'RESULT_EXPIRED' }, '[chat.turn] e', false],
    ['failed with a result that cannot be read now', { status: 'failed', errorMessage: 'e', result: '{not json' }, 'e', true],
  ];
  it.each(failures)('%s', async (_name, scenario, message, recoverable) => {
    const err = await turn(scenario).catch((e) => e);
    expect(err.message).toBe(message);
    expect(err instanceof RecoverableChatTaskError).toBe(recoverable);
    if (!recoverable) expect(calls.some((c) => c.startsWith('clear'))).toBe(true);
  });

  it('a task that stays running past the deadline ends recoverable', async () => {
    const err = await turn({ frames: text('still'), stuck: true }).catch((e) => e);
    expect(err).toBeInstanceOf(RecoverableChatTaskError);
    expect(err.message).toBe('[chat.turn] task is still awaiting a recoverable terminal');
    expect(err.resultRef).toBeNull();
  }, 60_000);

  it('waiting for a decision keeps the pending record; a missing structured result is recoverable', async () => {
    const waiting = await turn({ frames: text('choose'), status: 'requires_action', result: { response_text: 'choose' } });
    expect(waiting.answer).toBe('choose');
    expect(calls.some((c) => c.startsWith('clear'))).toBe(false);
    const err = await turn({ frames: text('x'), result: null }, { onTurnResult: () => {} }).catch((e) => e);
    expect(err).toMatchObject({ name: 'RecoverableChatTaskError', message: '[chat.turn] structured terminal is awaiting recovery', preserveDeliveredText: true });
  });

  it('an abort cancels the cloud task first and throws AbortError', async () => {
    const ctl = new AbortController();
    standin.script({ frames: text('a', 'b', 'c'), frameIntervalMs: 50 });
    const p = streamChatTurnViaTask(settings, { message: 'hi' }, () => ctl.abort(), ctl.signal);
    await expect(p).rejects.toMatchObject({ name: 'AbortError' });
    await vi.waitFor(() => expect(urls('/cancel')).toHaveLength(1));
  });

  it('a cancelled task removes its title watch', async () => {
    const { answer } = await turn({ frames: text('so far'), status: 'cancelled' }, { sessionId: 's', persistChatFilename: 'f.md', persistVaultPath: '/v' });
    expect(answer).toBe('so far');
    expect(calls.some((c) => c.startsWith('watch ') && c.endsWith(' auto'))).toBe(true);
    expect(calls.some((c) => c.startsWith('unwatch'))).toBe(true);
  });
});

describe('protocol details', () => {
  it('polls without a query from 0 and with since_seq from 5', async () => {
    const { task_id } = await submitChatTurnAsync(settings, { message: 'x' });
    await pollChatTask(settings, task_id);
    await pollChatTask(settings, task_id, 5);
    expect(urls('/poll').map((u) => u.replace(/^.*\/poll/, ''))).toEqual(['', '?since_seq=5']);
  });

  it('reports refused submissions in the fixed forms, never with the key', async () => {
    const wrong = await submitChatTurnAsync({ ...settings, apiKey: 'sk-wrong-secret' }, { message: 'x' }).catch((e) => e);
    expect(wrong.message).toBe('⚠️ Invalid API key');
    standin.failNext({ submit: 1 });
    const busy = await submitChatTurnAsync(settings, { message: 'x' }).catch((e) => e);
    expect(busy.message).toBe('HTTP 503 (submit-async): UNAVAILABLE — Service temporarily unavailable');
    const bad = (() => {
      try {
        cloudHeaders({ apiKey: 'sk-secret\r\nX-Evil: 1' }, false);
      } catch (e) {
        return e as Error;
      }
    })();
    expect(bad).toBeInstanceOf(CloudConfigError);
    expect(bad!.message).not.toContain('sk-secret');
  });

  const submitRefusals: [number, unknown, string][] = [
    [402, { message: 'Out of credit' }, '⚠️ Out of credit'],
    [403, {}, '⚠️ Forbidden'],
    [429, { error: 'rate_limited', message: 'Slow down' }, 'HTTP 429 (submit-async): rate_limited — Slow down'],
    [500, 'not json', 'HTTP 500 (submit-async): Internal Server Error'],
  ];
  it.each(submitRefusals)('a submission refused with %i', async (status, body, message) => {
    standin.failNext({ submit: 1 }, { status, body });
    await expect(submitChatTurnAsync(settings, { message: 'x' })).rejects.toThrow(message);
  });

  it('poll and result errors carry the status, the code and whether the result is gone', async () => {
    standin.script({ frames: [], result: { response_text: 'r' } });
    const { task_id } = await submitChatTurnAsync(settings, { message: 'x' });
    await vi.waitFor(async () => expect((await pollChatTask(settings, task_id)).status).toBe('done'));
    const outcome = async (p: Promise<unknown>) =>
      p.then(
        () => 'ok',
        (e) => `${e.name} ${e.status} ${e.code} ${e.message} gone=${isGoneResultError(e)}`,
      );
    standin.failNext({ poll: 1 }, { status: 500, body: {} });
    expect(await outcome(pollChatTask(settings, task_id))).toBe('ChatTaskHttpError 500 null poll HTTP 500 gone=false');
    expect(await outcome(pollChatTask(settings, 'task-none'))).toBe('ChatTaskHttpError 404 TASK_NOT_FOUND No such task gone=true');
    expect(await outcome(pollChatTask({ ...settings, apiKey: 'other' }, task_id))).toBe('ChatTaskHttpError 401 UNAUTHORIZED Invalid API key gone=false');
    expect(await outcome(fetchChatResult(settings, task_id))).toBe('ok');
    expect(await outcome(consumeChatResult(settings, task_id))).toBe('ok');
    expect(await outcome(fetchChatResult(settings, task_id))).toBe('ChatTaskHttpError 410 RESULT_CONSUMED Result was already read gone=true');
    standin.failNext({ result: 1 }, { status: 502, body: { code: 'UPSTREAM' } });
    expect(await outcome(fetchChatResult(settings, task_id))).toBe('ChatTaskHttpError 502 UPSTREAM result-bytes HTTP 502 gone=false');
  });

  const bases: [string, string | null][] = [
    ['', 'https://api.sarvoketra.app'],
    ['https://cloud.example.com///', 'https://cloud.example.com'],
    ['https://cloud.example.com/v2/', 'https://cloud.example.com/v2'],
    ['http://127.0.0.1:8123', 'http://127.0.0.1:8123'],
    ['http://localhost:9/', 'http://localhost:9'],
    ['http://[::1]:9', 'http://[::1]:9'],
    ['http://cloud.example.com', null],
    ['http://127.0.0.1.example.com', null],
    ['https://user:pw@cloud.example.com', null],
    ['https://cloud.example.com/?k=1', null],
    ['ftp://cloud.example.com', null],
    ['not a url', null],
  ];
  it.each(bases)('base address %j', (serverUrl, expected) => {
    if (expected === null) expect(() => cloudBase({ serverUrl })).toThrow(CloudConfigError);
    else expect(cloudBase({ serverUrl })).toBe(expected);
  });
});
