// @vitest-environment node
// Background index maintenance against the loopback cloud stand-in, on a real
// temporary Vault folder.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { startCloudStandin, type CloudStandin } from '../../../../../tests/cloud-standin/standin.mjs';
import { nodeRecordFs, tempVault } from './node-fs.testing';
import { AtlasStore, type AtlasHandle } from './atlas';
import { AtlasMaintenance, claimPointer, MAINTENANCE_BOUNDARY, type MaintenanceOwner } from './atlas-maintenance';
import { buildDelivery, buildEvent, buildSegment, historyMarkdown, terminalFor } from './atlas.testing';
import type { ContextMessage } from './identity';
import type { AtlasDelivery } from './terminal';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const FILE = '20250301_120000.md';
const SID = `ctxs_${'b'.repeat(32)}`;
const STABLE = `chat_${'c'.repeat(32)}`;

let cloud: CloudStandin;
let v: ReturnType<typeof tempVault>;
let store: AtlasStore;

const mk = (n: number): ContextMessage[] =>
  Array.from({ length: n }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `Turn ${i + 1} sets retry_limit_${i + 1} to ${i + 3}.` }));
const settings = () => ({ serverUrl: cloud.url, apiKey: cloud.apiKey });
const owner = (messages: ContextMessage[]): MaintenanceOwner => ({ vaultPath: v.root, chatFilename: FILE, contextSessionId: SID, messages });

const quotesFor = (from: number, to: number) =>
  Array.from({ length: to - from + 1 }, (_, i) => ({ ordinal: from + i, quote: `retry_limit_${from + i}`, ids: [`retry_limit_${from + i}`] }));

// An index active through `through`, with the "atlas" policy, built over the first messages.
async function activeThrough(messages: ContextMessage[], through: number): Promise<AtlasHandle> {
  const h = await store.open(v.root, FILE);
  const seg = await buildSegment(h.ids.refSha, messages, 1, through, quotesFor(1, through));
  const events = [await buildEvent(seg, 0)];
  const d = await buildDelivery(h.ids.refSha, messages, [seg], events);
  await store.acceptTerminal(h, {
    stableEventId: STABLE,
    stepN: 1,
    taskId: 'seed',
    terminal: terminalFor(d),
    activate: async (a) => ({ schema: 'sarvoketra.conduit.context-atlas-activation-committed/v1', delivery_id: a.deliveryId, content_sha256: a.contentSha256, activation_ack_sha256: a.activationAckSha256, committed_receipt_ref: 'r-seed' }),
  });
  await store.setAtlasContinuityPolicy(h, 'atlas');
  return store.open(v.root, FILE);
}

async function extension(h: AtlasHandle, messages: ContextMessage[], from: number, to: number): Promise<AtlasDelivery> {
  const seg = await buildSegment(h.ids.refSha, messages, from, to, quotesFor(from, to));
  return buildDelivery(h.ids.refSha, messages, [seg], [], h.activeAtlas!.events);
}

const pointerFile = (h: AtlasHandle) => `${h.ids.dir}/maintenance-pending.json`;
const pointedTask = (h: AtlasHandle) => (JSON.parse(readFileSync(pointerFile(h), 'utf8')) as { task_id: string }).task_id;

beforeAll(async () => {
  cloud = await startCloudStandin({ apiKey: 'atlas-key', frameIntervalMs: 0 });
});
afterAll(async () => {
  await cloud?.close();
});
beforeEach(() => {
  cloud.reset();
  v = tempVault();
  store = new AtlasStore({ fs: nodeRecordFs });
});
afterEach(() => v.dispose());

function writeHistory(messages: ContextMessage[]) {
  mkdirSync(`${v.root}/SARVOKETRA/history`, { recursive: true });
  writeFileSync(`${v.root}/SARVOKETRA/history/${FILE}`, historyMarkdown(SID, messages));
}

describe('background index maintenance', () => {
  it('extends a lagging index through the cloud task, activates it and clears the pointer', async () => {
    const messages = mk(10);
    writeHistory(messages);
    const h = await activeThrough(messages, 8);
    cloud.script({ status: 'done', result: { stable_event_id: STABLE, step_n: 0, terminal: terminalFor(await extension(h, messages, 9, 10)) } });
    const m = new AtlasMaintenance({ store, sleep: async () => undefined, isPrivatePath: () => false });
    const base = { message: 'hello', model: 'x', tools: [1], memory_context: 'm', stable_event_id: STABLE };
    expect(await m.runContextIndexMaintenance({ settings: settings(), basePayload: base, owner: owner(messages) })).toBe('updated');

    const after = await store.open(v.root, FILE);
    expect(after.activeAtlas!.manifest).toMatchObject({ indexed_through_ordinal: 10, status: 'active' });
    expect(existsSync(pointerFile(h))).toBe(false);
    const submit = cloud.log.find((r) => r.method === 'POST' && r.url.includes('submit-async'))!;
    const body = JSON.parse(submit.body) as { name: string; namespace: string; params: Record<string, unknown> };
    expect(body).toMatchObject({ name: 'conduit.context.index', namespace: 'master' });
    expect(body.params).toMatchObject({ message: MAINTENANCE_BOUNDARY, context_index_maintenance: true, requested_model: 'gpt-5.6-sol', requested_effort: 'medium', context: '', files: [] });
    for (const k of ['model', 'tools', 'memory_context']) expect(body.params).not.toHaveProperty(k);
    expect(cloud.log.some((r) => r.url.includes('context-atlas-activate'))).toBe(true);
    // the result was read once kept and once consumed
    expect(cloud.log.filter((r) => r.url.includes('result-bytes')).map((r) => r.url.includes('keep=1'))).toEqual([true, false]);
    // covered now: nothing more to do
    expect(await m.runContextIndexMaintenance({ settings: settings(), basePayload: base, owner: owner(messages) })).toBe('inactive');
  });

  it('a task left running past the deadline keeps its pointer; a later resume accepts its result', async () => {
    const messages = mk(6);
    writeHistory(messages);
    const h = await activeThrough(messages, 4);
    let clock = 0;
    const m = new AtlasMaintenance({ store, sleep: async (ms) => void (clock += ms), now: () => clock, deadlineMs: 3000, isPrivatePath: () => false });
    cloud.script({ status: 'done', stuck: true });
    expect(await m.runContextIndexMaintenance({ settings: settings(), basePayload: {}, owner: owner(messages) })).toBe('inactive');
    expect(existsSync(pointerFile(h))).toBe(true);

    // a second window cannot start its own task meanwhile
    await expect(claimPointer(nodeRecordFs, owner(messages), 'other-task')).rejects.toThrow('another Davorad Ivizo maintenance task already owns this conversation');

    const task = cloud.tasks.get(pointedTask(h)) as unknown as { scenario: Record<string, unknown>; result: unknown; resultRef: string | null; frames: unknown[]; out: number };
    task.scenario.stuck = false;
    task.result = { stable_event_id: STABLE, terminal: terminalFor(await extension(h, messages, 5, 6)) };
    task.resultRef = 'ref-late';
    task.frames.push({ type: 'done', seq: task.frames.length + 1 });
    task.out = task.frames.length;
    expect(await m.resumeContextIndexMaintenance({ settings: settings(), owner: owner(messages) })).toBe('updated');
    expect((await store.open(v.root, FILE)).activeAtlas!.manifest.indexed_through_ordinal).toBe(6);
    expect(existsSync(pointerFile(h))).toBe(false);
  });

  it('an abort keeps the pointer; a failed task without a result clears it; a private chat is refused', async () => {
    const messages = mk(6);
    writeHistory(messages);
    const h = await activeThrough(messages, 4);
    const abort = new AbortController();
    const m = new AtlasMaintenance({ store, sleep: async () => abort.abort(), isPrivatePath: () => false });
    cloud.script({ status: 'done', stuck: true });
    await expect(m.runContextIndexMaintenance({ settings: settings(), basePayload: {}, owner: owner(messages), signal: abort.signal })).rejects.toThrow('aborted');
    expect(existsSync(pointerFile(h))).toBe(true);

    const task = cloud.tasks.get(pointedTask(h)) as unknown as { finalStatus: string; scenario: Record<string, unknown>; frames: unknown[]; out: number };
    task.scenario.stuck = false;
    task.finalStatus = 'failed';
    task.frames.push({ type: 'error', seq: task.frames.length + 1, message: 'boom' });
    task.out = task.frames.length;
    const calm = new AtlasMaintenance({ store, sleep: async () => undefined, isPrivatePath: () => true });
    expect(await calm.resumeContextIndexMaintenance({ settings: settings(), owner: owner(messages) })).toBe('inactive');
    expect(existsSync(pointerFile(h))).toBe(false);
    await expect(calm.runContextIndexMaintenance({ settings: settings(), basePayload: {}, owner: owner(messages) })).rejects.toThrow(
      'Davorad Ivizo maintenance is blocked by the private-domain boundary',
    );
  });
});
