// The task protocol shared by every cloud task: submit, poll, stream, result
// bytes (kept or consumed), cancel, auxiliary files and the atlas activation.
// Failures become errors with the service's message and code; none carries the key.
import { cloudFetch, type CloudSettings } from './config';
import { ChatTaskHttpError } from './errors';
import { CLOUD_PATHS, taskPaths } from './paths';
import { EventRecordParser, readFrames, type StreamFrame } from './stream';
import { streamIdleLimit } from './timing';

export type TaskStatus = 'pending' | 'running' | 'partial' | 'done' | 'failed' | 'requires_action' | 'cancelled';
export const TASK_STATUSES: readonly TaskStatus[] = ['pending', 'running', 'partial', 'done', 'failed', 'requires_action', 'cancelled'];

export interface TaskFrame extends StreamFrame {
  type?: string;
  seq: number;
}

export interface TitleWatchState {
  status: string;
  expires_at?: string | number | null;
}

export interface TaskSnapshot {
  status: TaskStatus;
  history: TaskFrame[];
  error_message: string | null;
  result_ref: string | null;
  title_watch?: TitleWatchState;
}

export interface SubmitTaskBody {
  name: string;
  params: unknown;
  [option: string]: unknown;
}

export interface SubmitTaskAnswer {
  task_id: string;
  [key: string]: unknown;
}

async function readJson(res: Response): Promise<Record<string, unknown>> {
  try {
    const v: unknown = await res.json();
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

// The error of a refused submission.
async function submissionError(res: Response, operation: string): Promise<Error> {
  const body = await readJson(res);
  const message = str(body.message) ?? res.statusText;
  if (res.status === 401 || res.status === 402 || res.status === 403) {
    return new Error(message ? `⚠️ ${message}` : 'Access denied.');
  }
  const label = str(body.error) ?? str(body.code);
  return new Error(`HTTP ${res.status} (${operation}): ${label ? `${label} — ` : ''}${message}`);
}

async function httpError(res: Response, what: string): Promise<ChatTaskHttpError> {
  const body = await readJson(res);
  return new ChatTaskHttpError(str(body.message) ?? `${what} HTTP ${res.status}`, res.status, str(body.code));
}

// POST /api/task/submit-async → {task_id, …}.
export async function submitTaskAsync(settings: CloudSettings, body: SubmitTaskBody, signal?: AbortSignal): Promise<SubmitTaskAnswer> {
  const res = await cloudFetch(settings, CLOUD_PATHS.taskSubmit, { body, signal });
  if (!res.ok) throw await submissionError(res, 'submit-async');
  const answer = await readJson(res);
  if (typeof answer.task_id !== 'string' || answer.task_id === '') throw new Error('submit-async answered without a task_id');
  return answer as SubmitTaskAnswer;
}

function isFrame(v: unknown): v is TaskFrame {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && Number.isSafeInteger((v as { seq?: unknown }).seq);
}

// Reads a poll answer; a shape the protocol does not allow is refused.
export function decodeTaskSnapshot(v: unknown): TaskSnapshot {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error('poll answer is not an object');
  const o = v as Record<string, unknown>;
  if (!TASK_STATUSES.includes(o.status as TaskStatus)) throw new Error(`poll answer has an unknown status ${JSON.stringify(o.status)}`);
  const history = o.history ?? [];
  if (!Array.isArray(history)) throw new Error('poll answer history is not a list');
  const snap: TaskSnapshot = {
    status: o.status as TaskStatus,
    history: history.filter(isFrame),
    error_message: typeof o.error_message === 'string' ? o.error_message : null,
    result_ref: typeof o.result_ref === 'string' && o.result_ref !== '' ? o.result_ref : null,
  };
  const tw = o.title_watch;
  if (tw && typeof tw === 'object' && typeof (tw as { status?: unknown }).status === 'string') {
    const t = tw as { status: string; expires_at?: unknown };
    snap.title_watch = { status: t.status, expires_at: typeof t.expires_at === 'string' || typeof t.expires_at === 'number' ? t.expires_at : null };
  }
  return snap;
}

// GET …/poll (with since_seq only when since > 0).
export async function pollTask(settings: CloudSettings, taskId: string, since = 0, signal?: AbortSignal): Promise<TaskSnapshot> {
  const res = await cloudFetch(settings, taskPaths.poll(taskId), { query: since > 0 ? { since_seq: since } : undefined, signal });
  if (!res.ok) throw await httpError(res, 'poll');
  return decodeTaskSnapshot(await res.json());
}

const CHAT_TERMINAL_TYPES = new Set(['done', 'error', 'cancelled']);

// GET …/stream from `since`: hands every frame to `onFrame` until the stream ends
// or a terminal frame has been handled. `isTerminal` decides what ends it;
// `onSkipped` hears of records that carry no frame.
export async function attachTaskStream(
  settings: CloudSettings,
  taskId: string,
  onFrame: (frame: StreamFrame) => void,
  signal?: AbortSignal,
  since = 0,
  isTerminal: (frame: StreamFrame) => boolean = (f) => CHAT_TERMINAL_TYPES.has(f.type as string),
  onSkipped?: (data: string) => void,
): Promise<'ended' | 'terminal'> {
  const res = await cloudFetch(settings, taskPaths.stream(taskId), { query: { since_seq: since }, signal });
  if (!res.ok) {
    const body = await readJson(res);
    throw new ChatTaskHttpError(str(body.message) ?? `stream HTTP ${res.status}`, res.status, str(body.code));
  }
  if (!res.body) throw new Error('stream response body is null');
  return readFrames(
    res.body,
    new EventRecordParser(onSkipped),
    (f) => {
      // A terminal frame ends reading even when its handler throws.
      const terminal = isTerminal(f);
      try {
        onFrame(f);
      } catch (e) {
        console.warn(`[CloudTask ${taskId}] stream frame handler error`, e);
      }
      return terminal;
    },
    signal,
    `[CloudTask ${taskId}]`,
    streamIdleLimit(),
  );
}

// GET …/result-bytes: `keep` leaves the result for another read; without it the read consumes it.
export async function fetchTaskResultBytes(settings: CloudSettings, taskId: string, keep: boolean, signal?: AbortSignal): Promise<Uint8Array> {
  const res = await cloudFetch(settings, taskPaths.resultBytes(taskId), { query: keep ? { keep: 1 } : undefined, signal });
  if (!res.ok) throw await httpError(res, 'result-bytes');
  return new Uint8Array(await res.arrayBuffer());
}

// The result as a JSON object.
export async function fetchTaskResultJson(settings: CloudSettings, taskId: string, keep: boolean, signal?: AbortSignal): Promise<Record<string, unknown>> {
  const bytes = await fetchTaskResultBytes(settings, taskId, keep, signal);
  let v: unknown;
  try {
    v = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    throw new Error('result-bytes is not JSON text');
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error('result-bytes is not a JSON object');
  return v as Record<string, unknown>;
}

// POST …/cancel (with ?namespace= when given). Answers whether the service accepted it.
export async function cancelTask(settings: CloudSettings, taskId: string, namespace?: 'master' | 'sanctum', signal?: AbortSignal): Promise<Response> {
  return cloudFetch(settings, taskPaths.cancel(taskId), { method: 'POST', query: namespace ? { namespace } : undefined, signal });
}

// GET …/aux/<name>: an auxiliary output file of the task.
export async function fetchTaskAux(settings: CloudSettings, taskId: string, name: string, signal?: AbortSignal): Promise<Uint8Array> {
  const res = await cloudFetch(settings, taskPaths.aux(taskId, name), { signal });
  if (!res.ok) throw await httpError(res, 'aux');
  return new Uint8Array(await res.arrayBuffer());
}

export interface ContextAtlasActivation {
  taskId: string;
  stableEventId: string;
  stepN: number;
  deliveryId: string;
  contentSha256: string;
  activationAckSha256: string;
}

// POST …/context-atlas-activate: confirms a delivered conversation index; answers the service's confirmation record.
export async function activateContextAtlas(settings: CloudSettings, a: ContextAtlasActivation, signal?: AbortSignal): Promise<Record<string, unknown>> {
  const res = await cloudFetch(settings, taskPaths.contextAtlasActivate(a.taskId), {
    body: {
      stable_event_id: a.stableEventId,
      step_n: a.stepN,
      delivery_id: a.deliveryId,
      content_sha256: a.contentSha256,
      activation_ack_sha256: a.activationAckSha256,
    },
    signal,
  });
  if (!res.ok) throw await httpError(res, 'context-atlas-activate');
  return readJson(res);
}
