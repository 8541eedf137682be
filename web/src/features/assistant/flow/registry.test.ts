import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../../../base/async';
import { FlowTaskRegistry } from './registry';
import { listFlowPresentationRecords, upsertFlowPresentationRecord, type FlowPresentationRecord, type PendingRun } from './records';
import { vaultFs } from '../../../platform/vault/vault-files';
import type { FlowTaskItem, FlowTaskPage } from './tasks';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

let vault = '';
beforeEach(() => {
  vault = mkdtempSync(join(tmpdir(), 'sv-dodi-'));
});
afterEach(() => rmSync(vault, { recursive: true, force: true }));

const NOW = Date.parse('2026-12-26T10:00:00Z');
const id = (n: number) => String(n).repeat(32).slice(0, 32);
const item = (n: number, status: FlowTaskItem['status'] = 'running'): FlowTaskItem => ({
  capability_name: 'chat.turn', created_at: '2026-12-26T09:00:00Z', current_step: 1, error_type: null, execution_locus: 'client',
  run_id: id(n), run_kind: 'orchestration', status, total_steps: 2, updated_at: '2026-12-26T09:59:00Z', vault_namespace: 'master',
});
const local = (n: number) =>
  upsertFlowPresentationRecord(vault, {
    run_id: id(n), capability_name: 'chat.turn', title: `Run ${n}`, now: '2026-12-26T09:58:00.000Z',
    patch: { orchestration_state: 'active', orchestration_step: 1 },
  });

describe('the Dodi registry', () => {
  it('runs one cloud request at a time and starts a queued one after it', async () => {
    await local(1);
    const pages = [deferred<FlowTaskPage>(), deferred<FlowTaskPage>()];
    let calls = 0;
    const r = new FlowTaskRegistry({ serverUrl: 'http://127.0.0.1:1', apiKey: 'k' }, vault, {
      listPage: () => pages[calls++].promise, cancel: vi.fn(), now: () => NOW,
    });
    const first = r.refreshCloud();
    void r.refreshCloud();
    void r.refreshCloud();
    expect(calls).toBe(1);
    pages[0].resolve({ items: [item(1), item(9)], next_cursor: 'c1' });
    await first;
    await vi.waitFor(() => expect(calls).toBe(2), { timeout: 5000 });
    pages[1].resolve({ items: [item(1, 'done')], next_cursor: null });
    await vi.waitFor(() => expect(r.getState().isRefreshing).toBe(false), { timeout: 5000 });
    // run 9 has no record in this Vault; run 1's fresh lease keeps it running
    expect(r.getState().runs.map((x) => [x.run_id, x.status])).toEqual([[id(1), 'running']]);
    expect(r.getState().hasOlder).toBe(false);
  });

  it('drops the answer of a request superseded by a Vault switch', async () => {
    await local(2);
    const page = deferred<FlowTaskPage>();
    const r = new FlowTaskRegistry({ serverUrl: 'http://127.0.0.1:1', apiKey: 'k' }, vault, {
      listPage: () => page.promise, cancel: vi.fn(), now: () => NOW,
    });
    const pending = r.refreshCloud();
    const other = mkdtempSync(join(tmpdir(), 'sv-dodi-other-'));
    r.reset({ serverUrl: 'http://127.0.0.1:1', apiKey: '' }, other);
    page.resolve({ items: [item(2)], next_cursor: null });
    await pending;
    await vi.waitFor(() => expect(r.getState().isLoading).toBe(false), { timeout: 5000 });
    expect(r.getState().runs).toEqual([]);
    rmSync(other, { recursive: true, force: true });
  });

  it('shows local runs without an API key and keeps runs when the cloud fails', async () => {
    await local(3);
    const listPage = vi.fn().mockRejectedValue(new Error('FLOW_TASK_LIST_FAILED: HTTP 502'));
    const r = new FlowTaskRegistry({ serverUrl: '', apiKey: '' }, vault, { listPage, cancel: vi.fn(), now: () => NOW });
    // the Vault's two record folders, each listed once
    const listed = vi.spyOn(vaultFs, 'readDir');
    await r.refresh();
    expect(listed.mock.calls.map(([dir]) => dir).sort()).toEqual(['flow', 'pending'].map((d) => `${vault}/.sarvoketra/conduit/${d}`));
    listed.mockRestore();
    expect(listPage).not.toHaveBeenCalled();
    expect(r.getState()).toMatchObject({ isLoading: false, error: null, summary: { alive: 1, waiting: 0, settled: 0 } });
    r.reset({ serverUrl: 'http://127.0.0.1:1', apiKey: 'k' }, vault);
    // the cloud's refusal and the local listing settle independently: wait for both
    await vi.waitFor(() => {
      expect(r.getState().error).toBe('FLOW_TASK_LIST_FAILED: HTTP 502');
      expect(r.getState().runs).toHaveLength(1);
    }, { timeout: 5000 });
  });

  it('folds an older page into the held items by run id', async () => {
    await local(4);
    await local(5);
    const listPage = vi.fn()
      .mockResolvedValueOnce({ items: [item(4)], next_cursor: 'older' })
      .mockResolvedValueOnce({ items: [item(5, 'partial'), item(4, 'done')], next_cursor: null });
    const r = new FlowTaskRegistry({ serverUrl: 'http://127.0.0.1:1', apiKey: 'k' }, vault, { listPage, cancel: vi.fn(), now: () => NOW });
    await r.refreshCloud();
    expect(r.getState().hasOlder).toBe(true);
    await r.loadOlder();
    expect(listPage.mock.calls[1][1]).toMatchObject({ cursor: 'older' });
    expect(r.getState().hasOlder).toBe(false);
    expect(r.getState().runs.map((x) => x.run_id).sort()).toEqual([id(4), id(5)]);
  });

  it('keeps the newest read of the records when an older read answers after it', async () => {
    await local(6);
    const running = await listFlowPresentationRecords(vault);
    const reads: ReturnType<typeof deferred<[PendingRun[], FlowPresentationRecord[]]>>[] = [];
    const r = new FlowTaskRegistry({ serverUrl: '', apiKey: '' }, vault, {
      listPage: vi.fn(), cancel: vi.fn(), now: () => NOW,
      readLocal: () => { reads.push(deferred()); return reads[reads.length - 1].promise; },
    });
    // a turn's start asks, then its end asks again; the end's read (the run gone) answers first
    const atStart = r.refreshLocal();
    const atEnd = r.refreshLocal();
    reads[1].resolve([[], []]);
    await atEnd;
    reads[0].resolve([[], running]);
    await atStart;
    expect(r.getState().runs).toEqual([]);
    // a later read is taken as it comes
    const next = r.refreshLocal();
    reads[2].resolve([[], running]);
    await next;
    expect(r.getState().runs.map((x) => x.run_id)).toEqual([id(6)]);
  });
});
