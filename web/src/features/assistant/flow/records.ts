// The two local records of the assistant's work in the Vault: one presentation
// record per run (title, activity, steps, outputs, how it ended) under
// ".sarvoketra/conduit/flow", and one pending run per orchestration paused for the
// user's confirmation under ".sarvoketra/conduit/pending". Files are written whole
// through the file plug-in (temporary sibling, sync, rename); a file that breaks a
// rule is treated as absent.
import { vaultRoot as rootOf } from '../../../base/paths';
import { fileService } from '../../../platform/vault/file-service';
import { sanitizeFlowStepRecord, type FlowStepRecord } from '../steps/lines';
import { cleanVaultPath, foldText, sanitizeProducedOutput, type ProducedOutput } from '../records/produced-output';

import { vaultFs } from '../../../platform/vault/vault-files';
export const FLOW_PRESENTATION_DIR = '.sarvoketra/conduit/flow';
export const PENDING_DIR = '.sarvoketra/conduit/pending';
export const FLOW_PRESENTATION_CHANGED = 'sarvoketra:flow-presentation-changed';

const ORCHESTRATION_RUN_ID = /^[A-Za-z0-9_-]{8,128}$/;
const SINGLE_TASK_RUN_ID = /^task:[a-f0-9]{12,64}$/;
const CAPABILITY_NAME = /^[A-Za-z0-9._-]{2,96}$/;
const PENDING_RUN_ID = /^[a-f0-9]{8,64}$/;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export const isValidFlowRunId = (v: unknown): v is string =>
  typeof v === 'string' && (ORCHESTRATION_RUN_ID.test(v) || SINGLE_TASK_RUN_ID.test(v));

export function flowSingleTaskRunId(taskId: string): string | null {
  return /^[a-f0-9]{12,64}$/.test(taskId) ? `task:${taskId}` : null;
}

export function toFlowVaultRelativePath(vaultRoot: string, path: string): string | null {
  const root = rootOf(vaultRoot);
  let p = path.replace(/\\/g, '/');
  if (root !== '' && p.startsWith(`${root}/`)) p = p.slice(root.length + 1);
  return cleanVaultPath(p);
}

export function resolveFlowArtifactPath(vaultRoot: string, relativePath: string): string | null {
  const root = rootOf(vaultRoot);
  const rel = cleanVaultPath(relativePath);
  return root === '' || rel === null ? null : `${root}/${rel}`;
}

// ---------- presentation records ----------

export type OrchestrationState = 'active' | 'waiting_confirmation' | 'settled';
export type { FlowStepRecord };
export type CompletionKind = 'completed' | 'budget_exhausted' | 'cancelled' | 'failed' | 'sovereignty_blocked';
const STATES = new Set(['active', 'waiting_confirmation', 'settled']);
const COMPLETIONS = new Set(['completed', 'budget_exhausted', 'cancelled', 'failed', 'sovereignty_blocked']);

export interface FlowPresentationRecord {
  schema_version: 3;
  run_id: string;
  capability_name: string;
  title: string;
  current_activity: string | null;
  result_summary: string | null;
  artifacts: ProducedOutput[];
  steps: FlowStepRecord[];
  chat_filename: string | null;
  uses_project_boundary_snapshot: boolean;
  orchestration_state: OrchestrationState | null;
  orchestration_step: number | null;
  completion_kind: CompletionKind | null;
  created_at: string;
  updated_at: string;
}

const dateText = (v: unknown): string | null => {
  const t = foldText(v, 48);
  return t !== null && !Number.isNaN(Date.parse(t)) ? t : null;
};

// Lists are cut to their maximum first, then every kept element must be valid.
function boundedList<T>(v: unknown, max: number, clean: (x: unknown) => T | null): T[] | null {
  if (v === undefined) return [];
  if (!Array.isArray(v)) return null;
  const out: T[] = [];
  for (const x of v.slice(0, max)) {
    const c = clean(x);
    if (c === null) return null;
    out.push(c);
  }
  return out;
}

export function sanitizeFlowPresentationRecord(v: unknown): FlowPresentationRecord | null {
  if (!isObject(v)) return null;
  if (v.schema_version !== 1 && v.schema_version !== 2 && v.schema_version !== 3) return null;
  if (!isValidFlowRunId(v.run_id) || typeof v.capability_name !== 'string' || !CAPABILITY_NAME.test(v.capability_name)) return null;
  const title = foldText(v.title, 180);
  if (title === null || typeof v.uses_project_boundary_snapshot !== 'boolean') return null;
  const artifacts = boundedList(v.artifacts, 12, sanitizeProducedOutput);
  const steps = boundedList(v.steps, 64, sanitizeFlowStepRecord);
  if (artifacts === null || steps === null) return null;
  const completion = v.completion_kind ?? null;
  if (completion !== null && !COMPLETIONS.has(completion as string)) return null;
  const state = v.orchestration_state ?? null;
  if (state !== null && !STATES.has(state as string)) return null;
  const step = v.orchestration_step ?? null;
  if (step !== null && !(Number.isInteger(step) && (step as number) >= 0)) return null;
  const created = dateText(v.created_at);
  const updated = dateText(v.updated_at);
  if (created === null || updated === null) return null;
  const chat = v.chat_filename === null || v.chat_filename === undefined ? null : cleanVaultPath(v.chat_filename);
  return {
    schema_version: 3,
    run_id: v.run_id,
    capability_name: v.capability_name,
    title,
    current_activity: completion !== null ? null : foldText(v.current_activity, 320),
    result_summary: foldText(v.result_summary, 500),
    artifacts,
    steps,
    chat_filename: chat,
    uses_project_boundary_snapshot: v.uses_project_boundary_snapshot,
    orchestration_state: completion !== null ? 'settled' : (state as OrchestrationState | null),
    orchestration_step: step as number | null,
    completion_kind: completion as CompletionKind | null,
    created_at: created,
    updated_at: updated,
  };
}

const presentationPath = (root: string, runId: string) =>
  `${rootOf(root)}/${FLOW_PRESENTATION_DIR}/${encodeURIComponent(runId)}.json`;

async function readJson(path: string): Promise<unknown> {
  return JSON.parse(await vaultFs.readTextFile(path));
}

export async function loadFlowPresentationRecord(vaultRoot: string, runId: string): Promise<FlowPresentationRecord | null> {
  if (!vaultRoot || !isValidFlowRunId(runId)) return null;
  try {
    const r = sanitizeFlowPresentationRecord(await readJson(presentationPath(vaultRoot, runId)));
    return r && r.run_id === runId ? r : null;
  } catch {
    return null;
  }
}

async function listJson<T>(dir: string, clean: (v: unknown) => T | null): Promise<T[]> {
  try {
    const entries = await vaultFs.readDir(dir);
    const out: T[] = [];
    for (const e of entries) {
      if (!e.isFile || !e.name.endsWith('.json')) continue;
      try {
        const r = clean(await readJson(`${dir}/${e.name}`));
        if (r !== null) out.push(r);
      } catch {
        // unreadable: skipped
      }
    }
    return out;
  } catch {
    return [];
  }
}

export function listFlowPresentationRecords(vaultRoot: string): Promise<FlowPresentationRecord[]> {
  if (!vaultRoot) return Promise.resolve([]);
  return listJson(`${rootOf(vaultRoot)}/${FLOW_PRESENTATION_DIR}`, sanitizeFlowPresentationRecord);
}

export type FlowPresentationPatch = Partial<
  Pick<
    FlowPresentationRecord,
    | 'current_activity'
    | 'result_summary'
    | 'artifacts'
    | 'steps'
    | 'chat_filename'
    | 'uses_project_boundary_snapshot'
    | 'orchestration_state'
    | 'orchestration_step'
    | 'completion_kind'
  >
>;

// Writes of one (Vault, run) pair run strictly one after another.
const chains = new Map<string, Promise<void>>();

function pretty(v: unknown): string {
  return `${JSON.stringify(v, null, 2)}\n`;
}

export function upsertFlowPresentationRecord(
  vaultRoot: string,
  input: { run_id: string; capability_name: string; title: string; patch?: FlowPresentationPatch; now?: string },
): Promise<void> {
  if (!vaultRoot || !isValidFlowRunId(input.run_id)) return Promise.resolve();
  const key = `${rootOf(vaultRoot)}\n${input.run_id}`;
  const write = async (): Promise<void> => {
    const now = input.now ?? new Date().toISOString();
    const old = await loadFlowPresentationRecord(vaultRoot, input.run_id);
    let next: FlowPresentationRecord | null;
    if (old) {
      next =
        sanitizeFlowPresentationRecord({
          ...old,
          title: input.title,
          ...input.patch,
          schema_version: 3,
          run_id: old.run_id,
          capability_name: old.capability_name,
          created_at: old.created_at,
          updated_at: now,
        }) ?? old;
    } else {
      next = sanitizeFlowPresentationRecord({
        schema_version: 3,
        run_id: input.run_id,
        capability_name: input.capability_name,
        title: input.title,
        current_activity: null,
        result_summary: null,
        artifacts: [],
        steps: [],
        chat_filename: null,
        uses_project_boundary_snapshot: false,
        orchestration_state: null,
        orchestration_step: null,
        completion_kind: null,
        ...input.patch,
        created_at: now,
        updated_at: now,
      });
      if (!next) return;
    }
    await vaultFs.mkdir(`${rootOf(vaultRoot)}/${FLOW_PRESENTATION_DIR}`, true);
    await fileService.writeFile(presentationPath(vaultRoot, input.run_id), pretty(orderPresentation(next)));
    window.dispatchEvent(new CustomEvent(FLOW_PRESENTATION_CHANGED, { detail: { vaultPath: vaultRoot, runId: input.run_id } }));
  };
  const prev = chains.get(key) ?? Promise.resolve();
  const mine = prev.then(write, write).catch(() => undefined);
  chains.set(key, mine);
  void mine.then(() => {
    if (chains.get(key) === mine) chains.delete(key);
  });
  return mine;
}

function orderPresentation(r: FlowPresentationRecord): FlowPresentationRecord {
  return {
    schema_version: 3,
    run_id: r.run_id,
    capability_name: r.capability_name,
    title: r.title,
    current_activity: r.current_activity,
    result_summary: r.result_summary,
    artifacts: r.artifacts,
    steps: r.steps,
    chat_filename: r.chat_filename,
    uses_project_boundary_snapshot: r.uses_project_boundary_snapshot,
    orchestration_state: r.orchestration_state,
    orchestration_step: r.orchestration_step,
    completion_kind: r.completion_kind,
    created_at: r.created_at,
    updated_at: r.updated_at,
  };
}

// ---------- pending runs ----------

export interface ScopeSnapshotRecord {
  boundProjectId: string | null;
  memberAbsPaths: string[];
}

export interface PendingRun {
  schema_version: 4;
  run_id: string;
  chat_filename: string | null;
  step_n: number;
  settled: Record<string, unknown>[];
  carried: Record<string, unknown>[];
  remaining: Record<string, unknown>[];
  awaiting: Record<string, unknown>;
  finalize_without_tools: boolean;
  scope_snapshot: ScopeSnapshotRecord | null;
  created_at: string;
}

function validEntry(e: unknown): e is Record<string, unknown> {
  if (!isObject(e) || !isObject(e.provenance)) return false;
  const p = e.provenance;
  if (!Number.isInteger(p.step_n) || (p.step_n as number) < 1) return false;
  if (p.origin === 'provider') return !('parent_call_id' in p);
  if (p.origin === 'host') return typeof p.parent_call_id === 'string' && p.parent_call_id !== '';
  return false;
}

const nonEmpty = (v: unknown) => typeof v === 'string' && v !== '';

function scopeSnapshot(v: unknown): ScopeSnapshotRecord | null {
  if (!isObject(v)) return null;
  const id = v.boundProjectId;
  if (!(id === null || typeof id === 'string')) return null;
  if (!Array.isArray(v.memberAbsPaths) || !v.memberAbsPaths.every((p) => typeof p === 'string')) return null;
  return { boundProjectId: id, memberAbsPaths: [...v.memberAbsPaths] };
}

export function sanitizePendingRun(v: unknown): PendingRun | null {
  if (!isObject(v) || v.schema_version !== 4 || typeof v.run_id !== 'string' || !PENDING_RUN_ID.test(v.run_id)) return null;
  if (typeof v.step_n !== 'number' || !Number.isFinite(v.step_n)) return null;
  const carried = v.carried === undefined ? [] : v.carried;
  for (const list of [v.settled, carried, v.remaining]) {
    if (!Array.isArray(list) || !list.every(validEntry)) return null;
  }
  const a = v.awaiting;
  if (!isObject(a) || !nonEmpty(a.capability_id) || !nonEmpty(a.call_id) || !isObject(a.arguments) || !nonEmpty(a.arguments_fingerprint)) {
    return null;
  }
  return {
    schema_version: 4,
    run_id: v.run_id,
    chat_filename: typeof v.chat_filename === 'string' ? v.chat_filename : null,
    step_n: v.step_n,
    settled: v.settled as Record<string, unknown>[],
    carried: carried as Record<string, unknown>[],
    remaining: v.remaining as Record<string, unknown>[],
    awaiting: a,
    finalize_without_tools: v.finalize_without_tools === true,
    scope_snapshot: scopeSnapshot(v.scope_snapshot),
    created_at: typeof v.created_at === 'string' ? v.created_at : '',
  };
}

const pendingPath = (root: string, runId: string) => `${rootOf(root)}/${PENDING_DIR}/${runId}.json`;

export interface PendingRunFields {
  run_id: string;
  chat_filename: string | null;
  step_n: number;
  settled: Record<string, unknown>[];
  carried?: Record<string, unknown>[];
  remaining: Record<string, unknown>[];
  awaiting: Record<string, unknown>;
  finalize_without_tools?: boolean;
  scope_snapshot?: ScopeSnapshotRecord | null;
  created_at: string;
}

export async function savePendingRun(vaultRoot: string, f: PendingRunFields): Promise<void> {
  const record = {
    schema_version: 4,
    run_id: f.run_id,
    chat_filename: f.chat_filename,
    step_n: f.step_n,
    settled: f.settled,
    carried: f.carried ?? [],
    remaining: f.remaining,
    awaiting: f.awaiting,
    finalize_without_tools: f.finalize_without_tools === true,
    scope_snapshot: f.scope_snapshot ? { boundProjectId: f.scope_snapshot.boundProjectId, memberAbsPaths: [...f.scope_snapshot.memberAbsPaths] } : null,
    created_at: f.created_at,
  };
  if (!sanitizePendingRun(record)) throw new Error('pending run breaks its record rules');
  await vaultFs.mkdir(`${rootOf(vaultRoot)}/${PENDING_DIR}`, true);
  await fileService.writeFile(pendingPath(vaultRoot, f.run_id), pretty(record));
}

export async function loadPendingRun(vaultRoot: string, runId: string): Promise<PendingRun | null> {
  if (!vaultRoot || !PENDING_RUN_ID.test(runId)) return null;
  try {
    const r = sanitizePendingRun(await readJson(pendingPath(vaultRoot, runId)));
    return r && r.run_id === runId ? r : null;
  } catch {
    return null;
  }
}

export function listPendingRuns(vaultRoot: string): Promise<PendingRun[]> {
  if (!vaultRoot) return Promise.resolve([]);
  return listJson(`${rootOf(vaultRoot)}/${PENDING_DIR}`, sanitizePendingRun);
}

export async function loadPendingRunForChat(vaultRoot: string, chatFilename: string): Promise<PendingRun | null> {
  const mine = (await listPendingRuns(vaultRoot)).filter((r) => r.chat_filename === chatFilename);
  return mine.reduce<PendingRun | null>((best, r) => (best === null || r.created_at > best.created_at ? r : best), null);
}

export async function adoptPendingRun(vaultRoot: string, runId: string, chatFilename: string): Promise<void> {
  try {
    const r = await loadPendingRun(vaultRoot, runId);
    if (!r || r.chat_filename !== null) return;
    await savePendingRun(vaultRoot, { ...r, chat_filename: chatFilename });
  } catch {
    // best effort: the card can still be restored from the run itself
  }
}

export async function clearPendingRun(vaultRoot: string, runId: string): Promise<void> {
  if (!vaultRoot || !PENDING_RUN_ID.test(runId)) return;
  await vaultFs.remove(pendingPath(vaultRoot, runId)).catch(() => undefined);
}

export async function clearPendingRunsForChat(vaultRoot: string, chatFilename: string): Promise<void> {
  for (const r of await listPendingRuns(vaultRoot)) {
    if (r.chat_filename === chatFilename) await clearPendingRun(vaultRoot, r.run_id);
  }
}
