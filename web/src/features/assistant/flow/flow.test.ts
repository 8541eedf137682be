import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  FLOW_PRESENTATION_DIR,
  PENDING_DIR,
  clearPendingRunsForChat,
  listFlowPresentationRecords,
  loadFlowPresentationRecord,
  loadPendingRun,
  loadPendingRunForChat,
  sanitizeFlowPresentationRecord,
  savePendingRun,
  upsertFlowPresentationRecord,
  type FlowPresentationRecord,
} from './records';
import { mergeVaultScopedFlowRuns, summarizeFlowRuns } from './merge';
import { FlowTaskContractError, cancelFlowTaskRun, parseFlowTaskItem, parseFlowTaskPage, type FlowTaskItem } from './tasks';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

let vault = '';
beforeEach(() => {
  vault = mkdtempSync(join(tmpdir(), 'sv-flow-'));
});
afterEach(() => rmSync(vault, { recursive: true, force: true }));

const RUN = 'a'.repeat(32);
const T0 = '2026-12-26T10:00:00.000Z';
const out = (i: number, kind = 'document') => ({ kind, label: `Output ${i}`, path: `out/${i}.md` });
const record = (over: Record<string, unknown> = {}) => ({
  schema_version: 3,
  run_id: RUN,
  capability_name: 'chat.turn',
  title: '  Plan   the   week ',
  current_activity: 'Understanding this task',
  result_summary: null,
  artifacts: [],
  steps: [{ kind: 'read', count: 2.7, onDevice: true, status: 'success' }],
  chat_filename: 'Chats/plan.md',
  uses_project_boundary_snapshot: false,
  orchestration_state: 'active',
  orchestration_step: 1,
  completion_kind: null,
  created_at: T0,
  updated_at: T0,
  ...over,
});
const writeRecord = (over: Record<string, unknown>) => {
  mkdirSync(join(vault, FLOW_PRESENTATION_DIR), { recursive: true });
  const r = record(over);
  writeFileSync(join(vault, FLOW_PRESENTATION_DIR, `${encodeURIComponent(String(r.run_id))}.json`), JSON.stringify(r));
};

describe('presentation records', () => {
  it.each([
    ['folds the title and truncates counts', {}, (r: FlowPresentationRecord | null) => {
      expect(r?.title).toBe('Plan the week');
      expect(r?.steps[0].count).toBe(2);
    }],
    ['settles a record that has a completion kind', { completion_kind: 'cancelled', orchestration_state: 'active' }, (r: FlowPresentationRecord | null) => {
      expect(r).toMatchObject({ orchestration_state: 'settled', current_activity: null });
    }],
    ['keeps the first 12 outputs', { artifacts: Array.from({ length: 13 }, (_, i) => out(i)) }, (r: FlowPresentationRecord | null) => {
      expect(r?.artifacts).toHaveLength(12);
    }],
    ['refuses a record with one bad output among the first 12', { artifacts: [out(1), out(2, 'video')] }, (r: FlowPresentationRecord | null) => {
      expect(r).toBeNull();
    }],
    ['keeps HTML quality fields only on HTML outputs', {
      artifacts: [
        { ...out(1), path: 'a/page.HTML', html_quality_status: 'pass', html_quality_repair_count: 1 },
        { ...out(2), html_quality_status: 'pass' },
      ],
    }, (r: FlowPresentationRecord | null) => {
      expect(r?.artifacts[0]).toMatchObject({ html_quality_status: 'pass', html_quality_repair_count: 1 });
      expect(r?.artifacts[1]).not.toHaveProperty('html_quality_status');
    }],
    ['refuses a record without the boundary flag', { uses_project_boundary_snapshot: undefined }, (r: FlowPresentationRecord | null) => {
      expect(r).toBeNull();
    }],
    ['refuses a date that does not parse', { updated_at: 'yesterday' }, (r: FlowPresentationRecord | null) => expect(r).toBeNull()],
  ])('%s', (_n, over, check) => check(sanitizeFlowPresentationRecord(record(over))));

  it('reads a version 2 record and rewrites it as version 3, keeping what never changes', async () => {
    writeRecord({ schema_version: 2 });
    expect((await listFlowPresentationRecords(vault)).map((r) => r.run_id)).toEqual([RUN]);
    const seen: unknown[] = [];
    window.addEventListener('sarvoketra:flow-presentation-changed', (e) => seen.push((e as CustomEvent).detail));
    await upsertFlowPresentationRecord(vault, {
      run_id: RUN, capability_name: 'other.name', title: 'Plan the week', now: '2026-12-26T11:00:00.000Z',
      patch: { completion_kind: 'completed', result_summary: 'This work is complete', orchestration_state: 'active' },
    });
    const text = readFileSync(join(vault, FLOW_PRESENTATION_DIR, `${RUN}.json`), 'utf8');
    expect(Object.keys(JSON.parse(text))[0]).toBe('schema_version');
    expect(text).toContain('\n  "run_id"');
    expect(await loadFlowPresentationRecord(vault, RUN)).toMatchObject({
      schema_version: 3, capability_name: 'chat.turn', created_at: T0, updated_at: '2026-12-26T11:00:00.000Z',
      orchestration_state: 'settled', current_activity: null,
    });
    expect(seen).toEqual([{ vaultPath: vault, runId: RUN }]);
  });

  it('serialises writes of one run and keeps the old record when a patch would break it', async () => {
    const id = 'task:' + 'b'.repeat(16);
    await Promise.all([
      upsertFlowPresentationRecord(vault, { run_id: id, capability_name: 'prism.generate', title: 'Deck', patch: { orchestration_step: 1 } }),
      upsertFlowPresentationRecord(vault, { run_id: id, capability_name: 'prism.generate', title: 'Deck', patch: { orchestration_step: 2 } }),
      upsertFlowPresentationRecord(vault, { run_id: id, capability_name: 'prism.generate', title: 'Deck', patch: { orchestration_step: -1 } }),
    ]);
    expect(existsSync(join(vault, FLOW_PRESENTATION_DIR, 'task%3A' + 'b'.repeat(16) + '.json'))).toBe(true);
    expect((await loadFlowPresentationRecord(vault, id))?.orchestration_step).toBe(2);
    await upsertFlowPresentationRecord(vault, { run_id: '../escape', capability_name: 'x.y', title: 'nope' });
    expect(await listFlowPresentationRecords(vault)).toHaveLength(1);
  });
});

const entry = (provenance: Record<string, unknown>) => ({ call_id: 'c', capability_id: 'sarv.vault.read', provenance });
const awaiting = { capability_id: 'sarv.vault.write', call_id: 'w1', arguments: { path: 'a.md' }, arguments_fingerprint: '{}' };

describe('pending runs', () => {
  it('restores the newest pending run of a chat and clears them with a new message', async () => {
    const base = { chat_filename: 'Chats/c.md', step_n: 2, settled: [], remaining: [], awaiting };
    await savePendingRun(vault, { ...base, run_id: 'a1a1a1a1', created_at: '2026-12-26T10:00:00Z' });
    await savePendingRun(vault, { ...base, run_id: 'b2b2b2b2', created_at: '2026-12-26T10:05:00Z' });
    await savePendingRun(vault, { ...base, run_id: 'c3c3c3c3', chat_filename: 'Chats/other.md', created_at: '2026-12-26T11:00:00Z' });
    expect((await loadPendingRunForChat(vault, 'Chats/c.md'))?.run_id).toBe('b2b2b2b2');
    await clearPendingRunsForChat(vault, 'Chats/c.md');
    expect(await loadPendingRun(vault, 'b2b2b2b2')).toBeNull();
    expect(await loadPendingRun(vault, 'c3c3c3c3')).not.toBeNull();
  });

  it.each([
    ['a provider entry with a parent call', { origin: 'provider', step_n: 1, parent_call_id: 'p' }, false],
    ['a host entry without a parent call', { origin: 'host', step_n: 1 }, false],
    ['a step number below 1', { origin: 'provider', step_n: 0 }, false],
    ['a host entry with its parent', { origin: 'host', step_n: 2, parent_call_id: 'p' }, true],
  ])('reads a file whose carried entry is %s: %s', async (_n, provenance, readable) => {
    mkdirSync(join(vault, PENDING_DIR), { recursive: true });
    const file = { schema_version: 4, run_id: 'd4d4d4d4', chat_filename: null, step_n: 1, settled: [], carried: [entry(provenance)], remaining: [], awaiting, created_at: 'x' };
    writeFileSync(join(vault, PENDING_DIR, 'd4d4d4d4.json'), JSON.stringify(file));
    expect((await loadPendingRun(vault, 'd4d4d4d4')) !== null).toBe(readable);
  });
});

const item = (over: Partial<FlowTaskItem> = {}): FlowTaskItem => ({
  capability_name: 'chat.turn', created_at: T0, current_step: 1, error_type: null, execution_locus: 'client',
  run_id: RUN, run_kind: 'orchestration', status: 'running', total_steps: 3, updated_at: T0, vault_namespace: 'master', ...over,
});
const rec = (over: Record<string, unknown>) => sanitizeFlowPresentationRecord(record(over))!;
const now = Date.parse(T0);
const pendingRun = (run_id: string) => ({
  schema_version: 4 as const, run_id, chat_filename: 'Chats/p.md', step_n: 1, settled: [], carried: [], remaining: [], awaiting,
  finalize_without_tools: false, scope_snapshot: null, created_at: T0,
});

describe('the Vault-scoped merge', () => {
  it('shows no cloud run that has no local record in this Vault', () => {
    expect(mergeVaultScopedFlowRuns([item({ run_id: 'f'.repeat(32) })], [], [], now)).toEqual([]);
  });

  it('shows a fresh local run before the cloud lists it, and a stale one as failed', () => {
    const fresh = mergeVaultScopedFlowRuns([], [], [rec({ updated_at: new Date(now - 5 * 60_000).toISOString() })], now);
    expect(fresh).toMatchObject([{ status: 'running', run_kind: 'orchestration', total_steps: 0, current_activity: 'Understanding this task' }]);
    const stale = mergeVaultScopedFlowRuns([item()], [], [rec({ updated_at: new Date(now - 25 * 60_000).toISOString() })], now);
    expect(stale).toMatchObject([{ status: 'failed', current_activity: null }]);
  });

  it('treats a waiting record whose pending run is gone as failed, and one with its pending run as live', () => {
    const waiting = rec({ orchestration_state: 'waiting_confirmation' });
    expect(mergeVaultScopedFlowRuns([item()], [], [waiting], now)[0].status).toBe('failed');
    const live = mergeVaultScopedFlowRuns([item({ status: 'done', run_id: 'e'.repeat(32) })], [pendingRun('e'.repeat(32))], [rec({ run_id: 'e'.repeat(32), orchestration_state: 'waiting_confirmation' })], now);
    expect(live[0]).toMatchObject({ status: 'running', waiting_confirmation: true, chat_filename: 'Chats/p.md' });
    expect(summarizeFlowRuns(live)).toEqual({ alive: 1, waiting: 1, settled: 0 });
  });
});

describe('the task list contract', () => {
  const raw = { ...item(), updated_at: '2026-12-26T10:00:00' };
  it('reads a timestamp without an offset as UTC', () => {
    expect(parseFlowTaskItem(raw).updated_at).toBe('2026-12-26T10:00:00Z');
  });
  it.each([
    [{ ...raw, extra: 1 }, 'task item keys drifted: capability_name,created_at,current_step,error_type,execution_locus,extra,run_id,run_kind,status,total_steps,updated_at,vault_namespace'],
    [{ ...raw, status: 'queued' }, 'unsupported task status: queued'],
    [{ ...raw, current_step: -1 }, 'task item.current_step must be a non-negative integer'],
    [{ ...raw, created_at: 'soon' }, 'task item.created_at must be an ISO-8601 timestamp'],
    [{ ...raw, error_type: 3 }, 'task item.error_type must be string|null'],
  ])('refuses %j', (bad, message) => {
    expect(() => parseFlowTaskItem(bad)).toThrow(new FlowTaskContractError(message));
  });
  it('checks the envelope', () => {
    expect(() => parseFlowTaskPage({ items: [], next_cursor: null, more: true })).toThrow('task list envelope drifted: items,more,next_cursor');
    expect(() => parseFlowTaskPage({ items: [], next_cursor: 5 })).toThrow('task list next_cursor must be string|null');
  });

  it('sends the namespace with a cancel only for master and sanctum runs', async () => {
    const urls: string[] = [];
    const f = vi.spyOn(globalThis, 'fetch').mockImplementation(async (u) => (urls.push(String(u)), new Response('{}')));
    const settings = { serverUrl: 'http://127.0.0.1:9', apiKey: 'k' };
    await cancelFlowTaskRun(settings, { run_id: 'task:' + 'c'.repeat(12), vault_namespace: 'client' });
    await cancelFlowTaskRun(settings, { run_id: 'task:' + 'c'.repeat(12), vault_namespace: 'sanctum' });
    f.mockRestore();
    expect(urls).toEqual([
      `http://127.0.0.1:9/api/task/${'c'.repeat(12)}/cancel`,
      `http://127.0.0.1:9/api/task/${'c'.repeat(12)}/cancel?namespace=sanctum`,
    ]);
  });
});

describe('the task list contract, for any input', () => {
  it('parses a well-formed page whole and refuses anything else with its own error', async () => {
    const fc = (await import('fast-check')).default;
    const iso = fc.date({ min: new Date('2000-01-01'), max: new Date('2100-01-01'), noInvalidDate: true }).map((d) => d.toISOString());
    const itemArb = fc.record({
      capability_name: fc.string({ minLength: 1 }), created_at: iso, current_step: fc.nat(), error_type: fc.oneof(fc.constant(null), fc.string()),
      execution_locus: fc.constantFrom('server', 'client'), run_id: fc.string({ minLength: 1 }), run_kind: fc.constantFrom('orchestration', 'single'),
      status: fc.constantFrom('pending', 'running', 'partial', 'done', 'failed', 'cancelled'), total_steps: fc.nat(), updated_at: iso,
      vault_namespace: fc.string({ minLength: 1 }),
    });
    fc.assert(fc.property(fc.array(itemArb, { maxLength: 5 }), fc.oneof(fc.constant(null), fc.string()), (items, cursor) => {
      expect(parseFlowTaskPage({ items, next_cursor: cursor })).toEqual({ items, next_cursor: cursor });
    }));
    fc.assert(fc.property(fc.anything(), (v) => {
      try {
        parseFlowTaskPage(v);
      } catch (e) {
        expect(e).toBeInstanceOf(FlowTaskContractError);
      }
    }));
  });
});
