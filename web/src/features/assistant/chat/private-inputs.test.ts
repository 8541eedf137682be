// @vitest-environment node
// The persona and the conversation history of a chat turn against the real native
// core (a temporary Vault with sealed private folders) and the loopback cloud
// stand-in: what lies in a private folder, or is reached through a link into one,
// never reaches a request, as text, Base64 or path. Not ready counts as private.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const g = globalThis as unknown as { window?: unknown };
g.window ??= Object.assign(new EventTarget(), { setTimeout, clearTimeout });

const standinModule = resolve(__dirname, '../../../../../tests/cloud-standin/standin.mjs');
const { installTestHost } = await import('../../../../test-support/bridge-events');
const { NativeHost, nativeHostBinary } = await import('../../../../test-support/native-host');
const binary = nativeHostBinary();
const ready = binary !== null && existsSync(standinModule);

// Every form a secret could take in a request body: as is, in each Base64 alignment, as a path.
function leaks(recorded: string, secret: string): boolean {
  if (recorded.includes(secret) || recorded.includes(JSON.stringify(secret).slice(1, -1))) return true;
  return [0, 1, 2].some((pad) => {
    const b64 = Buffer.from('x'.repeat(pad) + secret).toString('base64');
    const core = b64.slice(4, -4);
    return core.length >= 8 && recorded.includes(core);
  });
}

if (!ready) it.skip('persona and history privacy against the native core and the cloud stand-in (needs the headless host and the stand-in)', () => undefined);
else describe('persona and history privacy against the native core and the cloud stand-in', async () => {
  const { buildChatPayload } = await import('./request');
  const { effectiveSystemPrompt, historyWithheld } = await import('./private-inputs');
  const cloud = await import('../../../platform/cloud');
  const privateDomain = await import('../../../platform/private-domain');
  type Standin = { url: string; close(): Promise<void>; recordedText(): string; reset(): void };
  // @ts-ignore -- the stand-in may be absent from a checkout; the suite is skipped then
  const { startCloudStandin } = (await import('../../../../../tests/cloud-standin/standin.mjs')) as { startCloudStandin(o: object): Promise<Standin> };

  const vault = mkdtempSync(join(tmpdir(), 'sv-persona-vault-'));
  const prompts = join(vault, 'SARVOKETRA/system-prompts');
  const history = join(vault, 'SARVOKETRA/history');
  let standin: Standin;
  let core: InstanceType<typeof NativeHost>;
  let uninstall: () => void;
  const settings = () => ({ serverUrl: standin.url, apiKey: 'k' });

  const PICKED = { private: 'PICKED-CANARY-4M salary review', linked: 'LINKED-PICKED-CANARY-8T', open: 'OPEN-PICKED garden plan' };
  const PERSONA = { public: 'OPEN-PERSONA speak plainly', private: 'PERSONA-CANARY-7Q you are my therapist', linked: 'LINKED-PERSONA-CANARY-3Z' };
  const CHAT = { public: 'OPEN-HISTORY we talked about rockets', private: 'HISTORY-CANARY-9K my bank PIN', linked: 'LINKED-HISTORY-CANARY-5W' };

  beforeAll(async () => {
    for (const d of [prompts, history, join(vault, 'Diary'), join(vault, 'Vault-Secret')]) mkdirSync(d, { recursive: true });
    writeFileSync(join(prompts, 'Open.md'), PERSONA.public);
    writeFileSync(join(vault, 'Diary/persona.md'), PERSONA.linked);
    symlinkSync(join(vault, 'Diary/persona.md'), join(prompts, 'Linked.md'));
    writeFileSync(join(history, 'open.md'), CHAT.public);
    mkdirSync(join(vault, 'Notes'), { recursive: true });
    writeFileSync(join(vault, 'Notes/garden.md'), PICKED.open);
    writeFileSync(join(vault, 'Diary/salary.md'), PICKED.private);
    writeFileSync(join(vault, 'Diary/picked-linked.md'), PICKED.linked);
    symlinkSync(join(vault, 'Diary/picked-linked.md'), join(vault, 'Notes/linked.md'));
    symlinkSync(join(vault, 'Diary/picked-linked.md'), join(vault, 'Notes/linked.pdf'));
    writeFileSync(join(vault, 'Diary/chat.md'), CHAT.linked);
    symlinkSync(join(vault, 'Diary/chat.md'), join(history, 'linked.md'));
    standin = await startCloudStandin({ apiKey: 'k' });
    core = new NativeHost(binary!, [vault]);
    uninstall = installTestHost((cmd: string, args: Record<string, unknown>) => core.call(cmd, args));
    await privateDomain.designateSanctum(vault, join(vault, 'Diary'));
    await privateDomain.initSanctumSet(vault);
  });

  afterAll(async () => {
    uninstall?.();
    await core?.close();
    await standin?.close();
    privateDomain.clearSanctumBinding();
    rmSync(vault, { recursive: true, force: true });
  });

  // One turn as the chat panel builds it: the persona through its gate, the history only when its file may leave.
  async function turn(persona: { name: string; stored: string }, chat: { file: string; text: string }) {
    standin.reset();
    const effective = await effectiveSystemPrompt(vault, persona.name, persona.stored);
    const refused = await historyWithheld(vault, `SARVOKETRA/history/${chat.file}`);
    if (!refused) {
      const payload = buildChatPayload({ message: 'hello', mode: 'auto', personaPrompt: effective.prompt, history: [{ role: 'user', content: chat.text }], scope: { kind: 'vault', manifest: [] } });
      await cloud.streamChatTurnViaTask(settings(), payload as never, () => undefined);
    }
    return { withheld: effective.withheld, refused, recorded: standin.recordedText() };
  }

  const open = { name: 'Open', stored: PERSONA.public };
  const openChat = { file: 'open.md', text: CHAT.public };

  it('a public persona and conversation go out; a link into a private folder sends neither', async () => {
    const pub = await turn(open, openChat);
    expect(pub).toMatchObject({ withheld: false, refused: false });
    expect(pub.recorded).toContain(PERSONA.public);
    expect(pub.recorded).toContain(CHAT.public);

    const linkedPersona = await turn({ name: 'Linked', stored: PERSONA.linked }, openChat);
    expect(linkedPersona).toMatchObject({ withheld: true, refused: false });
    expect(linkedPersona.recorded).toContain(CHAT.public);

    const linkedChat = await turn(open, { file: 'linked.md', text: CHAT.linked });
    expect(linkedChat).toMatchObject({ withheld: false, refused: true });
    expect(linkedChat.recorded).toBe('');

    // A persona without a file (the built-in one) keeps its text; an unsaved conversation withholds nothing.
    expect(await effectiveSystemPrompt(vault, 'Built In', 'BUILT-IN persona')).toEqual({ prompt: 'BUILT-IN persona', withheld: false });
    expect(await historyWithheld(vault, 'SARVOKETRA/history/not-saved-yet.md')).toBe(false);

    for (const r of [linkedPersona, linkedChat]) {
      for (const leak of [PERSONA.linked, CHAT.linked, 'Diary/persona.md', 'Diary/chat.md', vault]) expect(leaks(r.recorded, leak)).toBe(false);
    }
  });

  it('files picked as context inside a private folder, or reached through a link into one, never go out', async () => {
    const { assemblePickedContext } = await import('../chat-panel/context');
    const item = (rel: string, fileType: 'md' | 'pdf' = 'md') => ({ type: 'file' as const, path: join(vault, rel), name: rel.split('/').pop()!, fileType });
    const items = [item('Notes/garden.md'), item('Diary/salary.md'), item('Notes/linked.md'), item('Notes/linked.pdf', 'pdf')];
    // As text for most models, as Base64 files for a claude- model.
    for (const model of ['gemini-3.5-flash', 'claude-sonnet-5']) {
      standin.reset();
      const picked = await assemblePickedContext(items, model, vault);
      expect(picked.unsent, model).toEqual({ sanctum: 1, oversize: 0, unreadable: 2 });
      const payload = buildChatPayload({ message: 'hello', mode: 'auto', context: picked.context, files: picked.files, scope: { kind: 'vault', manifest: [] } });
      await cloud.streamChatTurnViaTask(settings(), payload as never, () => undefined);
      const recorded = standin.recordedText();
      expect(recorded.includes(PICKED.open) || leaks(recorded, PICKED.open), model).toBe(true);
      for (const leak of [PICKED.private, PICKED.linked, 'Diary/salary.md', 'Diary/picked-linked.md', 'salary.md', vault]) expect(leaks(recorded, leak), `${model}: ${leak}`).toBe(false);
    }
  });

  // Rows run in order: each state is set up on the same Vault.
  const states: { state: string; enter: () => Promise<void>; persona: { name: string; stored: string }; chat: { file: string; text: string }; withheld: boolean; refused: boolean }[] = [
    { state: 'public', enter: async () => undefined, persona: open, chat: openChat, withheld: false, refused: false },
    {
      state: 'not ready',
      enter: async () => privateDomain.clearSanctumRoots(),
      persona: open,
      chat: openChat,
      withheld: true,
      refused: true,
    },
    {
      state: 'private',
      enter: async () => {
        await privateDomain.refreshSanctumSet(vault);
        writeFileSync(join(prompts, 'Open.md'), PERSONA.private);
        writeFileSync(join(history, 'open.md'), CHAT.private);
        await privateDomain.designateSanctum(vault, prompts);
        await privateDomain.designateSanctum(vault, history);
      },
      persona: { name: 'Open', stored: PERSONA.private },
      chat: { file: 'open.md', text: CHAT.private },
      withheld: true,
      refused: true,
    },
  ];

  it('by private-folder state: the persona is withheld and the turn refused unless both files may leave', async () => {
    for (const row of states) {
      await row.enter();
      const r = await turn(row.persona, row.chat);
      expect({ state: row.state, withheld: r.withheld, refused: r.refused }).toEqual({ state: row.state, withheld: row.withheld, refused: row.refused });
      if (row.refused) expect(r.recorded).toBe('');
    }
    // Inside a private folder even a persona with no file yet is withheld.
    expect(await effectiveSystemPrompt(vault, 'Built In', 'BUILT-IN persona')).toEqual({ prompt: '', withheld: true });
    expect(await historyWithheld(vault, null)).toBe(false);
  });

  it('a private persona with a public conversation sends the history and nothing of the persona', async () => {
    writeFileSync(join(vault, 'SARVOKETRA/public-chat.md'), CHAT.public);
    standin.reset();
    const persona = await effectiveSystemPrompt(vault, 'Open', PERSONA.private);
    expect(await historyWithheld(vault, 'SARVOKETRA/public-chat.md')).toBe(false);
    const payload = buildChatPayload({ message: 'hello', mode: 'auto', personaPrompt: persona.prompt, history: [{ role: 'user', content: CHAT.public }], scope: { kind: 'vault', manifest: [] } });
    await cloud.streamChatTurnViaTask(settings(), payload as never, () => undefined);
    const recorded = standin.recordedText();
    expect(recorded).toContain(CHAT.public);
    for (const leak of [PERSONA.private, 'system-prompts/Open.md', vault]) expect(leaks(recorded, leak)).toBe(false);
  });
});
