// Finishing a chat turn that outlived its window: poll the task, replay what was
// streamed, follow it to its end, and hand the result to the chat panel exactly
// once (read with keep, then consumed). Nothing here throws to the caller.
import {
  attachChatStream,
  chatTurnRecovery,
  ChatTaskHttpError,
  isGoneResultError,
  pollChatTask,
  fetchChatResult,
  consumeChatResult,
  setChatTurnRecovery,
  waitDefaultInterval,
  cloudClock,
  type CloudSettings,
  type StreamFrame,
  type TaskSnapshot,
  type TitleReadyHandler,
} from '../../../platform/cloud';
import {
  ChatTaskServicePersistence as P,
  deleteContinuityRecord,
  deleteContinuityRecordsOfRun,
  forgetChatRun,
  loadContinuityRecord,
  normalizeVault,
  pendingChatBelongsToVault,
  storeContinuityRecord,
  titleWatches,
  type PendingChatTurn,
  type TitleWatch,
} from './records';

export const RECOVERY_DEADLINE_MS = 1_080_000;

export interface ResumeCallbacks {
  onResumeStart?(info: { taskId: string; runId: string | null; sessionId: string | null; userMessage: string | null; displayContent: string | null; chatFilename: string | null }): void;
  onChunk?(text: string): void;
  onFrame?(frame: StreamFrame): void;
  onCanonicalText?(text: string): void;
  onComplete?(text: string): void | Promise<void>;
  onTurnResult?(result: Record<string, unknown>, info: { stableEventId: string; stepN: number | null; chatFilename: string | null }): void | Promise<void>;
  onContinuityDecisionRequired?(result: Record<string, unknown>, continuity: Record<string, unknown>): void;
  onRecoveryDeferred?(reason: string): void;
  onTerminalFailure?(reason: string): void;
  onUnavailable?(reason: string): void;
}

const handledVaults = new Set<string>();
const runningVaults = new Set<string>();

// A turn settled through recovery is over: its pending record goes, and so does every
// continuation its run left (nothing resumes it any more).
function settleRecords(rec: PendingChatTurn): void {
  P.clearPendingChatTask(rec.task_id);
  void deleteContinuityRecord(rec.task_id);
  if (rec.run_id) void deleteContinuityRecordsOfRun(rec.run_id);
}
export const resetRecoveryForTests = () => handledVaults.clear();

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function resumePendingChatTask(
  settings: CloudSettings,
  cb: ResumeCallbacks,
  o: { vaultPath: string; signal?: AbortSignal },
): Promise<void> {
  const vault = normalizeVault(o.vaultPath);
  if (handledVaults.has(vault)) return;
  const rec = P.loadPendingChatTask();
  if (!rec || !rec.task_id) return;
  if (!rec.vault_path) {
    P.clearPendingChatTask(rec.task_id);
    return;
  }
  if (!pendingChatBelongsToVault(rec, vault)) return;
  // Marked handled only once its recovery settled: a deferred one runs again at the
  // next start or visibility change, and two never overlap.
  if (runningVaults.has(vault)) return;
  runningVaults.add(vault);
  let deferred = false;
  try {
    await (async () => {
      const taskId = rec.task_id;
      let started = false;
      const start = () => {
        if (started) return;
        started = true;
        cb.onResumeStart?.({
          taskId,
          runId: rec.run_id,
          sessionId: rec.session_id,
          userMessage: rec.user_message,
          displayContent: rec.display_content,
          chatFilename: rec.chat_filename,
        });
      };
      const current = (): PendingChatTurn | null => {
        const r = P.loadPendingChatTask();
        return r && r.task_id === taskId ? r : null;
      };
      const defer = (reason: string) => {
        deferred = true;
        P.updatePendingChatTask(taskId, { last_recovery_error: reason });
        start();
        cb.onRecoveryDeferred?.(reason);
      };
      const unavailable = (reason: string) => {
        start();
        cb.onUnavailable?.(reason);
        settleRecords(rec);
        titleWatches.removeTask(taskId);
      };
      const deliver = async (result: Record<string, unknown>, reason: string) => {
        if (current()?.recovery_state !== 'local_committed') {
          start();
          await cb.onTurnResult?.({ ...result, task_id: taskId }, {
            stableEventId: rec.stable_event_id,
            stepN: rec.step_n,
            chatFilename: current()?.chat_filename ?? rec.chat_filename,
          });
          P.updatePendingChatTask(taskId, { recovery_state: 'client_safe_read' });
          const text = typeof result.response_text === 'string' ? result.response_text : '';
          if (text !== '') {
            cb.onCanonicalText?.(text);
            await cb.onComplete?.(text);
          } else {
            (cb.onTerminalFailure ?? cb.onUnavailable)?.(reason);
          }
          P.updatePendingChatTask(taskId, { recovery_state: 'local_committed', last_recovery_error: reason });
        }
        try {
          await consumeChatResult(settings, taskId);
          settleRecords(rec);
        } catch (e) {
          if (isGoneResultError(e)) settleRecords(rec);
          else P.updatePendingChatTask(taskId, { last_recovery_error: message(e) });
        }
      };
      const fetchAndDeliver = async (reason: string) => {
        try {
          await deliver(await fetchChatResult(settings, taskId), reason);
        } catch (e) {
          if (isGoneResultError(e)) {
            if (current()?.recovery_state === 'local_committed') settleRecords(rec);
            else unavailable('result unavailable (expired or already consumed)');
          } else defer(message(e));
        }
      };
      // Steps 3–5 of a terminal status; true when handled.
      const terminal = async (snap: TaskSnapshot): Promise<boolean> => {
        if (snap.status === 'failed') {
          if (snap.result_ref) {
            P.updatePendingChatTask(taskId, {
              terminal_result_ref: snap.result_ref,
              recovery_state: current()?.recovery_state ?? 'server_result_available',
              last_recovery_error: snap.error_message,
            });
            await fetchAndDeliver(snap.error_message || 'failed task result is awaiting recovery');
          } else unavailable(snap.error_message || 'failed');
          return true;
        }
        if (snap.status === 'cancelled') {
          await deleteContinuityRecord(taskId);
          unavailable('cancelled');
          return true;
        }
        if (snap.status === 'requires_action') {
          const continuity = await loadContinuityRecord(taskId);
          if (!continuity || !cb.onContinuityDecisionRequired) {
            defer('waiting choice could not recover its local continuation');
            return true;
          }
          try {
            const result = await fetchChatResult(settings, taskId);
            start();
            cb.onContinuityDecisionRequired({ ...result, task_id: taskId }, continuity);
          } catch (e) {
            defer(message(e));
          }
          return true;
        }
        return false;
      };

      let snap: TaskSnapshot;
      try {
        snap = await pollChatTask(settings, taskId, 0, o.signal);
      } catch (e) {
        if (o.signal?.aborted) return;
        if (e instanceof ChatTaskHttpError && (e.status === 404 || e.status === 410)) {
          await fetchAndDeliver('task state unavailable while recovering result');
        } else defer(message(e));
        return;
      }
      if (await terminal(snap)) return;
      // Already saved into the conversation: only the service's copy is left to settle.
      if (current()?.recovery_state === 'local_committed') {
        await fetchAndDeliver('completed result is awaiting delivery acknowledgement');
        return;
      }
      start();
      let text = '';
      let lastSeq = 0;
      const take = (f: StreamFrame) => {
        const seq = typeof f.seq === 'number' ? f.seq : null;
        if (seq !== null) {
          if (seq <= lastSeq) return;
          lastSeq = seq;
        }
        if (f.type === 'text' && typeof f.content === 'string') {
          text += f.content;
          cb.onChunk?.(f.content);
        }
        cb.onFrame?.(f);
      };
      snap.history.forEach(take);
      if (snap.status === 'pending' || snap.status === 'running' || snap.status === 'partial') {
        await attachChatStream(settings, taskId, take, o.signal, lastSeq).catch(() => undefined);
        const deadline = cloudClock().now() + RECOVERY_DEADLINE_MS;
        for (;;) {
          if (o.signal?.aborted) return;
          try {
            snap = await pollChatTask(settings, taskId, lastSeq, o.signal);
            snap.history.forEach(take);
            if (snap.status !== 'pending' && snap.status !== 'running' && snap.status !== 'partial') break;
          } catch {
            if (o.signal?.aborted) return;
          }
          if (cloudClock().now() > deadline) break;
          await waitDefaultInterval(o.signal);
        }
        if (await terminal(snap)) return;
      }
      let gone = false;
      let result: Record<string, unknown> | null = null;
      try {
        result = await fetchChatResult(settings, taskId);
      } catch (e) {
        if (isGoneResultError(e)) gone = true;
        else {
          defer(message(e));
          return;
        }
      }
      if (result) {
        await deliver(result, 'completed result is awaiting delivery acknowledgement');
        return;
      }
      if (text !== '') {
        cb.onCanonicalText?.(text);
        await cb.onComplete?.(text);
        settleRecords(rec);
      } else if (gone) unavailable('result unavailable (expired or already consumed)');
      else defer('result temporarily unavailable');
    })();
  } finally {
    runningVaults.delete(vault);
    if (!deferred && !o.signal?.aborted) handledVaults.add(vault);
  }
}

export async function acknowledgeLocallyCommittedFailedChatTask(settings: CloudSettings, taskId: string): Promise<boolean> {
  const rec = P.loadPendingChatTask();
  if (!rec || rec.task_id !== taskId || !rec.terminal_result_ref) return false;
  P.updatePendingChatTask(taskId, { recovery_state: 'local_committed' });
  try {
    await consumeChatResult(settings, taskId);
  } catch (e) {
    if (!isGoneResultError(e)) {
      P.updatePendingChatTask(taskId, { last_recovery_error: message(e) });
      return false;
    }
  }
  settleRecords(rec);
  titleWatches.removeTask(taskId);
  return true;
}

// ---- title watches -----------------------------------------------------------------

export const titleWatchBackoff = (attempt: number) => Math.min(30_000, 500 * 2 ** attempt);
const runningLoops = new Set<string>();

export async function watchTitle(settings: CloudSettings, taskId: string, handler: TitleReadyHandler, sleep = (ms: number) => cloudClock().sleep(ms)): Promise<void> {
  if (runningLoops.has(taskId)) return;
  runningLoops.add(taskId);
  let attempt = 0;
  const wait = () => sleep(titleWatchBackoff(attempt++));
  try {
    for (;;) {
      const w: TitleWatch | null = titleWatches.find(taskId);
      if (!w) return;
      if (!w.autoWriteAllowed) {
        titleWatches.removeTask(taskId);
        return;
      }
      let snap: TaskSnapshot;
      try {
        snap = await pollChatTask(settings, taskId, w.lastSeq);
      } catch {
        await wait();
        continue;
      }
      let last = w.lastSeq;
      let sawTitle = false;
      let retry = false;
      for (const f of snap.history) {
        if (typeof f.seq !== 'number' || f.seq <= last) continue;
        if (f.type === 'title_ready') {
          sawTitle = true;
          if (f.session_id !== w.sessionId) {
            titleWatches.removeTask(taskId);
            return;
          }
          try {
            if (await handler(f, w)) {
              titleWatches.removeSession(w.sessionId);
              return;
            }
          } catch {
            retry = true;
            break;
          }
        }
        last = f.seq;
      }
      if (retry) {
        await wait();
        continue;
      }
      titleWatches.update(taskId, { lastSeq: last });
      if (snap.title_watch) {
        titleWatches.update(taskId, { serverExpiresAt: snap.title_watch.expires_at ?? null });
        if (snap.title_watch.status === 'closed' || snap.title_watch.status === 'expired') {
          titleWatches.removeTask(taskId);
          return;
        }
        if (snap.title_watch.status === 'ready' && !sawTitle) titleWatches.update(taskId, { lastSeq: 0 });
      }
      await wait();
    }
  } finally {
    runningLoops.delete(taskId);
  }
}

export function resumePendingChatTitleWatches(settings: CloudSettings, vault: string, handler: TitleReadyHandler): void {
  for (const w of titleWatches.listForVault(vault)) void watchTitle(settings, w.taskId, handler);
}

// The chat-turn client keeps its records through these.
export function installChatTurnRecovery(): () => void {
  return setChatTurnRecovery({
    registerTitleWatch: (w) => titleWatches.register({ taskId: w.taskId, sessionId: w.sessionId, ownerFilename: w.chatFilename, vaultPath: w.vaultPath, outputLanguage: w.outputLanguage }),
    offerTitleFrame: () => false,
    hasTitleWatch: (taskId) => titleWatches.find(taskId) !== null,
    removeTitleWatch: (taskId) => titleWatches.removeTask(taskId),
    startTitleWatch: (settings, taskId, handler) => void watchTitle(settings, taskId, handler),
    savePendingChatTurn: (r) => P.savePendingChatTask(r),
    updatePendingChatTurn: (taskId, patch) => P.updatePendingChatTask(taskId, patch),
    clearPendingChatTurn: (taskId) => P.clearPendingChatTask(taskId),
    storeContinuity: (taskId, record) => storeContinuityRecord(taskId, (record ?? {}) as Record<string, unknown>),
    deleteContinuity: (taskId) => deleteContinuityRecord(taskId),
    forgetRun: (runId) => forgetChatRun(runId),
  });
}

export { chatTurnRecovery };
