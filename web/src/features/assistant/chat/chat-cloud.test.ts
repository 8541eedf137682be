// @vitest-environment node
// A chat turn's retrieval and request against the real native core (the headless
// host on a temporary Vault with a sealed private folder) and the loopback cloud
// stand-in, which records every request it receives.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

// The page's window, as far as the bridge needs it.
const g = globalThis as unknown as { window?: unknown };
g.window ??= Object.assign(new EventTarget(), { setTimeout, clearTimeout });

const standinModule = resolve(__dirname, '../../../../../tests/cloud-standin/standin.mjs');
const { installTestHost } = await import('../../../../test-support/bridge-events');
const { NativeHost, nativeHostBinary } = await import('../../../../test-support/native-host');
const binary = nativeHostBinary();
const ready = binary !== null && existsSync(standinModule);

if (!ready) it.skip('a chat turn against the native core and the cloud stand-in (needs the headless host and the stand-in)', () => undefined);
else describe('a chat turn against the native core and the cloud stand-in', async () => {
  const { retrieveMemory } = await import('./memory');
  const { buildChatPayload } = await import('./request');
  const { SearchService, setQueryEmbedder } = await import('../../../workbench/retrieval');
  const cloud = await import('../../../platform/cloud');
  const privateDomain = await import('../../../platform/private-domain');
  type Standin = { url: string; close(): Promise<void>; recordedText(): string; reset(): void; route(m: string, p: string, fn: () => unknown): void };
  // @ts-ignore -- the stand-in may be absent from a checkout; the suite is skipped then
  const { startCloudStandin } = (await import('../../../../../tests/cloud-standin/standin.mjs')) as { startCloudStandin(o: object): Promise<Standin> };

  const vault = mkdtempSync(join(tmpdir(), 'sv-chat-vault-'));
  let standin: Standin;
  let core: InstanceType<typeof NativeHost>;
  let uninstall: () => void;
  const settings = () => ({ serverUrl: standin.url, apiKey: 'k' });
  const call = (cmd: string, args: Record<string, unknown>) => core.call(cmd, args);
  const PRIVATE = ['Diary', 'secret-plans', 'PRIVATE-CANARY'];

  beforeAll(async () => {
    mkdirSync(join(vault, 'Notes'));
    mkdirSync(join(vault, 'Diary'));
    writeFileSync(join(vault, 'Notes/launch.md'), '---\ntitle: Launch\n---\nThe launch of the rocket is planned for March.\n');
    writeFileSync(join(vault, 'Diary/secret-plans.md'), 'PRIVATE-CANARY the launch of the rocket is really in April.\n');
    standin = await startCloudStandin({ apiKey: 'k' });
    core = new NativeHost(binary!, [vault]);
    uninstall = installTestHost(call);
    // Sealing a folder purges its vectors, so the (still empty) vector store is opened first.
    await call('embedding_open_vault', { vaultPath: vault });
    await privateDomain.designateSanctum(vault, join(vault, 'Diary'));
    await privateDomain.initSanctumSet(vault);
  });

  afterAll(async () => {
    uninstall?.();
    await core?.close();
    await standin?.close();
    privateDomain.clearSanctumBinding();
    setQueryEmbedder(null);
    rmSync(vault, { recursive: true, force: true });
  });

  const question = 'launch rocket';

  it('without the full-text index the turn gets no memory and the request still goes out', async () => {
    const memory = await retrieveMemory(settings(), vault, question, 'always', null);
    expect(memory.memoryPaths).toEqual([]);
    expect(SearchService.getRecentSearchTimings().at(-1)?.vectorDegraded).toBe(false);
  });

  it('with full text but no vectors indexed yet, keyword recall still brings the note and never the private one', async () => {
    await call('search_build_index', { vaultPath: vault });
    const memory = await retrieveMemory(settings(), vault, question, 'always', null);
    expect(memory.memoryPaths).toEqual([join(vault, 'Notes/launch.md')]);
  });

  it('with every index ready, a capacity refusal degrades to keyword and crystal recall', async () => {
    await call('crystal_index_open_vault', { vaultPath: vault });
    standin.route('POST', '/api/embedding/embed_text', () => ({ status: 403, body: { error: 'Embedding tokens exhausted', code: 'MMC_EMBEDDING_TOKENS_EXHAUSTED', sub_module: 'embedding_tokens' } }));
    const memory = await retrieveMemory(settings(), vault, question, 'always', null);
    expect(SearchService.getRecentSearchTimings().at(-1)?.vectorDegraded).toBe(true);
    expect(memory.memoryPaths).toEqual([join(vault, 'Notes/launch.md')]);
  });

  it('the request built from that recall carries nothing of the private note, in any form', async () => {
    standin.reset();
    const memory = await retrieveMemory(settings(), vault, question, 'always', null);
    const payload = buildChatPayload({ message: question, mode: 'auto', memoryContext: memory.memoryContext, memoryPaths: memory.memoryPaths });
    const answer = await cloud.streamChatTurnViaTask(settings(), payload as never, () => undefined);
    expect(answer.length).toBeGreaterThan(0);
    const recorded = standin.recordedText();
    expect(recorded).toContain('planned for March');
    for (const leak of [...PRIVATE, vault]) expect(recorded).not.toContain(leak);
  });
});
