// A turn that stopped at a continuity decision, finished after a "restart": the live
// turn is abandoned at the card, recovery hands back its stored continuation, and the
// loop submits that step again with the choice. Scripted on the loopback cloud
// stand-in, acting through the real native core on a temporary Vault.
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import { startCloudStandin, type CloudStandin } from '../../../../../tests/cloud-standin/standin.mjs';
import { initialFoundryState, useFoundryStore, type FoundryCapability } from '../../../platform/foundry';
import { initSanctumSet } from '../../../platform/private-domain';
import { MediaAttachmentStore } from '../handlers/media';
import { runConduitTurn, type ConduitTurnOptions } from '../loop/turn';
import { continuityChoiceFor } from '../loop/submitter';
import { CONTEXT_CONTINUITY_PLAN_SCHEMA, DECISION_SELECTION_SCHEMA, type ContextContinuityPlan } from '../records/decision';
import { continuityAllowlist, continuityBasePayload, continuityResumeStart, parseContinuityRecord, type ContinuityRecord } from './continuity';
import { ChatTaskServicePersistence as P, loadContinuityRecord } from './records';
import { installChatTurnRecovery, resetRecoveryForTests, resumePendingChatTask } from './resume';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const native = nativeHostBinary() !== null;
let vault = '';
let cloud: CloudStandin;
let uninstall: () => void = () => undefined;

const obj = (properties: Record<string, unknown>, required: string[] = []) => ({ type: 'object', properties, required });
const MANIFEST: FoundryCapability[] = [
  { id: 'sarv.vault.read', execution_locus: 'client', side_effects: 'read', vault_aware: true, display: { summary: 'Read a note' },
    input_schema: obj({ path: { type: 'string', minLength: 1 } }, ['path']) },
];

const plan: ContextContinuityPlan = {
  schema: CONTEXT_CONTINUITY_PLAN_SCHEMA,
  decision_id: `decision_${'ab'.repeat(20)}`,
  initial_provider_request_sha256: 'c'.repeat(64),
  context_policy_revision: 'policy-1',
  resolved_model: 'standin',
  resolved_provider: 'standin',
  compiler_model: 'standin',
  compiler_provider: 'standin',
  estimated_segment_count: 2,
  recent_start_ordinal: 3,
  source_message_count: 9,
  larger_model_option: { option_id: 'switch_model_big-1.5', model: 'big-1.5', effort: 'high', provider: 'standin' },
  available_option_ids: ['recent_only', 'atlas', 'switch_model_big-1.5'],
};
const readTurn = {
  status: 'requires_action' as const, frames: [{ type: 'text', content: 'Reading…' }],
  result: { outcome: 'requires_action', response_text: 'Reading…', tool_requests: [{ call_id: 'call_1', capability_id: 'sarv.vault.read', arguments: { path: 'plan.md' } }] },
};
const decisionTurn = { status: 'requires_action' as const, frames: [], result: { response_text: '', context_continuity_plan: plan } };
const finalTurn = (text: string) => ({ status: 'done' as const, frames: [{ type: 'text', content: text }], result: { outcome: 'completed', response_text: text, tool_requests: [] } });

const submissions = () =>
  cloud.log.filter((r) => r.method === 'POST' && r.url.includes('submit')).map((r) => JSON.parse(r.body) as { nonce?: string; step_n?: number; stable_event_id?: string; params: Record<string, unknown> });

function options(over: Partial<ConduitTurnOptions> = {}): ConduitTurnOptions {
  const settings = { serverUrl: cloud.url, apiKey: cloud.apiKey };
  return {
    settings,
    capabilities: MANIFEST,
    env: { vaultPath: vault, settings, media: new MediaAttachmentStore() },
    run_id: '1'.repeat(32),
    allowlist: ['sarv.vault.read'],
    basePayload: () => ({ message: 'Plan my week', requested_model: 'standin', stable_event_id: `chat_${'5'.repeat(32)}`, vault_context: { namespace: 'master' } }),
    turnOptions: () => ({ persistUserMessage: 'Plan my week', persistDisplayContent: 'Plan my week', persistChatFilename: '20261226_100000.md', persistVaultPath: vault }),
    ...over,
  };
}

// Runs a turn up to its decision card and leaves it there, as a program that stopped would.
async function abandonedAtDecision(): Promise<{ taskId: string }> {
  let reached: (taskId: string) => void = () => undefined;
  const at = new Promise<string>((r) => (reached = r));
  let taskId = '';
  void runConduitTurn(options({
    onTurnResult: (r) => {
      if (r.context_continuity_plan) taskId = String(r.task_id);
    },
    onContextContinuityDecision: () => {
      reached(taskId);
      return new Promise(() => undefined);
    },
  }));
  return { taskId: await at };
}

// What the panel's recovery gets back for the waiting turn.
async function recovered(): Promise<{ result: Record<string, unknown>; record: ContinuityRecord }> {
  resetRecoveryForTests();
  let got: { result: Record<string, unknown>; record: ContinuityRecord } | null = null;
  await resumePendingChatTask(options().settings, { onContinuityDecisionRequired: (result, c) => void (got = { result, record: parseContinuityRecord(c) }) }, { vaultPath: vault });
  expect(got).not.toBeNull();
  return got!;
}

const resumed = (record: ContinuityRecord, option: string, over: Partial<ConduitTurnOptions> = {}) =>
  runConduitTurn(options({
    run_id: record.run_id,
    basePayload: () => continuityBasePayload(record),
    allowlist: continuityAllowlist(record),
    start: continuityResumeStart(record, plan, option),
    ...over,
  }));

describe.skipIf(!native)('a continuity decision waiting when the program stopped', () => {
  beforeAll(async () => {
    vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-continuity-')));
    startNativeHost([vault]);
    writeFileSync(join(vault, 'plan.md'), '# Plan\n\nMonday: write.\n');
    await initSanctumSet(vault);
    cloud = await startCloudStandin({ apiKey: 'cont-key', frameIntervalMs: 0 });
    uninstall = installChatTurnRecovery();
  });
  afterAll(async () => {
    uninstall();
    await cloud?.close();
    await stopNativeHost();
    rmSync(vault, { recursive: true, force: true });
  });
  beforeEach(() => {
    cloud.reset();
    localStorage.clear();
    useFoundryStore.setState(initialFoundryState());
  });

  it('submits the stored step again with the choice, the nonce and the earlier results, and clears the new task', async () => {
    cloud.script(readTurn, decisionTurn, finalTurn('Going on with the larger model.'));
    const { taskId } = await abandonedAtDecision();
    const { result, record } = await recovered();
    expect(result).toMatchObject({ task_id: taskId, context_continuity_plan: { decision_id: plan.decision_id } });
    expect(record).toMatchObject({ task_id: taskId, run_id: '1'.repeat(32), stable_event_id: `chat_${'5'.repeat(32)}`, submit: { step_n: 2, finalize_without_tools: false } });

    const out = await resumed(record, 'switch_model_big-1.5');
    expect(out).toMatchObject({ kind: 'completed', response_text: 'Going on with the larger model.' });
    const [, atDecision, again] = submissions();
    expect(again.step_n).toBe(2);
    expect(again.nonce).toBe(`context-continuity-${plan.decision_id}-switch_model_big-1.5`);
    expect(again.stable_event_id).toBe(atDecision.stable_event_id);
    expect(again.params.context_continuity_selection).toEqual({
      schema: DECISION_SELECTION_SCHEMA, decision_id: plan.decision_id, option_id: 'switch_model_big-1.5', selected_at: expect.stringMatching(/^\d{4}-\d\d-\d\dT/),
    });
    // The read of step 1 goes out again exactly as it went the first time; the larger model for this step only.
    expect(again.params.tool_results).toEqual(atDecision.params.tool_results);
    expect((again.params.tool_results as { result: { output: { content?: string } } }[])[0].result.output).toMatchObject({ content: expect.stringContaining('Monday: write.') });
    expect(again.params).toMatchObject({ message: 'Plan my week', requested_model: 'big-1.5', requested_effort: 'high', tools: atDecision.params.tools });
    // The finished turn leaves no pending record behind (its own continuation went with it).
    expect(P.loadPendingChatTask()).toBeNull();
  });

  it('refuses a second plan for the chosen step and an option the plan did not offer', async () => {
    cloud.script(readTurn, decisionTurn, decisionTurn);
    await abandonedAtDecision();
    const { record } = await recovered();
    const host = vi.fn();
    await expect(resumed(record, 'recent_only', { onContextContinuityDecision: host })).rejects.toThrow(
      '[loop] context continuity decision repeated after an explicit selection',
    );
    expect(host).not.toHaveBeenCalled();

    const before = submissions().length;
    await expect(resumed(record, 'switch_model_other-2')).rejects.toThrow('Context continuity option is invalid');
    expect(submissions()).toHaveLength(before);
  });

  it('keeps nothing to resume once the user chose on the live card or stopped the turn there', async () => {
    cloud.script(decisionTurn, finalTurn('Recent part it is.'));
    let decided = '';
    const chosen = await runConduitTurn(options({
      onTurnResult: (r) => void (decided ||= String(r.task_id)),
      onContextContinuityDecision: async () => continuityChoiceFor(plan, 'recent_only'),
    }));
    expect(chosen).toMatchObject({ kind: 'completed', response_text: 'Recent part it is.' });
    expect(await loadContinuityRecord(decided)).toBeNull();
    expect(P.loadPendingChatTask()).toBeNull();

    cloud.reset();
    cloud.script(decisionTurn);
    let taskId = '';
    const stop = new AbortController();
    const turn = runConduitTurn(options({
      signal: stop.signal,
      onTurnResult: (r) => void (taskId = String(r.task_id)),
      onContextContinuityDecision: () => new Promise((_, reject) => stop.signal.addEventListener('abort', () => reject(new DOMException('stopped', 'AbortError')))),
    }));
    await vi.waitFor(() => expect(taskId).not.toBe(''));
    expect(await loadContinuityRecord(taskId)).not.toBeNull();
    stop.abort();
    await expect(turn).rejects.toThrow('stopped');
    expect(await loadContinuityRecord(taskId)).toBeNull();
    expect(P.loadPendingChatTask()).toBeNull();
  });
});
