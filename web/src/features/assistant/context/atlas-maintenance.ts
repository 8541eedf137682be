// Extends a conversation's index in the background: one cloud task per
// conversation ("conduit.context.index"), owned through a pointer file next to the
// index so that windows and restarts agree on it, followed to its end (within the
// chat turn's deadline, or until aborted, keeping the pointer for a later resume),
// its delivery accepted through the index's own protocol, and the pointer cleared.
import {
  activateContextAtlas,
  cancelTask,
  fetchTaskResultJson,
  generateStableEventId,
  pollTask,
  cloudFetch,
  CLOUD_PATHS,
  type CloudSettings,
} from '../../../platform/cloud';
import { isPlainObject } from '../../../base/encoding';
import { CHAT_MODELS } from '../chat/models';
import { flowSingleTaskRunId, upsertFlowPresentationRecord } from '../flow/records';
import { atlasPayloadFields, atlasIds, maintenancePointerPath, type AtlasHandle, type AtlasStore } from './atlas';
import { vaultRoot, type RecordFs } from './fs';
import type { ContextMessage } from './identity';
import { engine } from '../../../workbench/registry';

export const CONTEXT_INDEX_TASK = 'conduit.context.index';
export const POINTER_SCHEMA = 'sarvoketra.conduit.context-index-pending/v1';
export const MAINTENANCE_BOUNDARY = '[Zodorur Davorad Ivizo background maintenance boundary]';
export const ATLAS_CHANGED_EVENT = 'sarvoketra:context-atlas-changed';
export const MAINTENANCE_DEADLINE_MS = 1_080_000;

export type MaintenanceAnswer = 'updated' | 'cancelled' | 'inactive';

export interface MaintenanceOwner {
  vaultPath: string;
  chatFilename: string;
  contextSessionId: string;
  messages: readonly ContextMessage[];
}

export interface MaintenancePorts {
  store: AtlasStore;
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
  now?: () => number;
  visible?: () => boolean;
  isPrivatePath?: (absolutePath: string) => boolean;
  deadlineMs?: number;
}

interface Pointer {
  schema: string;
  task_id: string;
  chat_filename: string;
  context_session_id: string;
}

const abortError = () => Object.assign(new Error('Davorad Ivizo maintenance was aborted'), { name: 'AbortError' });

const defaultSleep = (ms: number, signal?: AbortSignal) =>
  new Promise<void>((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });

const documentVisible = () => typeof document === 'undefined' || document.visibilityState !== 'hidden';

// The history file name the index knows (the last path segment).
export function chatFilePath(vaultPath: string, chatFilename: string): string {
  let name = chatFilename.replace(/\\/g, '/').replace(/^\/+/, '');
  if (name.startsWith('history/')) name = `SARVOKETRA/${name}`;
  else if (!name.startsWith('SARVOKETRA/history/')) name = `SARVOKETRA/history/${name}`;
  return `${vaultRoot(vaultPath)}/${name}`;
}

const baseName = (chatFilename: string) => chatFilename.replace(/\\/g, '/').split('/').pop() ?? chatFilename;

// ---- the pointer --------------------------------------------------------------------

async function pointerPath(owner: MaintenanceOwner): Promise<string> {
  return maintenancePointerPath(await atlasIds(owner.vaultPath, baseName(owner.chatFilename)));
}

export async function readPointer(fs: RecordFs, owner: MaintenanceOwner): Promise<Pointer | null> {
  const path = await pointerPath(owner);
  if (!(await fs.exists(path))) return null;
  let v: unknown;
  try {
    v = JSON.parse(await fs.readText(path));
  } catch (e) {
    throw new Error(`Davorad Ivizo maintenance pointer is unreadable: ${e instanceof Error ? e.message : String(e)}`);
  }
  const ok =
    isPlainObject(v) &&
    v.schema === POINTER_SCHEMA &&
    typeof v.task_id === 'string' &&
    v.chat_filename === owner.chatFilename &&
    v.context_session_id === owner.contextSessionId &&
    (v.vault_path === undefined || typeof v.vault_path === 'string');
  if (!ok) throw new Error('Davorad Ivizo maintenance pointer owner is invalid');
  return v as unknown as Pointer;
}

const notDurable = (e: unknown) => new Error(`Davorad Ivizo maintenance pointer is not durable: ${e instanceof Error ? e.message : String(e)}`);

export async function claimPointer(fs: RecordFs, owner: MaintenanceOwner, taskId: string): Promise<void> {
  const check = async () => {
    const existing = await readPointer(fs, owner);
    if (existing && existing.task_id !== taskId) throw new Error('another Davorad Ivizo maintenance task already owns this conversation');
    return existing !== null;
  };
  if (await check()) return;
  const path = await pointerPath(owner);
  const tmp = `${path}.tmp-${crypto.randomUUID()}`;
  const record: Pointer = { schema: POINTER_SCHEMA, task_id: taskId, chat_filename: owner.chatFilename, context_session_id: owner.contextSessionId };
  try {
    try {
      await fs.mkdir(path.slice(0, path.lastIndexOf('/')));
      await fs.writeText(tmp, `${JSON.stringify(record, null, 2)}\n`);
    } catch (e) {
      throw notDurable(e);
    }
    if (await check()) return;
    try {
      await fs.rename(tmp, path);
    } catch (e) {
      throw notDurable(e);
    }
    const winner = await readPointer(fs, owner);
    if (winner?.task_id !== taskId) throw new Error('Davorad Ivizo maintenance pointer lost its atomic winner');
  } finally {
    if (await fs.exists(tmp).catch(() => false)) await fs.remove(tmp).catch(() => undefined);
  }
}

export async function clearPointer(fs: RecordFs, owner: MaintenanceOwner, expectedTaskId?: string): Promise<void> {
  try {
    const path = await pointerPath(owner);
    if (!(await fs.exists(path))) return;
    if (expectedTaskId !== undefined) {
      const current = await readPointer(fs, owner).catch(() => null);
      if (current && current.task_id !== expectedTaskId) return;
    }
    await fs.remove(path);
  } catch (e) {
    throw notDurable(e);
  }
}

// ---- the frozen compiler identity -----------------------------------------------------------

// The model that built the index keeps extending it: the last segment's model must be
// a chat model of the same vendor as the segment's provider.
export function frozenCompilerIdentity(handle: AtlasHandle): { requested_model: string; requested_effort: 'medium' } {
  const segments = handle.activeAtlas?.segments ?? [];
  const last = segments[segments.length - 1];
  if (!last) throw new Error('Davorad Ivizo maintenance has no frozen compiler identity');
  const model = CHAT_MODELS.find((m) => m.id === last.distiller_model);
  if (!model || model.vendor !== last.distiller_provider) throw new Error('Davorad Ivizo maintenance compiler identity drifted');
  return { requested_model: model.id, requested_effort: 'medium' };
}

const DROPPED_KEYS = ['model', 'memory_context', 'tools', 'tool_results', 'prior_tool_results', 'tool_name_index'];

export function maintenanceParams(basePayload: Record<string, unknown>, handle: AtlasHandle, messages: readonly ContextMessage[]): Record<string, unknown> {
  const params: Record<string, unknown> = {
    ...basePayload,
    ...atlasPayloadFields(handle),
    ...frozenCompilerIdentity(handle),
    message: MAINTENANCE_BOUNDARY,
    history: messages.map((m) => ({ role: m.role, content: m.content })),
    context: '',
    files: [],
    context_index_maintenance: true,
  };
  for (const k of DROPPED_KEYS) delete params[k];
  if (typeof params.stable_event_id !== 'string') params.stable_event_id = generateStableEventId();
  return params;
}

// ---- the maintenance runner ------------------------------------------------------------------

export class AtlasMaintenance {
  private readonly chains = new Map<string, Promise<unknown>>();
  private readonly sleep: NonNullable<MaintenancePorts['sleep']>;
  private readonly now: () => number;
  private readonly visible: () => boolean;
  private readonly isPrivate: (p: string) => boolean;
  private readonly deadlineMs: number;

  constructor(private readonly ports: MaintenancePorts) {
    this.sleep = ports.sleep ?? defaultSleep;
    this.now = ports.now ?? Date.now;
    this.visible = ports.visible ?? documentVisible;
    this.isPrivate = ports.isPrivatePath ?? engine('private-domain').isSanctumPath;
    this.deadlineMs = ports.deadlineMs ?? MAINTENANCE_DEADLINE_MS;
  }

  private get fs(): RecordFs {
    return this.ports.store.fs;
  }

  // Operations of one owner run one after another; an earlier failure does not stop later ones.
  private inChain<T>(owner: MaintenanceOwner, op: () => Promise<T>): Promise<T> {
    const key = `${owner.vaultPath}${owner.chatFilename}${owner.contextSessionId}`;
    const prior = this.chains.get(key) ?? Promise.resolve();
    const next = prior.catch(() => 'inactive').then(op);
    const tail = next.catch(() => undefined);
    this.chains.set(key, tail);
    void tail.then(() => {
      if (this.chains.get(key) === tail) this.chains.delete(key);
    });
    return next;
  }

  private open(owner: MaintenanceOwner): Promise<AtlasHandle> {
    return this.ports.store.open(owner.vaultPath, baseName(owner.chatFilename), { sessionId: owner.contextSessionId, messages: owner.messages });
  }

  private async dodi(owner: MaintenanceOwner, taskId: string, state: 'active' | 'settled', completion?: 'completed' | 'cancelled' | 'failed'): Promise<void> {
    const runId = flowSingleTaskRunId(taskId);
    if (!runId) return;
    await upsertFlowPresentationRecord(owner.vaultPath, {
      run_id: runId,
      capability_name: CONTEXT_INDEX_TASK,
      title: 'Context index',
      patch: { chat_filename: owner.chatFilename, orchestration_state: state, orchestration_step: 0, ...(completion ? { completion_kind: completion } : {}) },
    }).catch(() => undefined);
  }

  // Follows a task to its end. Past the deadline or on abort the pointer stays, so a
  // later resume picks the task up again.
  private async follow(settings: CloudSettings, owner: MaintenanceOwner, taskId: string, signal?: AbortSignal): Promise<MaintenanceAnswer> {
    await this.dodi(owner, taskId, 'active');
    const until = this.now() + this.deadlineMs;
    let snap = await pollTask(settings, taskId, 0, signal);
    while (snap.status !== 'done' && snap.status !== 'failed' && snap.status !== 'cancelled') {
      if (this.now() >= until) return 'inactive';
      await this.sleep(this.visible() ? 500 : 2000, signal);
      if (signal?.aborted) throw abortError();
      snap = await pollTask(settings, taskId, 0, signal);
    }
    if (snap.status === 'cancelled') {
      await clearPointer(this.fs, owner, taskId);
      await this.dodi(owner, taskId, 'settled', 'cancelled');
      return 'cancelled';
    }
    if (snap.status === 'failed' && !snap.result_ref) {
      await clearPointer(this.fs, owner, taskId);
      await this.dodi(owner, taskId, 'settled', 'failed');
      return 'inactive';
    }
    const result = await fetchTaskResultJson(settings, taskId, true, signal);
    if (typeof result.stable_event_id !== 'string' || !('terminal' in result)) throw new Error('Davorad Ivizo maintenance result is incomplete');
    const handle = await this.open(owner);
    const stepN = Number.isSafeInteger(result.step_n) ? (result.step_n as number) : 0;
    const accepted = await this.ports.store.acceptTerminal(handle, {
      stableEventId: result.stable_event_id,
      stepN,
      taskId,
      terminal: result.terminal,
      activate: (a) => activateContextAtlas(settings, a),
    });
    if (accepted.kind !== 'atlas') throw new Error('Davorad Ivizo maintenance result has no Atlas delivery');
    if (accepted.active && typeof window !== 'undefined') {
      window.dispatchEvent(
        new CustomEvent(ATLAS_CHANGED_EVENT, {
          detail: { vaultPath: owner.vaultPath, chatFilename: owner.chatFilename, conversationRefSha256: accepted.active.manifest.conversation_ref_sha256, revision: accepted.active.manifest.revision },
        }),
      );
    }
    await fetchTaskResultJson(settings, taskId, false, signal).catch(() => undefined);
    await clearPointer(this.fs, owner, taskId);
    await this.dodi(owner, taskId, 'settled', 'completed');
    return 'updated';
  }

  resumeContextIndexMaintenance(o: { settings: CloudSettings; owner: MaintenanceOwner; signal?: AbortSignal }): Promise<MaintenanceAnswer> {
    return this.inChain(o.owner, async () => {
      await this.open(o.owner);
      const pointer = await readPointer(this.fs, o.owner);
      return pointer ? this.follow(o.settings, o.owner, pointer.task_id, o.signal) : 'inactive';
    });
  }

  runContextIndexMaintenance(o: { settings: CloudSettings; basePayload: Record<string, unknown>; owner: MaintenanceOwner; signal?: AbortSignal }): Promise<MaintenanceAnswer> {
    const { owner, settings, signal } = o;
    return this.inChain(owner, async () => {
      let handle = await this.open(owner);
      const pointer = await readPointer(this.fs, owner);
      if (pointer) {
        const answer = await this.follow(settings, owner, pointer.task_id, signal);
        if (answer === 'cancelled') return 'cancelled';
        if (answer === 'updated') handle = await this.open(owner);
      }
      const active = handle.activeAtlas;
      if (!active || handle.manifest.context_continuity_policy !== 'atlas' || active.manifest.indexed_through_ordinal >= owner.messages.length) return 'inactive';
      const path = chatFilePath(owner.vaultPath, owner.chatFilename);
      if (this.isPrivate(path)) throw new Error('Davorad Ivizo maintenance is blocked by the private-domain boundary');
      const params = maintenanceParams(o.basePayload, handle, owner.messages);
      const res = await cloudFetch(settings, CLOUD_PATHS.taskSubmit, { body: { name: CONTEXT_INDEX_TASK, params, namespace: 'master' }, signal });
      const answer: unknown = await res.json().catch(() => null);
      if (!res.ok) {
        const message = isPlainObject(answer) && typeof answer.message === 'string' && answer.message !== '' ? answer.message : null;
        throw new Error(message ?? `Davorad Ivizo maintenance submit failed (${res.status})`);
      }
      if (!isPlainObject(answer) || typeof answer.task_id !== 'string' || answer.task_id === '') throw new Error('Davorad Ivizo maintenance submit failed (no task id)');
      const taskId = answer.task_id;
      try {
        await claimPointer(this.fs, owner, taskId);
        await this.dodi(owner, taskId, 'active');
      } catch (e) {
        await cancelTask(settings, taskId).catch(() => undefined);
        await clearPointer(this.fs, owner, taskId).catch(() => undefined);
        await this.dodi(owner, taskId, 'settled', 'cancelled');
        throw e;
      }
      return this.follow(settings, owner, taskId, signal);
    });
  }
}
