// The conversation's condensed context as the chat panel handles it, on a real
// temporary Vault: the continuity decision kept as the index's policy, one
// "distilled" line per delivery, the index line shown on open but never saved, the
// menu's rebuild, and read-backs inside an older single distillation.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mkdirSync, writeFileSync } from 'node:fs';
import { nodeRecordFs as fs, tempVault } from '../context/node-fs.testing';
import { AtlasStore, type AtlasHandle } from '../context/atlas';
import { buildDelivery, buildEvent, buildSegment, historyMarkdown, terminalFor } from '../context/atlas.testing';
import { canonicalContextMessagesSha256, type ContextMessage } from '../context/identity';
import type { AtlasDelivery, DistillationRecord } from '../context/terminal';
import { CAP_CONTEXT_LOOKUP, CAP_CONTEXT_REHYDRATE } from '../handlers/contract';
import { rehydrateDistillation } from '../handlers/context-atlas';
import { CONTEXT_CONTINUITY_PLAN_SCHEMA, type ContextContinuityPlan, type DecisionState } from '../records/decision';
import { atlasTurnWiring } from './atlas';
import { readAtlasMenuState, rebuildConversationIndex, setConversationContinuityPolicy } from './atlas-menu';
import { awaitContinuityDecision, chooseContinuityOption } from './continuity';
import { ACTIVE_INDEX_ACTION_ID, withActiveIndexAction, withoutShownOnlyActions } from './context-steps';
import type { PanelMessage } from './store';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const FILE = '20250401_101500.md';
const SID = `ctxs_${'d'.repeat(32)}`;
const mk = (n: number): ContextMessage[] =>
  Array.from({ length: n }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `Turn ${i + 1} keeps cache_size_${i + 1} at ${i + 10}.` }));

const plan = (larger = false): ContextContinuityPlan => ({
  schema: CONTEXT_CONTINUITY_PLAN_SCHEMA,
  decision_id: `decision_${'e'.repeat(40)}`,
  initial_provider_request_sha256: 'f'.repeat(64),
  context_policy_revision: 'policy-3',
  resolved_model: 'gpt-5.6-sol',
  resolved_provider: 'openai',
  compiler_model: 'gpt-5.6-sol',
  compiler_provider: 'openai',
  estimated_segment_count: 2,
  recent_start_ordinal: 5,
  source_message_count: 9,
  ...(larger ? { larger_model_option: { option_id: 'switch_model_big-1.5', model: 'big-1.5', effort: 'high', provider: 'openai' } } : {}),
  available_option_ids: ['recent_only', 'atlas', ...(larger ? ['switch_model_big-1.5'] : [])],
});

let v: ReturnType<typeof tempVault>;
let store: AtlasStore;
const writeHistory = (messages: ContextMessage[]) => {
  mkdirSync(`${v.root}/SARVOKETRA/history`, { recursive: true });
  writeFileSync(`${v.root}/SARVOKETRA/history/${FILE}`, historyMarkdown(SID, messages));
};

beforeEach(() => {
  v = tempVault();
  store = new AtlasStore({ fs });
});
afterEach(() => v.dispose());

describe('the continuity decision', () => {
  it('keeps the chosen policy in the index, where the menu reads it back', async () => {
    writeHistory(mk(4));
    const handle = await store.open(v.root, FILE);
    const shown: DecisionState[] = [];
    const host = { show: (s: DecisionState) => shown.push(s), persistPolicy: (p: 'recent_only' | 'atlas') => store.setAtlasContinuityPolicy(handle, p) };

    const wait = awaitContinuityDecision('m1', plan(), host);
    expect(shown[0].selection).toBeNull();
    expect(shown[0].request.options.map((o) => [o.id, o.recommended ?? false])).toEqual([['recent_only', false], ['atlas', true]]);
    await expect(chooseContinuityOption('m1', 'Atlas')).rejects.toThrow('Context continuity option is invalid');
    expect(await chooseContinuityOption('m1', 'atlas')).toBe(true);
    const chosen = await wait;
    expect(shown[1].selection?.option_id).toBe('atlas');
    // The turn goes on with the very selection the card shows.
    expect(chosen).toEqual({ decision_id: `decision_${'e'.repeat(40)}`, option_id: 'atlas', selected_at: shown[1].selection?.selected_at });
    expect((await store.open(v.root, FILE)).manifest.context_continuity_policy).toBe('atlas');
    expect(await readAtlasMenuState(store, v.root, FILE)).toMatchObject({ status: 'base_only', policy: 'atlas' });
    expect(await chooseContinuityOption('m1', 'recent_only')).toBe(false);

    // The larger model goes to the request and changes no policy; the menu changes it too.
    const bigger = awaitContinuityDecision('m2', plan(true), host);
    await chooseContinuityOption('m2', 'switch_model_big-1.5');
    expect((await bigger).larger_model).toEqual({ model: 'big-1.5', effort: 'high' });
    expect((await setConversationContinuityPolicy(store, v.root, FILE, 'recent_only')).policy).toBe('recent_only');
  });

  it('a stop rejects the wait', async () => {
    const stop = new AbortController();
    const wait = awaitContinuityDecision('m3', plan(), { show: () => undefined, persistPolicy: async () => undefined }, stop.signal);
    stop.abort();
    await expect(wait).rejects.toMatchObject({ name: 'AbortError' });
    expect(await chooseContinuityOption('m3', 'atlas')).toBe(false);
  });
});

describe('condensed context in the panel', () => {
  async function deliveryOver(handle: AtlasHandle, messages: ContextMessage[], through: number): Promise<AtlasDelivery> {
    const quotes = Array.from({ length: through }, (_, i) => ({ ordinal: i + 1, quote: `cache_size_${i + 1}`, ids: [`cache_size_${i + 1}`] }));
    const seg = await buildSegment(handle.ids.refSha, messages, 1, through, quotes);
    return buildDelivery(handle.ids.refSha, messages, [seg], [await buildEvent(seg, 0)]);
  }
  const activate = async (a: { deliveryId: string; contentSha256: string; activationAckSha256: string }) => ({
    schema: 'sarvoketra.conduit.context-atlas-activation-committed/v1',
    delivery_id: a.deliveryId,
    content_sha256: a.contentSha256,
    activation_ack_sha256: a.activationAckSha256,
    committed_receipt_ref: 'receipt-7',
  });

  it('a delivery adds one "distilled" line however often its terminal comes, and opens the index to the turn', async () => {
    const messages = mk(6);
    writeHistory(messages);
    const handle = await store.open(v.root, FILE);
    const delivery = await deliveryOver(handle, messages, 4);
    const distilled: string[] = [];
    const env = { vaultPath: v.root, settings: { serverUrl: 'http://127.0.0.1:9', apiKey: 'k' } };
    const w = atlasTurnWiring({ handle, fields: {}, failure: null }, env, new Map(), env.settings, { store, activate, onDistilled: (id) => distilled.push(id) });
    expect(w.capabilityAvailable(CAP_CONTEXT_LOOKUP)).toBe(false);
    const result = { terminal: terminalFor(delivery), task_id: 'task-1' };
    w.onTurnResult(result, 1, `chat_${'a'.repeat(32)}`);
    w.onTurnResult(result, 1, `chat_${'a'.repeat(32)}`);
    w.onTurnResult({ response_text: 'no terminal' }, 2, `chat_${'a'.repeat(32)}`);
    await w.settled();
    expect(distilled).toEqual([delivery.delivery_id]);
    expect(w.capabilityAvailable(CAP_CONTEXT_LOOKUP) && w.capabilityAvailable(CAP_CONTEXT_REHYDRATE)).toBe(true);

    // On open the line sits at the last covered message; it is never written back.
    const panel: PanelMessage[] = messages.map((m, i) => ({ id: `p${i + 1}`, role: m.role, content: m.content }));
    const opened = withActiveIndexAction(withActiveIndexAction(panel, 4), 4);
    expect(opened.map((m) => (m.narrativeActions ?? []).map((a) => a.id))).toEqual([[], [], [], [ACTIVE_INDEX_ACTION_ID], [], []]);
    expect(withoutShownOnlyActions(opened[3].narrativeActions)).toEqual([]);

    // An edited indexed message stops the index; the menu rebuilds it from the conversation as it is.
    const edited = messages.map((m, i) => (i === 1 ? { ...m, content: 'changed' } : m));
    writeHistory(edited);
    await expect(store.open(v.root, FILE)).rejects.toThrow('Atlas source_changed: an existing Chat ordinal was edited or removed');
    expect((await readAtlasMenuState(store, v.root, FILE)).status).toBe('source_changed');
    expect(await rebuildConversationIndex(store, v.root, FILE)).toEqual({ status: 'base_only', policy: 'ask', indexedThrough: 0 });
    expect((await store.open(v.root, FILE)).manifest.status).toBe('base_only');
  });

  it('reads back original messages inside an older distillation while it still matches', async () => {
    const messages = mk(5);
    const record = {
      artifact: { artifact_id: `ctxd_${'1'.repeat(40)}`, source_start_ordinal: 1, source_end_ordinal: 3, source_sha256: await canonicalContextMessagesSha256(messages.slice(0, 3)) },
      conversationRefSha256: 'c'.repeat(64),
    } as unknown as DistillationRecord;
    const got = await rehydrateDistillation(record, messages, 2, 3);
    expect(got).toMatchObject({ start_ordinal: 2, end_ordinal: 3, history_unchanged: true, messages: messages.slice(1, 3) });
    await expect(rehydrateDistillation(record, messages, 3, 4)).rejects.toThrow('Context rehydrate range is invalid');
    const edited = messages.map((m, i) => (i === 0 ? { ...m, content: 'edited' } : m));
    await expect(rehydrateDistillation(record, edited, 2, 3)).rejects.toThrow('Context original history changed since it was condensed');
  });
});
