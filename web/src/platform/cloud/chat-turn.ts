// The client of the chat-turn task: submission, the live stream
// with sequence de-duplication, the fall back to polling within a deadline, the
// terminal result, and the records that let an unsettled turn be finished later.
import { errorText } from '../../base/async';
import type { CloudSettings } from './config';
import { RecoverableChatTaskError, isGoneResultError } from './errors';
import { CHAT_TURN_TASK_ID, chatTurnRecovery, type TitleReadyHandler } from './recovery';
import type { StreamFrame } from './stream';
import {
  activateContextAtlas as activateAtlas,
  attachTaskStream,
  cancelTask,
  fetchTaskResultJson,
  pollTask,
  submitTaskAsync,
  type ContextAtlasActivation,
  type TaskSnapshot,
  type TaskStatus,
} from './tasks';
import { cloudClock, waitDefaultInterval } from './timing';

// How long polling may go on after the stream stopped.
export const CHAT_TURN_POLL_DEADLINE_MS = 1_080_000;
const POLL_AFTER_CLEAN_STREAM_MS = 300;

function randomHex(bytes: number): string {
  const b = crypto.getRandomValues(new Uint8Array(bytes));
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

export const generateOrchestrationRunId = (): string => randomHex(16);
export const generateChatSessionId = (): string => `chat_session_${randomHex(16)}`;
// The turn's stable event id, kept for every step of the turn.
export const generateStableEventId = (): string => `chat_${randomHex(16)}`;

// The chat request of a turn (its keys belong to the chat request builder). The
// turn's stable event id travels in `stable_event_id`.
export interface ChatTurnPayload {
  stable_event_id?: string;
  vault_context?: { namespace?: 'master' | 'sanctum' };
  output_language?: string;
  lang?: string;
  [key: string]: unknown;
}

export interface SubmitChatTurnOptions {
  nonce?: string;
  runId?: string;
  stepN?: number;
  sessionId?: string;
  pushEnabled?: boolean;
  locale?: string;
  signal?: AbortSignal;
}

export async function submitChatTurnAsync(settings: CloudSettings, payload: ChatTurnPayload, options: SubmitChatTurnOptions = {}): Promise<{ task_id: string }> {
  const { stable_event_id, ...params } = payload;
  const body: Record<string, unknown> = { name: CHAT_TURN_TASK_ID, params };
  if (stable_event_id) body.stable_event_id = stable_event_id;
  const ns = payload.vault_context?.namespace;
  if (ns) body.namespace = ns;
  if (options.nonce) body.nonce = options.nonce;
  if (options.runId !== undefined && options.stepN !== undefined) {
    body.run_id = options.runId;
    body.step_n = options.stepN;
  }
  if (options.sessionId) body.session_id = options.sessionId;
  if (options.pushEnabled) body.push_enabled = true;
  if (options.locale) body.locale = options.locale;
  const answer = await submitTaskAsync(settings, body as { name: string; params: unknown }, options.signal);
  return { task_id: answer.task_id };
}

export const pollChatTask = (settings: CloudSettings, taskId: string, since = 0, signal?: AbortSignal): Promise<TaskSnapshot> =>
  pollTask(settings, taskId, since, signal);

export async function attachChatStream(
  settings: CloudSettings,
  taskId: string,
  onFrame: (frame: StreamFrame) => void,
  signal?: AbortSignal,
  since = 0,
): Promise<void> {
  await attachTaskStream(settings, taskId, onFrame, signal, since);
}

export const fetchChatResult = (settings: CloudSettings, taskId: string): Promise<Record<string, unknown>> =>
  fetchTaskResultJson(settings, taskId, true);
export const consumeChatResult = (settings: CloudSettings, taskId: string): Promise<Record<string, unknown>> =>
  fetchTaskResultJson(settings, taskId, false);

// Cancels the task; every failure is ignored.
export async function cancelChatTask(settings: CloudSettings, taskId: string): Promise<void> {
  try {
    await cancelTask(settings, taskId);
  } catch {
    // The turn ends either way.
  }
}

export const activateContextAtlas = (settings: CloudSettings, a: ContextAtlasActivation): Promise<Record<string, unknown>> =>
  activateAtlas(settings, a);

export interface ChatTurnResult extends Record<string, unknown> {
  task_id: string;
  response_text?: unknown;
}

export interface StreamChatTurnOptions {
  runId?: string;
  stepN?: number;
  sessionId?: string;
  nonce?: string;
  pushEnabled?: boolean;
  locale?: string;
  persistUserMessage?: string;
  persistDisplayContent?: string;
  persistChatFilename?: string;
  persistVaultPath?: string;
  continuityResume?: unknown;
  onTurnResult?: (result: ChatTurnResult) => void | Promise<void>;
  onCanonicalText?: (text: string) => void;
  onPersistedTitleReady?: TitleReadyHandler;
}

function abortError(): Error {
  const e = new Error('chat turn aborted');
  e.name = 'AbortError';
  return e;
}

const TERMINAL: ReadonlySet<TaskStatus> = new Set(['done', 'failed', 'requires_action', 'cancelled']);

// Runs one chat turn as a task and answers its text (the canonical text when the
// result corrected what was streamed). Throws RecoverableChatTaskError for what
// can still be settled later, an AbortError when aborted (the task is cancelled first).
export async function streamChatTurnViaTask(
  settings: CloudSettings,
  payload: ChatTurnPayload,
  onChunk: (text: string) => void,
  signal?: AbortSignal,
  onFrame?: (frame: StreamFrame) => void,
  options: StreamChatTurnOptions = {},
): Promise<string> {
  const rec = chatTurnRecovery();
  const clock = cloudClock();
  const turn: ChatTurnPayload = payload.stable_event_id ? payload : { ...payload, stable_event_id: generateStableEventId() };
  const { task_id: taskId } = await submitChatTurnAsync(settings, turn, {
    nonce: options.nonce,
    runId: options.runId,
    stepN: options.stepN,
    sessionId: options.sessionId,
    pushEnabled: options.pushEnabled,
    locale: options.locale,
    signal,
  });

  if (options.sessionId && options.persistChatFilename && options.persistVaultPath) {
    rec.registerTitleWatch({
      taskId,
      sessionId: options.sessionId,
      chatFilename: options.persistChatFilename,
      vaultPath: options.persistVaultPath,
      outputLanguage: turn.output_language || turn.lang || settings.outputLanguage || 'auto',
    });
  }
  rec.savePendingChatTurn({
    task_id: taskId,
    run_id: options.runId ?? null,
    session_id: options.sessionId ?? null,
    stable_event_id: turn.stable_event_id!,
    step_n: options.stepN ?? null,
    submitted_at: new Date(clock.now()).toISOString(),
    capability: CHAT_TURN_TASK_ID,
    schema_version: 3,
    user_message: options.persistUserMessage ?? null,
    display_content: options.persistDisplayContent ?? null,
    chat_filename: options.persistChatFilename ?? null,
    vault_path: options.persistVaultPath ?? null,
  });
  // What a turn stopped at a decision needs to go on after a restart: the step's request and its continuation.
  if (options.continuityResume !== undefined && options.runId) {
    await rec.storeContinuity(taskId, { run_id: options.runId, stable_event_id: turn.stable_event_id, payload: turn, submit: options.continuityResume });
  }

  let text = '';
  let lastSeq = 0;
  const handle = (f: StreamFrame) => {
    if (typeof f.seq === 'number') {
      if (f.seq <= lastSeq) return;
      lastSeq = f.seq;
    }
    const type = f.type;
    if (typeof type !== 'string' || type === '' || type === 'heartbeat' || type.startsWith('_')) return;
    if (type === 'title_ready' && rec.offerTitleFrame(taskId, f)) return;
    if (type === 'text' && typeof f.content === 'string') {
      text += f.content;
      onChunk(f.content);
    }
    onFrame?.(f);
  };
  const abort = async (): Promise<never> => {
    await cancelChatTask(settings, taskId);
    throw abortError();
  };

  let streamEnded = false;
  try {
    await attachChatStream(settings, taskId, handle, signal, 0);
    streamEnded = true;
  } catch (e) {
    if (signal?.aborted) {
      await cancelChatTask(settings, taskId);
      throw e;
    }
    console.warn(`[chat.turn] stream interrupted, fallback to poll (${errorText(e)})`);
  }
  if (signal?.aborted) await abort();

  const deadline = clock.now() + CHAT_TURN_POLL_DEADLINE_MS;
  let status: TaskStatus | null = null;
  let errorMessage: string | null = null;
  let resultRef: string | null = null;
  const pause = async (ms: number | null) => {
    try {
      await (ms === null ? waitDefaultInterval(signal) : clock.sleep(ms, signal));
    } catch {
      if (signal?.aborted) await abort();
    }
  };
  while (clock.now() < deadline) {
    if (signal?.aborted) await abort();
    let snap: TaskSnapshot;
    try {
      snap = await pollChatTask(settings, taskId, lastSeq, signal);
    } catch (e) {
      if (signal?.aborted) await abort();
      console.warn(`[chat.turn] poll failed, retrying (${errorText(e)})`);
      await pause(null);
      continue;
    }
    for (const f of snap.history) handle(f);
    if (TERMINAL.has(snap.status)) {
      status = snap.status;
      errorMessage = snap.error_message;
      resultRef = snap.result_ref;
      break;
    }
    await pause(streamEnded ? POLL_AFTER_CLEAN_STREAM_MS : null);
  }

  if (status === null) {
    throw new RecoverableChatTaskError('[chat.turn] task is still awaiting a recoverable terminal', { taskId });
  }
  if (status === 'cancelled') rec.removeTitleWatch(taskId);

  const failedWithRef = status === 'failed' && resultRef !== null;
  let result: Record<string, unknown> | null = null;
  let resultGone = false;
  if (status === 'done' || status === 'requires_action' || failedWithRef) {
    if (failedWithRef) {
      rec.updatePendingChatTurn(taskId, { terminal_result_ref: resultRef!, recovery_state: 'server_result_available', last_recovery_error: errorMessage });
    }
    try {
      result = await fetchChatResult(settings, taskId);
    } catch (e) {
      if (!failedWithRef) {
        console.warn(`[chat.turn] result fetch failed (${errorText(e)})`);
      } else if (isGoneResultError(e)) {
        resultGone = true;
        rec.clearPendingChatTurn(taskId);
        rec.removeTitleWatch(taskId);
      } else {
        rec.updatePendingChatTurn(taskId, { last_recovery_error: errorText(e) });
        throw new RecoverableChatTaskError(errorMessage || errorText(e) || '[chat.turn] failed result is awaiting recovery', {
          taskId,
          resultRef,
          cause: e,
        });
      }
    }
  }

  let canonical: string | null = null;
  let delivered = false;
  if (result) {
    if (options.onTurnResult) {
      try {
        await options.onTurnResult({ ...result, task_id: taskId });
      } catch (e) {
        if (!failedWithRef) throw e;
        rec.updatePendingChatTurn(taskId, { recovery_state: 'client_safe_read', last_recovery_error: errorText(e) });
        throw new RecoverableChatTaskError(errorText(e), { taskId, resultRef, cause: e });
      }
    }
    delivered = true;
    if (failedWithRef) rec.updatePendingChatTurn(taskId, { recovery_state: 'client_safe_read' });
    const rt = result.response_text;
    if (typeof rt === 'string') {
      if (rt.startsWith(text)) {
        if (rt.length > text.length) {
          const tail = rt.slice(text.length);
          text = rt;
          onChunk(tail);
        }
      } else {
        canonical = rt;
        options.onCanonicalText?.(rt);
      }
    }
  }

  if (status === 'failed') {
    const message = errorMessage ? `[chat.turn] ${errorMessage}` : '[chat.turn] 任务失败且没有交回终稿';
    if (failedWithRef && !resultGone) {
      throw new RecoverableChatTaskError(message, { taskId, resultRef, terminalResultVerified: true });
    }
    await rec.deleteContinuity(taskId);
    rec.clearPendingChatTurn(taskId);
    rec.removeTitleWatch(taskId);
    throw new Error(message);
  }
  if (options.onTurnResult && !delivered && status !== 'cancelled') {
    throw new RecoverableChatTaskError('[chat.turn] structured terminal is awaiting recovery', { taskId, preserveDeliveredText: true });
  }
  if (status === 'requires_action') return canonical ?? text;
  await rec.deleteContinuity(taskId);
  rec.clearPendingChatTurn(taskId);
  if (options.onPersistedTitleReady && rec.hasTitleWatch(taskId)) rec.startTitleWatch(settings, taskId, options.onPersistedTitleReady);
  return canonical ?? text;
}

