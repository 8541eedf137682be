// The chat panel's controller driven as the panel drives it, against the loopback cloud
// stand-in and the real native core on a temporary Vault.
import { linkSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import { startCloudStandin, type CloudStandin } from '../../../../../tests/cloud-standin/standin.mjs';
import { initialFoundryState, useFoundryStore, type FoundryCapability } from '../../../platform/foundry';
import { initSanctumSet } from '../../../platform/private-domain';
import { useAppStore, useCloudAccess, useMemoryPersona } from '../../../workbench';
import { loadIsotopeInjectionPool } from '../../../workbench/soul';
import { loadPendingRunForChat } from '../flow/records';
import { loadChat } from '../history/store';
import { createChatPanelController } from './controller';
import { draftKey, useChatStore } from './store';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const native = nativeHostBinary() !== null;
let vault = '';
let otherVault = '';
let cloud: CloudStandin;

const text = (content: string) => ({ type: 'text', content });
const finalTurn = (answer: string, frameIntervalMs = 0) => ({
  status: 'done' as const,
  frameIntervalMs,
  frames: answer.split(/(?<= )/).map(text),
  result: { outcome: 'completed', response_text: answer, tool_requests: [] },
});
const WRITE: FoundryCapability = {
  id: 'sarv.vault.write', execution_locus: 'client', side_effects: 'write', vault_aware: true, display: { summary: 'Write a note' },
  input_schema: { type: 'object', properties: { path: { type: 'string', minLength: 1 }, content: { type: 'string' } }, required: ['path', 'content'] },
};
const writeTurn = (frameIntervalMs: number) => ({
  status: 'requires_action' as const,
  frameIntervalMs,
  frames: [text('Drafting '), text('the note…')],
  result: {
    outcome: 'requires_action',
    response_text: 'Drafting the note…',
    tool_requests: [{ call_id: 'call_1', capability_id: 'sarv.vault.write', arguments: { path: 'Drafted.md', content: '# Draft\n' } }],
  },
});

const submittedSystemPrompts = () =>
  cloud.log
    .filter((r) => r.method === 'POST' && r.url.includes('submit'))
    .map((r) => String((JSON.parse(r.body) as { params: { system_prompt?: string } }).params.system_prompt ?? ''));
const isotope = (statement: string, confidence: number) =>
  ['---', `confidence: ${confidence}`, 'isotope:trait_type: tone', 'isotope:tier: A', 'lineage:', '  parent_ids: [ev-1, ev-2, ev-3]', '---', '## Isotope', statement, ''].join('\n');
const historyFile = (filename: string) => join(vault, 'SARVOKETRA/history', filename);
const messagesOf = async (filename: string) => (await loadChat(vault, filename)).map((m) => ({ role: m.role, content: m.content }));
const assistantStreaming = () => useChatStore.getState().messages.some((m) => m.role === 'assistant' && m.isStreaming && m.content !== '');

describe.skipIf(!native)('the chat panel controller on the stand-in and the native core', () => {
  beforeAll(async () => {
    vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-chat-panel-')));
    otherVault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-chat-panel-other-')));
    startNativeHost([vault, otherVault]);
    await initSanctumSet(vault);
    cloud = await startCloudStandin({ apiKey: 'panel-key', frameIntervalMs: 0 });
  });
  afterAll(async () => {
    await cloud?.close();
    await stopNativeHost();
    rmSync(vault, { recursive: true, force: true });
    rmSync(otherVault, { recursive: true, force: true });
  });
  beforeEach(() => {
    cloud.reset();
    useFoundryStore.setState(initialFoundryState());
    useAppStore.setState({ vaultPath: vault });
    useMemoryPersona.getState().applyMemoryPersona({ memoryMode: 'off', systemPrompt: '' });
    useCloudAccess.setState({ serverUrl: cloud.url, apiKey: cloud.apiKey });
    useChatStore.getState().newConversation();
    // A hidden page reveals each chunk at once.
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
  });

  // One finished conversation, then a second whose answer streams.
  async function twoConversations(panel: ReturnType<typeof createChatPanelController>, streaming: object) {
    cloud.script(finalTurn('Answer for the first.'));
    await panel.sendChatMessage('First question');
    const first = useChatStore.getState().currentChatFilename!;
    const firstBytes = readFileSync(historyFile(first));
    panel.newConversationInPanel();
    cloud.script(streaming);
    const turn = panel.sendChatMessage('Second question');
    await vi.waitFor(() => expect(assistantStreaming()).toBe(true), { timeout: 10000, interval: 5 });
    const second = useChatStore.getState().currentChatFilename!;
    await panel.openConversation(first);
    return { first, firstBytes, second, turn };
  }

  it('keeps a streaming answer with its own conversation when another one is opened', async () => {
    const panel = createChatPanelController();
    const { first, firstBytes, second, turn } = await twoConversations(panel, finalTurn('Streaming the answer for the second.', 150));
    // Reopened while it still streams, it shows the live turn.
    await panel.openConversation(second);
    expect(useChatStore.getState().messages.map((m) => m.content)[0]).toBe('Second question');
    expect(useChatStore.getState().messages.some((m) => m.isStreaming)).toBe(true);
    await panel.openConversation(first);
    await turn;

    expect(readFileSync(historyFile(first)).equals(firstBytes)).toBe(true);
    expect(await messagesOf(second)).toEqual([
      { role: 'user', content: 'Second question' },
      { role: 'assistant', content: 'Streaming the answer for the second.' },
    ]);
    // The panel kept showing what the user opened, and the ended turn left no live copy.
    expect(useChatStore.getState().currentChatFilename).toBe(first);
    expect(useChatStore.getState().messages.map((m) => m.content)).toEqual(['First question', 'Answer for the first.']);
    expect(useChatStore.getState().liveTurns).toEqual({});
    await panel.openConversation(second);
    expect(useChatStore.getState().messages.map((m) => m.content)).toEqual(['Second question', 'Streaming the answer for the second.']);
  });

  it('records a run paused after the switch under the conversation it ran in', async () => {
    useFoundryStore.setState({ manifest: { ...initialFoundryState().manifest, capabilities: [WRITE] } });
    const panel = createChatPanelController();
    const { first, firstBytes, second, turn } = await twoConversations(panel, writeTurn(150));
    expect(useChatStore.getState().liveTurns[draftKey(vault, second)]).toBeDefined();
    await turn;

    expect(readFileSync(historyFile(first)).equals(firstBytes)).toBe(true);
    expect(await loadPendingRunForChat(vault, `SARVOKETRA/history/${first}`)).toBeNull();
    expect(await loadPendingRunForChat(vault, `SARVOKETRA/history/${second}`)).not.toBeNull();
    expect(await messagesOf(second)).toEqual([
      { role: 'user', content: 'Second question' },
      { role: 'assistant', content: 'Drafting the note…' },
    ]);
    // Opening it again shows the card waiting on the answer.
    await panel.openConversation(second);
    expect(useChatStore.getState().messages.at(-1)?.pendingConfirm?.awaiting).toMatchObject({ capability_id: 'sarv.vault.write' });
  });

  it('keeps a message it cannot send in the composer, and drops the notice once a turn goes through', async () => {
    const panel = createChatPanelController();
    const key = draftKey(vault, null);
    useChatStore.getState().setDraft(key, 'Plan my week');
    useCloudAccess.setState({ apiKey: '' });
    await panel.sendChatMessage('Plan my week');
    expect(useChatStore.getState().memoryIndicator).toBe('Add your Sarvoketra API key in Settings first.');
    expect(useChatStore.getState().drafts[key]).toBe('Plan my week');
    expect(useChatStore.getState().messages).toEqual([]);
    expect(cloud.log.filter((r) => r.method === 'POST')).toEqual([]);

    useCloudAccess.setState({ apiKey: cloud.apiKey });
    cloud.script(finalTurn('Here is your week.'));
    await panel.sendChatMessage('Plan my week');
    expect(useChatStore.getState().drafts[key]).toBeUndefined();
    expect(useChatStore.getState().memoryIndicator).toBeNull();
    expect(useChatStore.getState().messages.map((m) => m.content)).toEqual(['Plan my week', 'Here is your week.']);
  });

  it('keeps a message in the composer when its conversation may not leave the machine', async () => {
    const panel = createChatPanelController();
    mkdirSync(join(vault, 'SARVOKETRA/history'), { recursive: true });
    writeFileSync(historyFile('second-name.md'), '# Kept here\n');
    // A file with a second name is refused by the cloud read, as a private one is.
    linkSync(historyFile('second-name.md'), join(vault, 'second-name-copy.md'));
    useChatStore.getState().setCurrent('second-name.md', 'Kept here', 'ctx-second-name');
    const key = draftKey(vault, 'second-name.md');
    useChatStore.getState().setDraft(key, 'Summarise my diary');
    await panel.sendChatMessage('Summarise my diary');
    expect(useChatStore.getState().memoryIndicator).toContain('private folder');
    expect(useChatStore.getState().drafts[key]).toBe('Summarise my diary');
    expect(cloud.log.filter((r) => r.method === 'POST')).toEqual([]);
  });

  it('sends nothing into the conversation of the Vault before a switch, and keeps the message', async () => {
    const panel = createChatPanelController();
    cloud.script(finalTurn('Noted here.'));
    await panel.sendChatMessage('In the first Vault');
    const filename = useChatStore.getState().currentChatFilename!;
    const bytes = readFileSync(historyFile(filename));
    const posts = cloud.log.filter((r) => r.method === 'POST').length;
    // The other Vault opens; the panel still shows the first Vault's conversation. A file of
    // the same name there does not make it that Vault's.
    useAppStore.setState({ vaultPath: otherVault });
    await initSanctumSet(otherVault);
    for (const sameName of [false, true]) {
      if (sameName) {
        mkdirSync(join(otherVault, 'SARVOKETRA/history'), { recursive: true });
        writeFileSync(join(otherVault, 'SARVOKETRA/history', filename), '# Another conversation\n');
      }
      const key = draftKey(otherVault, filename);
      useChatStore.getState().setDraft(key, 'Typed after the switch');
      await panel.sendChatMessage('Typed after the switch');
      expect(useChatStore.getState().memoryIndicator).toContain('belongs to another Vault');
      expect(useChatStore.getState().drafts[key]).toBe('Typed after the switch');
      expect(useChatStore.getState().messages.map((m) => m.content)).toEqual(['In the first Vault', 'Noted here.']);
    }
    expect(cloud.log.filter((r) => r.method === 'POST').length).toBe(posts);
    expect(readFileSync(historyFile(filename)).equals(bytes)).toBe(true);
    expect(readFileSync(join(otherVault, 'SARVOKETRA/history', filename), 'utf8')).toBe('# Another conversation\n');
    // Back in its own Vault the conversation takes the message.
    useAppStore.setState({ vaultPath: vault });
    await initSanctumSet(vault);
    cloud.script(finalTurn('Back again.'));
    await panel.sendChatMessage('Back in the first Vault');
    expect((await messagesOf(filename)).map((m) => m.content)).toEqual(['In the first Vault', 'Noted here.', 'Back in the first Vault', 'Back again.']);
  });

  it('puts a message back into the composer when its conversation cannot be saved', async () => {
    const panel = createChatPanelController();
    cloud.script(finalTurn('Saved once.'));
    await panel.sendChatMessage('Before the file went away');
    const filename = useChatStore.getState().currentChatFilename!;
    rmSync(historyFile(filename));
    const posts = cloud.log.filter((r) => r.method === 'POST').length;
    const key = draftKey(vault, filename);
    useChatStore.getState().setDraft(key, 'After it went away');
    await panel.sendChatMessage('After it went away');
    expect(useChatStore.getState().memoryIndicator).toMatch(/^Nothing was sent: the conversation could not be saved \(.*not found.*\)/);
    expect(useChatStore.getState().drafts[key]).toBe('After it went away');
    expect(useChatStore.getState().messages.map((m) => m.content)).toEqual(['Before the file went away', 'Saved once.']);
    expect(cloud.log.filter((r) => r.method === 'POST').length).toBe(posts);
  });

  it("puts the Vault's soul profile into the request's system prompt, and only its formed tendencies", async () => {
    const dir = join(vault, '.sarvoketra/isotopes');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'iso-0000aaaa.md'), isotope('Prefers short, direct sentences.', 0.85));
    writeFileSync(join(dir, 'iso-0000bbbb.md'), isotope('Still forming: likes long digressions.', 0.4));
    expect(await loadIsotopeInjectionPool(vault)).toHaveLength(1);
    const panel = createChatPanelController();
    cloud.script(finalTurn('Noted.'));
    await panel.sendChatMessage('How should I phrase this?');
    const [system] = submittedSystemPrompts();
    expect(system).toContain('## About the user (tendencies — to understand & accompany them better)');
    expect(system).toContain('Prefers short, direct sentences.');
    expect(system).not.toContain('long digressions');
  });
});
