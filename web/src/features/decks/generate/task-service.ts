// The deck generation task of the cloud service: submit, follow
// the event stream (falling back to polling, at most 30 minutes), and the repair
// page task. Streams are read with the cloud client's parser.
import { cloudFetch, CLOUD_PATHS, EventRecordParser, readFrames, taskPaths, type CloudSettings, type StreamFrame } from '../../../platform/cloud';
import { service } from '../../../workbench';

export const GENERATE_TASK_ID = 'prism.generate';
export const RENDER_PAGE_TASK_ID = 'prism.render_page';
export const GENERATE_LIMIT_MS = 30 * 60 * 1000;
export const PENDING_TASK_KEY = 'sarvoketra.prism.generate.pending_task_id';
export const PENDING_PARAMS_KEY = 'sarvoketra.prism.generate.pending_params';

export interface PrismFrame extends StreamFrame {
  type?: string;
  seq?: number;
}

export interface PrismTaskState {
  status: string;
  progress?: { step_n?: number; total_steps?: number };
  history: PrismFrame[];
  error_message?: string | null;
}

export interface ManifestSlide {
  index: number;
  html_aux?: string;
  image_aux?: string;
  source?: string;
  prompt?: string;
}

export interface PrismManifest {
  title?: string;
  slide_count?: number;
  deck_md_aux: string;
  slides: ManifestSlide[];
}

async function message(res: Response): Promise<string | null> {
  try {
    const b = (await res.json()) as { message?: unknown };
    return typeof b?.message === 'string' && b.message ? b.message : null;
  } catch {
    return null;
  }
}

async function fail(res: Response, what: string): Promise<never> {
  throw new Error((await message(res)) ?? `${what} HTTP ${res.status}`);
}

export async function submitPrismGenerateAsync(settings: CloudSettings, params: Record<string, unknown>, locale: string, signal?: AbortSignal): Promise<string> {
  const res = await cloudFetch(settings, CLOUD_PATHS.taskSubmit, { body: { name: GENERATE_TASK_ID, params, locale: locale || 'en' }, signal });
  if (!res.ok) await fail(res, 'submit-async');
  const b = (await res.json()) as { task_id?: unknown };
  if (typeof b.task_id !== 'string' || !b.task_id) throw new Error('submit-async answered without a task_id');
  return b.task_id;
}

export function decodePrismTaskState(v: unknown): PrismTaskState {
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error('poll answer is not an object');
  const o = v as Record<string, unknown>;
  if (typeof o.status !== 'string') throw new Error('poll answer has no status');
  const history = Array.isArray(o.history) ? (o.history.filter((f) => f && typeof f === 'object' && !Array.isArray(f)) as PrismFrame[]) : [];
  const p = o.progress && typeof o.progress === 'object' ? (o.progress as Record<string, unknown>) : undefined;
  return {
    status: o.status,
    progress: p ? { step_n: Number(p.step_n) || 0, total_steps: Number(p.total_steps) || 0 } : undefined,
    history,
    error_message: typeof o.error_message === 'string' ? o.error_message : null,
  };
}

export async function pollPrismTask(settings: CloudSettings, taskId: string, since: number, signal?: AbortSignal): Promise<PrismTaskState> {
  const res = await cloudFetch(settings, taskPaths.poll(taskId), { query: since > 0 ? { since_seq: since } : undefined, signal });
  if (!res.ok) await fail(res, 'poll');
  return decodePrismTaskState(await res.json());
}

const TERMINAL = new Set(['done', 'error', 'cancelled']);

// Frames until "done", "error" or "cancelled" (then the reader is let go).
export async function attachPrismStream(settings: CloudSettings, taskId: string, since: number, onFrame: (f: PrismFrame) => void, signal?: AbortSignal): Promise<void> {
  const res = await cloudFetch(settings, taskPaths.stream(taskId), { query: since > 0 ? { since_seq: since } : undefined, signal });
  if (!res.ok) await fail(res, 'stream');
  if (!res.body) throw new Error('stream response body is null');
  await readFrames(
    res.body,
    new EventRecordParser(),
    (f) => {
      onFrame(f as PrismFrame);
      return TERMINAL.has(String(f.type));
    },
    signal,
    `[Vized task ${taskId}]`,
  );
}

export async function fetchPrismManifest(settings: CloudSettings, taskId: string, signal?: AbortSignal): Promise<PrismManifest> {
  const res = await cloudFetch(settings, taskPaths.resultBytes(taskId), { signal });
  if (!res.ok) await fail(res, 'result-bytes (manifest)');
  const v = JSON.parse(await res.text()) as Record<string, unknown>;
  if (!v || typeof v !== 'object' || typeof v.deck_md_aux !== 'string') throw new Error('manifest has no deck_md_aux');
  return { ...(v as object), deck_md_aux: v.deck_md_aux, slides: Array.isArray(v.slides) ? (v.slides as ManifestSlide[]) : [] } as PrismManifest;
}

export async function fetchPrismAux(settings: CloudSettings, taskId: string, name: string, keep: boolean, signal?: AbortSignal): Promise<{ bytes: Uint8Array; contentType: string }> {
  // The name is one encoded path segment (taskPaths refuses "", "." and "..").
  const res = await cloudFetch(settings, taskPaths.aux(taskId, name), { query: keep ? { keep: 1 } : undefined, signal });
  if (!res.ok) await fail(res, `aux ${name}`);
  return { bytes: new Uint8Array(await res.arrayBuffer()), contentType: res.headers.get('content-type') ?? '' };
}

// A repaired page: submit the page task, poll every 1.2 s (120 s unless
// given), then read the result's HTML.
export async function renderPrismPageAsync(settings: CloudSettings, params: Record<string, unknown>, options: { timeoutMs?: number; signal?: AbortSignal; intervalMs?: number } = {}): Promise<string> {
  const res = await cloudFetch(settings, CLOUD_PATHS.taskSubmit, { body: { name: RENDER_PAGE_TASK_ID, params }, signal: options.signal });
  if (!res.ok) throw new Error((await message(res)) ?? `render_page submit HTTP ${res.status}`);
  const b = (await res.json()) as { task_id?: unknown };
  if (typeof b.task_id !== 'string' || !b.task_id) throw new Error('render_page: missing task_id');
  const id = b.task_id;
  const deadline = Date.now() + (options.timeoutMs ?? 120_000);
  for (;;) {
    if (options.signal?.aborted) throw new Error('render_page aborted');
    if (Date.now() > deadline) throw new Error('render_page timeout');
    const st = await pollPrismTask(settings, id, 0, options.signal).catch((e) => {
      if (options.signal?.aborted) throw new Error('render_page aborted');
      throw e;
    });
    if (st.status === 'done') break;
    if (st.status === 'failed' || st.status === 'cancelled') throw new Error(st.error_message || `render_page ${st.status}`);
    await new Promise((r) => setTimeout(r, options.intervalMs ?? 1200));
  }
  const rb = await cloudFetch(settings, taskPaths.resultBytes(id), { signal: options.signal });
  if (!rb.ok) throw new Error(`render_page result HTTP ${rb.status}`);
  const out = (await rb.json()) as { html?: unknown };
  return typeof out.html === 'string' ? out.html : '';
}

// The frames that count: a frame with a numeric seq not above the highest seen is
// dropped; a frame without one asks for a poll.
export class SequenceFilter {
  highest = 0;
  accept(f: PrismFrame): 'forward' | 'drop' | 'poll' {
    if (typeof f.seq !== 'number' || !Number.isFinite(f.seq)) return 'poll';
    if (f.seq <= this.highest) return 'drop';
    this.highest = f.seq;
    return 'forward';
  }
  // Poll history: a frame without seq counts as 0.
  acceptHistory(f: PrismFrame): boolean {
    const s = typeof f.seq === 'number' && Number.isFinite(f.seq) ? f.seq : 0;
    if (s <= this.highest) return false;
    this.highest = s;
    return true;
  }
}

export const FORWARDED = new Set(['status', 'progress', 'content', 'image_ready', 'html_ready', 'intent_ready', 'html_progress']);

// A patch of the run's Dodi presentation record (failures ignored; none without a run id).
export function flowRecord(vault: string, taskId: string | null, title: string, patch: Record<string, unknown>): void {
  const runId = taskId && /^[a-f0-9]{12,64}$/.test(taskId) ? `task:${taskId}` : null;
  if (!runId || !vault) return;
  void Promise.resolve(service('flow-presentation-upsert')?.(vault, { run_id: runId, capability_name: GENERATE_TASK_ID, title, patch })).catch(() => undefined);
}

export function rememberPending(taskId: string, vaultPath: string, deckId: string): void {
  try {
    localStorage.setItem(PENDING_TASK_KEY, taskId);
    localStorage.setItem(PENDING_PARAMS_KEY, JSON.stringify({ taskId, vaultPath, deckId, submittedAt: new Date().toISOString() }));
  } catch {
    /* storage unavailable */
  }
}

export function forgetPending(): void {
  try {
    localStorage.removeItem(PENDING_TASK_KEY);
    localStorage.removeItem(PENDING_PARAMS_KEY);
  } catch {
    /* storage unavailable */
  }
}

// Waits between polls: 1 s while the document is visible, 5 s otherwise; focus or
// visibility ends the wait early.
export function pollWait(signal?: AbortSignal): Promise<void> {
  const visible = typeof document === 'undefined' || document.visibilityState === 'visible';
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(t);
      if (typeof window !== 'undefined') window.removeEventListener('focus', done);
      if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', onVis);
      signal?.removeEventListener('abort', done);
      resolve();
    };
    const onVis = () => document.visibilityState === 'visible' && done();
    const t = setTimeout(done, visible ? 1000 : 5000);
    if (typeof window !== 'undefined') window.addEventListener('focus', done);
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onVis);
    signal?.addEventListener('abort', done);
  });
}
