// The cloud's task list and its exact contract: pages of exactly `items` and
// `next_cursor`, items of exactly eleven keys. Anything else is a contract break.
import { CLOUD_PATHS, cloudFetch, taskPaths, type CloudSettings } from '../../../platform/cloud';

export const FLOW_TASK_ITEM_KEYS = [
  'capability_name',
  'created_at',
  'current_step',
  'error_type',
  'execution_locus',
  'run_id',
  'run_kind',
  'status',
  'total_steps',
  'updated_at',
  'vault_namespace',
] as const;

export type FlowTaskStatus = 'pending' | 'running' | 'partial' | 'done' | 'failed' | 'cancelled';

export interface FlowTaskItem {
  capability_name: string;
  created_at: string;
  current_step: number;
  error_type: string | null;
  execution_locus: 'server' | 'client';
  run_id: string;
  run_kind: 'orchestration' | 'single';
  status: FlowTaskStatus;
  total_steps: number;
  updated_at: string;
  vault_namespace: string;
}

export interface FlowTaskPage {
  items: FlowTaskItem[];
  next_cursor: string | null;
}

export class FlowTaskContractError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'FlowTaskContractError';
  }
}

const STATUSES = new Set(['pending', 'running', 'partial', 'done', 'failed', 'cancelled']);
const NAIVE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?$/;
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function timestamp(item: Record<string, unknown>, field: string): string {
  const v = item[field];
  if (typeof v !== 'string' || v === '') throw new FlowTaskContractError(`task item.${field} must be a non-empty string`);
  const t = NAIVE_TIME.test(v) ? `${v}Z` : v;
  if (Number.isNaN(Date.parse(t))) throw new FlowTaskContractError(`task item.${field} must be an ISO-8601 timestamp`);
  return t;
}

function count(item: Record<string, unknown>, field: string): number {
  const v = item[field];
  if (!Number.isInteger(v) || (v as number) < 0) throw new FlowTaskContractError(`task item.${field} must be a non-negative integer`);
  return v as number;
}

function text(item: Record<string, unknown>, field: string): string {
  const v = item[field];
  if (typeof v !== 'string' || v === '') throw new FlowTaskContractError(`task item.${field} must be a non-empty string`);
  return v;
}

export function parseFlowTaskItem(v: unknown): FlowTaskItem {
  if (!isObject(v)) throw new FlowTaskContractError('task item must be an object');
  const keys = Object.keys(v).sort();
  if (keys.join(',') !== [...FLOW_TASK_ITEM_KEYS].join(',')) {
    throw new FlowTaskContractError(`task item keys drifted: ${keys.join(',')}`);
  }
  if (typeof v.status !== 'string' || !STATUSES.has(v.status)) throw new FlowTaskContractError(`unsupported task status: ${String(v.status)}`);
  if (v.execution_locus !== 'server' && v.execution_locus !== 'client') {
    throw new FlowTaskContractError(`unsupported execution_locus: ${String(v.execution_locus)}`);
  }
  if (v.run_kind !== 'orchestration' && v.run_kind !== 'single') throw new FlowTaskContractError(`unsupported run_kind: ${String(v.run_kind)}`);
  if (!(v.error_type === null || typeof v.error_type === 'string')) throw new FlowTaskContractError('task item.error_type must be string|null');
  return {
    capability_name: text(v, 'capability_name'),
    created_at: timestamp(v, 'created_at'),
    current_step: count(v, 'current_step'),
    error_type: v.error_type,
    execution_locus: v.execution_locus,
    run_id: text(v, 'run_id'),
    run_kind: v.run_kind,
    status: v.status as FlowTaskStatus,
    total_steps: count(v, 'total_steps'),
    updated_at: timestamp(v, 'updated_at'),
    vault_namespace: text(v, 'vault_namespace'),
  };
}

export function parseFlowTaskPage(v: unknown): FlowTaskPage {
  if (!isObject(v)) throw new FlowTaskContractError('task list response must be an object');
  const keys = Object.keys(v).sort();
  if (keys.join(',') !== 'items,next_cursor') throw new FlowTaskContractError(`task list envelope drifted: ${keys.join(',')}`);
  if (!Array.isArray(v.items)) throw new FlowTaskContractError('task list items must be an array');
  if (!(v.next_cursor === null || typeof v.next_cursor === 'string')) throw new FlowTaskContractError('task list next_cursor must be string|null');
  return { items: v.items.map(parseFlowTaskItem), next_cursor: v.next_cursor };
}

async function failureText(res: Response): Promise<string> {
  try {
    const body: unknown = await res.json();
    if (isObject(body)) {
      if (typeof body.message === 'string' && body.message) return body.message;
      if (typeof body.error === 'string' && body.error) return body.error;
    }
  } catch {
    // no JSON body
  }
  return `HTTP ${res.status}`;
}

export async function listFlowTaskRuns(
  settings: CloudSettings,
  opts: { limit?: number; cursor?: string | null; signal?: AbortSignal } = {},
): Promise<FlowTaskPage> {
  if (!settings.apiKey) throw new Error('FLOW_TASK_AUTH_MISSING');
  const limit = Math.min(100, Math.max(1, Math.trunc(opts.limit ?? 100)));
  const res = await cloudFetch(settings, CLOUD_PATHS.taskList, {
    method: 'GET',
    query: { limit, cursor: opts.cursor ?? undefined },
    signal: opts.signal,
  });
  if (!res.ok) throw new Error(`FLOW_TASK_LIST_FAILED: ${await failureText(res)}`);
  return parseFlowTaskPage(await res.json());
}

// Only long-term index maintenance runs (a "task:" id) can be stopped from the list.
export async function cancelFlowTaskRun(settings: CloudSettings, run: { run_id: string; vault_namespace: string }): Promise<void> {
  const taskId = run.run_id.slice('task:'.length);
  const namespace = run.vault_namespace === 'master' || run.vault_namespace === 'sanctum' ? run.vault_namespace : undefined;
  const res = await cloudFetch(settings, taskPaths.cancel(taskId), { method: 'POST', query: { namespace } });
  if (!res.ok) {
    let message = `HTTP ${res.status}`;
    try {
      const body: unknown = await res.json();
      if (isObject(body) && typeof body.message === 'string' && body.message) message = body.message;
    } catch {
      // keep the status
    }
    throw new Error(message);
  }
}
