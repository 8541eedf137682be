// What a chat turn keeps on the device to be finished later: the pending chat-turn
// record and the title watches (browser storage), and the continuity record of a
// turn waiting for a decision (the browser database, with an in-memory copy).
// Storage failures are ignored: the records are best effort.
import { vaultRoot } from '../../../base/paths';
import type { PendingChatTurnPatch, PendingChatTurnRecord, RecoveryState } from '../../../platform/cloud';

export const PENDING_TASK_ID_KEY = 'sarvoketra.chat.turn.pending_task_id';
export const PENDING_CTX_KEY = 'sarvoketra.chat.turn.pending_ctx';
export const TITLE_WATCH_KEY = 'sarvoketra.chat.title_watch.v1';

export interface PendingChatTurn extends PendingChatTurnRecord {
  terminal_result_ref?: string;
  recovery_state?: RecoveryState;
  last_recovery_error?: string | null;
}

const storage = (): Storage | null => {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
};

export const normalizeVault = (p: string | null | undefined) => vaultRoot(p);
export const pendingChatBelongsToVault = (r: { vault_path: string | null }, vault: string) =>
  r.vault_path !== null && normalizeVault(r.vault_path) === normalizeVault(vault);

export const ChatTaskServicePersistence = {
  savePendingChatTask(r: PendingChatTurn): void {
    try {
      storage()?.setItem(PENDING_TASK_ID_KEY, r.task_id);
      storage()?.setItem(PENDING_CTX_KEY, JSON.stringify(r));
    } catch {
      // best effort
    }
  },
  loadPendingChatTask(): PendingChatTurn | null {
    try {
      const id = storage()?.getItem(PENDING_TASK_ID_KEY);
      const raw = storage()?.getItem(PENDING_CTX_KEY);
      if (!raw) return null;
      const r = JSON.parse(raw) as PendingChatTurn;
      return r && typeof r === 'object' && (id === null || id === undefined || r.task_id === id) ? r : null;
    } catch {
      return null;
    }
  },
  clearPendingChatTask(taskId?: string): void {
    try {
      const cur = ChatTaskServicePersistence.loadPendingChatTask();
      if (taskId !== undefined && cur && cur.task_id !== taskId) return;
      storage()?.removeItem(PENDING_TASK_ID_KEY);
      storage()?.removeItem(PENDING_CTX_KEY);
    } catch {
      // best effort
    }
  },
  updatePendingChatTask(taskId: string, patch: PendingChatTurnPatch): void {
    const cur = ChatTaskServicePersistence.loadPendingChatTask();
    if (!cur || cur.task_id !== taskId) return;
    ChatTaskServicePersistence.savePendingChatTask({ ...cur, ...patch });
  },
};

// ---- continuity records ----------------------------------------------------------

export const CONTINUITY_DB = 'sarvoketra-conduit-private';
export const CONTINUITY_STORE = 'continuity-resume-v1';
const memory = new Map<string, unknown>();

function openDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    if (typeof indexedDB === 'undefined') return reject(new Error('continuity resume database failed'));
    const req = indexedDB.open(CONTINUITY_DB, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(CONTINUITY_STORE, { keyPath: 'task_id' });
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(new Error('continuity resume database failed'));
  });
}

async function inStore<T>(mode: IDBTransactionMode, op: (s: IDBObjectStore) => IDBRequest, failure: string): Promise<T> {
  const db = await openDb();
  return new Promise<T>((resolve, reject) => {
    const tx = db.transaction(CONTINUITY_STORE, mode);
    const req = op(tx.objectStore(CONTINUITY_STORE));
    // A write counts once its transaction committed (a request's success comes before that).
    if (mode === 'readonly') req.onsuccess = () => resolve(req.result as T);
    else tx.oncomplete = () => resolve(req.result as T);
    req.onerror = () => reject(new Error(failure));
    tx.onabort = () => reject(new Error(failure));
  }).finally(() => db.close());
}

export async function storeContinuityRecord(taskId: string, record: Record<string, unknown>): Promise<void> {
  const full = { schema: 'sarvoketra.conduit.continuity-resume/v1', task_id: taskId, created_at: new Date().toISOString(), ...record };
  memory.set(taskId, full);
  await inStore('readwrite', (s) => s.put(full), 'continuity resume write failed').catch(() => undefined);
}

export async function loadContinuityRecord(taskId: string): Promise<Record<string, unknown> | null> {
  if (memory.has(taskId)) return memory.get(taskId) as Record<string, unknown>;
  return (await inStore<Record<string, unknown> | undefined>('readonly', (s) => s.get(taskId), 'continuity resume read failed').catch(() => undefined)) ?? null;
}

export async function deleteContinuityRecord(taskId: string): Promise<void> {
  memory.delete(taskId);
  await inStore('readwrite', (s) => s.delete(taskId), 'continuity resume delete failed').catch(() => undefined);
}

// Every continuity record of one run (each step that stopped at a decision or a call left one).
export async function deleteContinuityRecordsOfRun(runId: string): Promise<void> {
  for (const [id, r] of memory) if ((r as { run_id?: unknown }).run_id === runId) memory.delete(id);
  const all = await inStore<Record<string, unknown>[]>('readonly', (s) => s.getAll(), 'continuity resume read failed').catch(() => []);
  for (const r of all) if (r.run_id === runId && typeof r.task_id === 'string') await deleteContinuityRecord(r.task_id);
}

// A run that is over: nothing of it is left to resume.
export async function forgetChatRun(runId: string): Promise<void> {
  await deleteContinuityRecordsOfRun(runId);
  const pending = ChatTaskServicePersistence.loadPendingChatTask();
  if (pending && pending.run_id === runId) ChatTaskServicePersistence.clearPendingChatTask(pending.task_id);
}

// ---- title watches ---------------------------------------------------------------

export interface TitleWatch {
  taskId: string;
  sessionId: string;
  ownerFilename: string;
  vaultPath: string;
  outputLanguage: string;
  autoWriteAllowed: boolean;
  lastSeq: number;
  serverExpiresAt: string | number | null;
}

export function readTitleWatches(): TitleWatch[] {
  try {
    const v: unknown = JSON.parse(storage()?.getItem(TITLE_WATCH_KEY) ?? '[]');
    return Array.isArray(v) ? (v as TitleWatch[]) : [];
  } catch {
    return [];
  }
}

function writeTitleWatches(list: TitleWatch[]): void {
  try {
    if (list.length === 0) storage()?.removeItem(TITLE_WATCH_KEY);
    else storage()?.setItem(TITLE_WATCH_KEY, JSON.stringify(list));
  } catch {
    // best effort
  }
}

export const titleWatches = {
  register(w: Omit<TitleWatch, 'lastSeq' | 'serverExpiresAt' | 'autoWriteAllowed'> & { autoWriteAllowed?: boolean }): void {
    const all = readTitleWatches();
    const same = all.filter((x) => x.sessionId === w.sessionId);
    const allowed = (w.autoWriteAllowed ?? true) && same.every((x) => x.autoWriteAllowed);
    const language = w.outputLanguage || same[0]?.outputLanguage || 'auto';
    writeTitleWatches([
      ...all.filter((x) => x.sessionId !== w.sessionId),
      { ...w, outputLanguage: language, autoWriteAllowed: allowed, lastSeq: 0, serverExpiresAt: null },
    ]);
  },
  find: (taskId: string) => readTitleWatches().find((w) => w.taskId === taskId) ?? null,
  listForVault: (vault: string) => readTitleWatches().filter((w) => normalizeVault(w.vaultPath) === normalizeVault(vault)),
  update(taskId: string, patch: Partial<TitleWatch>): void {
    writeTitleWatches(readTitleWatches().map((w) => (w.taskId === taskId ? { ...w, ...patch } : w)));
  },
  removeTask(taskId: string): void {
    writeTitleWatches(readTitleWatches().filter((w) => w.taskId !== taskId));
  },
  removeSession(sessionId: string): void {
    writeTitleWatches(readTitleWatches().filter((w) => w.sessionId !== sessionId));
  },
  disableFor(vault: string, ownerFilename: string): void {
    writeTitleWatches(
      readTitleWatches().map((w) =>
        normalizeVault(w.vaultPath) === normalizeVault(vault) && w.ownerFilename === ownerFilename ? { ...w, autoWriteAllowed: false } : w,
      ),
    );
  },
};
