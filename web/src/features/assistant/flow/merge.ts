// The Vault-scoped list of the assistant's runs: the cloud's task items joined with
// the pending runs and presentation records of the open Vault. A cloud run without a
// local record here is not shown; a local run the cloud does not list yet is.
import type { FlowPresentationRecord, FlowStepRecord, PendingRun, CompletionKind } from './records';
import type { FlowTaskItem, FlowTaskStatus } from './tasks';
import type { ProducedOutput } from '../records/produced-output';

export const ACTIVE_ORCHESTRATION_LEASE_MS = 1_200_000;

export interface DodiRun extends FlowTaskItem {
  waiting_confirmation: boolean;
  chat_filename: string | null;
  uses_project_boundary_snapshot: boolean;
  presentation: FlowPresentationRecord | null;
  display_title: string | null;
  current_activity: string | null;
  result_summary: string | null;
  artifacts: ProducedOutput[];
  steps: FlowStepRecord[];
  completion_kind: CompletionKind | null;
}

const leaseFresh = (r: FlowPresentationRecord, now: number) =>
  r.orchestration_state === 'active' && now - Date.parse(r.updated_at) <= ACTIVE_ORCHESTRATION_LEASE_MS;

export function syntheticFlowTaskItem(r: FlowPresentationRecord): FlowTaskItem {
  const waiting = r.orchestration_state === 'waiting_confirmation';
  return {
    capability_name: r.capability_name,
    created_at: r.created_at,
    current_step: r.orchestration_step ?? 0,
    error_type: null,
    execution_locus: 'server',
    run_id: r.run_id,
    run_kind: r.run_id.startsWith('task:') ? 'single' : 'orchestration',
    status: waiting ? 'pending' : 'running',
    total_steps: 0,
    updated_at: r.updated_at,
    vault_namespace: 'client',
  };
}

const LIVE: ReadonlySet<FlowTaskStatus> = new Set(['pending', 'running', 'partial']);

export function mergePendingConfirmation(
  item: FlowTaskItem,
  pending: PendingRun | null,
  record: FlowPresentationRecord | null,
  now: number,
): DodiRun {
  const rec = record && record.capability_name === item.capability_name ? record : null;
  const fresh = rec !== null && leaseFresh(rec, now);
  const waitingRecord = rec?.orchestration_state === 'waiting_confirmation';
  const orphaned = rec !== null && ((waitingRecord && !pending) || (rec.orchestration_state === 'active' && !fresh));
  const locallyLive = fresh || (waitingRecord && pending !== null);
  let status = item.status;
  if (orphaned && LIVE.has(status)) status = 'failed';
  const orchestration = item.run_kind === 'orchestration';
  if (locallyLive && orchestration && !LIVE.has(status)) status = 'running';
  const currentStep = Math.max(item.current_step, rec?.orchestration_step ?? 0);
  const totalSteps = locallyLive && orchestration ? 0 : Math.max(item.total_steps, currentStep);
  return {
    ...item,
    status,
    current_step: currentStep,
    total_steps: totalSteps,
    updated_at: rec && rec.updated_at > item.updated_at ? rec.updated_at : item.updated_at,
    waiting_confirmation: pending !== null,
    chat_filename: pending?.chat_filename ?? rec?.chat_filename ?? null,
    uses_project_boundary_snapshot: !!pending?.scope_snapshot?.boundProjectId || rec?.uses_project_boundary_snapshot === true,
    presentation: rec,
    display_title: rec?.title ?? null,
    current_activity: orphaned ? null : (rec?.current_activity ?? null),
    result_summary: rec?.result_summary ?? null,
    artifacts: rec?.artifacts ?? [],
    steps: rec?.steps ?? [],
    completion_kind: rec?.completion_kind ?? null,
  };
}

export function mergeVaultScopedFlowRuns(
  cloud: readonly FlowTaskItem[],
  pendingRuns: readonly PendingRun[],
  records: readonly FlowPresentationRecord[],
  now: number,
): DodiRun[] {
  const pendingById = new Map(pendingRuns.map((p) => [p.run_id, p]));
  const recordById = new Map(records.map((r) => [r.run_id, r]));
  const kept = cloud.filter((item) => {
    const r = recordById.get(item.run_id);
    return pendingById.has(item.run_id) || (r !== undefined && r.capability_name === item.capability_name);
  });
  const keptIds = new Set(kept.map((i) => i.run_id));
  const items = [...kept];
  for (const r of records) {
    if (keptIds.has(r.run_id)) continue;
    const active = r.orchestration_state === 'active' && leaseFresh(r, now);
    const waiting = r.orchestration_state === 'waiting_confirmation' && pendingById.has(r.run_id);
    if (active || waiting) items.push(syntheticFlowTaskItem(r));
  }
  const runs = items.map((item) =>
    mergePendingConfirmation(item, pendingById.get(item.run_id) ?? null, recordById.get(item.run_id) ?? null, now),
  );
  return runs.sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
}

export const isFlowRunAlive = (r: DodiRun) => r.waiting_confirmation || LIVE.has(r.status);

export function summarizeFlowRuns(runs: readonly DodiRun[]): { alive: number; waiting: number; settled: number } {
  let alive = 0;
  let waiting = 0;
  for (const r of runs) {
    if (isFlowRunAlive(r)) alive++;
    if (r.waiting_confirmation) waiting++;
  }
  return { alive, waiting, settled: runs.length - alive };
}
