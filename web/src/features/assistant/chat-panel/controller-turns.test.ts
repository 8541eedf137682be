// What a turn's frames and failures leave in its answer and its file, the chat mode a
// turn goes out with, and the stop of each turn: the controller driven as the panel
// drives it, against the loopback cloud stand-in and the native core on a temporary Vault.
import { mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import { startCloudStandin, type CloudStandin, type StandinScenario } from '../../../../../tests/cloud-standin/standin.mjs';
import { initialFoundryState, useFoundryStore } from '../../../platform/foundry';
import { initSanctumSet } from '../../../platform/private-domain';
import { useAppStore, useCloudAccess, useMemoryPersona } from '../../../workbench';
import { ChatTaskServicePersistence } from '../recovery/records';
import { installChatTurnRecovery, resetRecoveryForTests } from '../recovery/resume';
import { submitChatTurnAsync } from '../../../platform/cloud';
import { parseContextMessagesFromHistoryMarkdown } from '../context/identity';
import { loadChat } from '../history/store';
import { createChatPanelController } from './controller';
import { useChatStore } from './store';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const native = nativeHostBinary() !== null;
let vault = '';
let cloud: CloudStandin;

const text = (content: string) => ({ type: 'text', content });
const completed = (answer: string) => ({ outcome: 'completed', response_text: answer, tool_requests: [] });
const streamingShown = () => useChatStore.getState().messages.some((m) => m.isStreaming && m.content !== '');
const lastAnswer = () => useChatStore.getState().messages.filter((m) => m.role === 'assistant').at(-1)!;
const fileText = () => readFileSync(join(vault, 'SARVOKETRA/history', useChatStore.getState().currentChatFilename!), 'utf8');
const submitted = () =>
  cloud.log.filter((r) => r.method === 'POST' && r.url.includes('submit')).map((r) => (JSON.parse(r.body) as { params: Record<string, unknown> }).params);
const consumedWithoutKeep = (taskId: string) => cloud.log.some((r) => r.url.includes(`/api/task/${taskId}/result-bytes`) && !r.url.includes('keep=1'));

describe.skipIf(!native)('a chat turn in the panel', () => {
  beforeAll(async () => {
    vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-chat-turns-')));
    startNativeHost([vault]);
    await initSanctumSet(vault);
    installChatTurnRecovery();
    cloud = await startCloudStandin({ apiKey: 'turns-key', frameIntervalMs: 0 });
  });
  afterAll(async () => {
    await cloud?.close();
    await stopNativeHost();
    rmSync(vault, { recursive: true, force: true });
  });
  beforeEach(() => {
    cloud.reset();
    localStorage.clear();
    useFoundryStore.setState(initialFoundryState());
    useAppStore.setState({ vaultPath: vault });
    useMemoryPersona.getState().applyMemoryPersona({ memoryMode: 'off', systemPrompt: '' });
    useCloudAccess.setState({ serverUrl: cloud.url, apiKey: cloud.apiKey });
    useChatStore.getState().newConversation();
    useChatStore.getState().setMode('auto');
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
  });

  it('records status phases once, keeps the reasoning, and appends each error frame with its code and retries', async () => {
    cloud.script({
      status: 'done',
      frames: [
        { type: 'status', phase: 'routing', content: 'Deep Research', model: 'gemini-3.1-pro-preview', mode: 'deep', fallback: false },
        { type: 'status', phase: 'routing', content: 'Deep Research' },
        { type: 'thinking', content: 'Weighing ' },
        { type: 'thinking', content: 'the options.' },
        text('The answer.'),
        { type: 'error', message: 'Upstream busy', code: 'upstream_busy', retried: true, retry_attempts: 4 },
        { type: 'error', code: 'context_state_expired', message: 'expired' },
        { type: 'error', content: 'Quota nearly used' },
        { type: 'error', retried: true },
        { type: 'context_index_progress', message: 'Indexing 3 of 5' },
      ],
      result: completed('The answer.'),
    });
    const panel = createChatPanelController();
    await panel.sendChatMessage('What is it?');
    const m = lastAnswer();
    expect(m.content).toBe(
      'The answer.' +
        '\n\n⚠️ **Upstream busy** (upstream_busy)\n\n_We tried 4 times before giving up. Tap to retry manually._' +
        '\n\n⚠️ **Quota nearly used**' +
        '\n\n⚠️ **Backend error**\n\n_We tried 3 times before giving up. Tap to retry manually._',
    );
    expect(m.thinkingContent).toBe('Weighing the options.');
    expect(m.statusPhases).toEqual([
      { phase: 'routing', content: 'Deep Research', model: 'gemini-3.1-pro-preview', mode: 'deep', fallback: false, timestamp: expect.any(Number) },
    ]);
    // The file keeps the reasoning and the routing, and reads back the same.
    expect(fileText()).toContain(':::thinking\nWeighing the options.\n:::');
    expect(fileText()).toContain('<!-- routed: Deep Research -->');
    const [saved] = (await loadChat(vault, useChatStore.getState().currentChatFilename!)).filter((x) => x.role === 'assistant');
    expect(saved).toMatchObject({ reasoning: 'Weighing the options.', routed: 'Deep Research' });
  });

  it('replaces a step\'s streamed text with the canonical text the result carries', async () => {
    cloud.script({ status: 'done', frames: [text('The answr '), text('is 4')], result: completed('The answer is 42.') });
    const panel = createChatPanelController();
    await panel.sendChatMessage('What is it?');
    expect(lastAnswer().content).toBe('The answer is 42.');
  });

  // Each kind of failure and the answer it leaves, saved into the conversation.
  const failures: Array<{
    name: string;
    scenario: StandinScenario;
    fail?: Parameters<CloudStandin['failNext']>;
    answer: string | RegExp;
    acknowledged: boolean;
    kept: boolean;
  }> = [
    {
      name: 'a failure the service verified, with its result kept',
      scenario: { status: 'failed', errorMessage: 'the model refused', frames: [text('Partial')], result: { outcome: 'failed', response_text: '', tool_requests: [] } },
      answer: 'This response could not be completed: the model refused',
      acknowledged: true,
      kept: false,
    },
    {
      name: 'a failure whose stored result cannot be read now',
      scenario: { status: 'failed', errorMessage: 'the model refused', result: { outcome: 'failed', response_text: '', tool_requests: [] } },
      fail: [{ result: 1 }, { status: 500, body: { code: 'DOWN', message: 'result store down' } }],
      answer: /^This response stopped: the model refused\. The service kept its result, so it will be recovered later \(.+\)\.$/,
      acknowledged: false,
      kept: true,
    },
    {
      name: 'a finished turn whose result cannot be read, after text arrived',
      scenario: { status: 'done', frames: [text('What arrived '), text('stays.')], result: completed('What arrived stays.') },
      fail: [{ result: 1 }, { status: 500, body: { code: 'DOWN', message: 'result store down' } }],
      answer: 'What arrived stays.',
      acknowledged: false,
      kept: true,
    },
    {
      name: 'a finished turn whose result cannot be read, before any text',
      scenario: { status: 'done', frames: [], result: completed('Never shown.') },
      fail: [{ result: 1 }, { status: 500, body: { code: 'DOWN', message: 'result store down' } }],
      answer: 'This response could not be recovered.',
      acknowledged: false,
      kept: true,
    },
    {
      name: 'a failure without a result',
      scenario: { status: 'failed', errorMessage: 'the model refused' },
      answer: 'Error: [chat.turn] the model refused',
      acknowledged: false,
      kept: false,
    },
  ];

  it.each(failures)('shows and saves the text of $name', async ({ scenario, fail, answer, acknowledged, kept }) => {
    cloud.script(scenario);
    if (fail) cloud.failNext(...fail);
    const panel = createChatPanelController();
    await panel.sendChatMessage('Try this');
    const m = lastAnswer();
    expect(m.isStreaming).toBe(false);
    if (typeof answer === 'string') expect(m.content).toBe(answer);
    else expect(m.content).toMatch(answer);
    const [saved] = (await loadChat(vault, useChatStore.getState().currentChatFilename!)).filter((x) => x.role === 'assistant');
    expect(saved.content).toBe(m.content);
    const taskId = [...cloud.tasks.keys()].at(-1)!;
    await vi.waitFor(
      () => expect({ acknowledged: consumedWithoutKeep(taskId), kept: ChatTaskServicePersistence.loadPendingChatTask()?.task_id === taskId }).toEqual({ acknowledged, kept }),
      { timeout: 5000, interval: 10 },
    );
  });

  it('sends the chosen mode, keeps it in the file, and restores it with the conversation', async () => {
    const panel = createChatPanelController();
    useChatStore.getState().setMode('deep');
    cloud.script({ status: 'done', frames: [text('Deep.')], result: completed('Deep.') });
    await panel.sendChatMessage('Research this');
    expect(submitted()[0].mode).toBe('deep_trace');
    const file = useChatStore.getState().currentChatFilename!;
    expect(fileText()).toMatch(/^mode: deep$/m);
    await panel.refreshHistoryList();
    expect(useChatStore.getState().historyList.find((x) => x.filename === file)?.mode).toBe('deep');
    useChatStore.getState().newConversation();
    useChatStore.getState().setMode('auto');
    await panel.openConversation(file);
    expect(useChatStore.getState().currentMode).toBe('deep');
  });

  it('stops only the turn of the conversation shown', async () => {
    const panel = createChatPanelController();
    cloud.script({ status: 'done', frames: [text('First done.')], result: completed('First done.') });
    await panel.sendChatMessage('First');
    const first = useChatStore.getState().currentChatFilename!;
    panel.newConversationInPanel();
    const slow = (answer: string): StandinScenario => ({ status: 'done', frameIntervalMs: 120, frames: answer.split(/(?<= )/).map(text), result: completed(answer) });
    cloud.script(slow('The second answer keeps going to the end.'));
    const second = panel.sendChatMessage('Second');
    await vi.waitFor(() => expect(streamingShown()).toBe(true), { timeout: 10000, interval: 5 });
    const secondFile = useChatStore.getState().currentChatFilename!;
    await panel.openConversation(first);
    cloud.script(slow('The first conversation answers again at length.'));
    const again = panel.sendChatMessage('Again');
    await vi.waitFor(() => expect(streamingShown()).toBe(true), { timeout: 10000, interval: 5 });
    panel.stopCurrentTurn();
    await Promise.all([second, again]);
    expect(lastAnswer().content).toMatch(/_\(stopped\)_$/);
    const secondSaved = (await loadChat(vault, secondFile)).map((x) => x.content);
    expect(secondSaved).toEqual(['Second', 'The second answer keeps going to the end.']);
  });

  it('recovers a turn a closed window left: the answer shows and is saved as being recovered, and a deferred attempt is tried again', async () => {
    resetRecoveryForTests();
    const panel = createChatPanelController();
    cloud.script({ status: 'done', frames: [text('Started.')], result: completed('Started.') });
    await panel.sendChatMessage('Start');
    const file = useChatStore.getState().currentChatFilename!;
    // The window went away after this turn was submitted.
    cloud.script({ status: 'done', frames: [text('Recovered '), text('answer.')], result: completed('Recovered answer.') });
    const { task_id } = await submitChatTurnAsync({ serverUrl: cloud.url, apiKey: cloud.apiKey }, { message: 'Where was I?', vault_context: { namespace: 'master' } });
    ChatTaskServicePersistence.savePendingChatTask({
      task_id, run_id: null, session_id: null, stable_event_id: `chat_${'1'.repeat(32)}`, step_n: 1, submitted_at: new Date().toISOString(),
      capability: 'chat.turn', schema_version: 3, user_message: 'Where was I?', display_content: 'Where was I?', chat_filename: file, vault_path: vault,
    });
    useChatStore.getState().newConversation();

    // The service cannot be reached at first: the turn waits, saved as being recovered.
    cloud.failNext({ poll: 1 }, { status: 503, body: { code: 'BUSY', message: 'try later' } });
    await panel.recoverPendingTurn();
    await vi.waitFor(() => expect(useChatStore.getState().memoryIndicator).toBe('try later'), { timeout: 5000, interval: 10 });
    expect(useChatStore.getState().currentChatFilename).toBe(file);
    expect(lastAnswer()).toMatchObject({ content: 'Recovering this response…', isStreaming: false });
    const waiting = fileText();
    expect(waiting).toContain('## User\nWhere was I?\n\n## Assistant\nRecovering this response…');
    expect(parseContextMessagesFromHistoryMarkdown(waiting).map((m) => m.content)).toEqual(['Start', 'Started.', 'Where was I?']);

    // The next visibility change finishes it into the same answer.
    await panel.recoverPendingTurn();
    await vi.waitFor(() => expect(lastAnswer()).toMatchObject({ content: 'Recovered answer.', isStreaming: false }), { timeout: 5000, interval: 10 });
    await vi.waitFor(() => expect(fileText()).toContain('## Assistant\nRecovered answer.'), { timeout: 5000, interval: 10 });
    expect(useChatStore.getState().messages.map((m) => m.content)).toEqual(['Start', 'Started.', 'Where was I?', 'Recovered answer.']);
    expect(ChatTaskServicePersistence.loadPendingChatTask()).toBeNull();
  });
});
