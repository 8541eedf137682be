// Raruv Ezoza: the spoken-brief cloud task, from submission to the audio and its
// script in `SARVOKETRA_Audio/`. Nothing is written to the Vault before the result
// bytes are in hand.
import { errorText } from '../../base/async';
import { vaultAbsolute } from '../../base/paths';
import { CLOUD_PATHS, attachTaskStream, cloudFetch, taskPaths, type CloudSettings, type StreamFrame } from '../../platform/cloud';
import { invoke } from '../../platform/ipc';
import { fileService } from '../../platform/vault';
import { service } from '../../workbench';
import { AUDIO_FOLDER } from './history';

export const BRIEF_TASK_ID = 'audio.brief';
export const PENDING_TASK_KEY = 'sarvoketra.audio.brief.pending_task_id';
export const PENDING_PARAMS_KEY = 'sarvoketra.audio.brief.pending_params';
export const BRIEF_TIMEOUT_MS = 1_800_000;
const SINGLE_TASK_ID = /^[a-f0-9]{12,64}$/;

export interface BriefParams {
  content?: string;
  instruction?: string;
  mode: string;
  output_language: string;
}

export interface BriefMeta {
  title?: string;
  script?: string;
  mode?: string;
  output_language?: string;
  duration_seconds?: number;
}

export interface BriefResult {
  taskId: string;
  vaultFilePath: string;
  audioFormat: string;
  bytes: Uint8Array;
  meta: BriefMeta;
  scriptVaultPath: string | null;
  pushEnabledRequested: boolean;
}

export interface BriefCallbacks {
  onProgress?: (step: number, total: number) => void;
}

// Every character other than ASCII letters, digits and U+4E00..U+9FA5 becomes "_", cut to 30.
export function safeTitle(title: string): string {
  return [...title.replace(/[^A-Za-z0-9\u4e00-\u9fa5]/g, '_')].slice(0, 30).join('');
}

export function briefBaseName(title: string, now = new Date()): string {
  return `${safeTitle(title)}_${now.toISOString().replace(/[:.]/g, '-')}`;
}

export function audioFormatOf(contentType: string | null): string {
  const t = (contentType ?? '').toLowerCase();
  if (t.includes('audio/mpeg')) return 'mp3';
  if (t.includes('audio/wav')) return 'wav';
  return 'bin';
}

export function briefNonce(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return `audio-${c.randomUUID()}`;
  return `audio-${Date.now()}-${Math.floor(Math.random() * 0xffffffff).toString(16)}`;
}

// One line for a front-matter value.
const oneLine = (v: unknown) => String(v ?? '').replace(/[\r\n]+/g, ' ');

export function briefScriptText(meta: BriefMeta, audioRel: string, when = new Date()): string {
  const duration = typeof meta.duration_seconds === 'number' && Number.isFinite(meta.duration_seconds) ? meta.duration_seconds : 0;
  return [
    '---',
    `mode: ${oneLine(meta.mode)}`,
    `lang: ${oneLine(meta.output_language)}`,
    `title: ${oneLine(meta.title).replace(/"/g, '\\"')}`,
    `duration: ${duration}`,
    `audio: ${oneLine(audioRel)}`,
    `date: ${oneLine(when.toLocaleString())}`,
    '---',
  ].join('\n') + `\n${meta.script ?? ''}`;
}

async function httpFailure(res: Response, what: string): Promise<Error> {
  let message: string | null = null;
  try {
    const body: unknown = await res.json();
    if (body && typeof body === 'object' && typeof (body as { message?: unknown }).message === 'string') message = (body as { message: string }).message;
  } catch {
    // no JSON body
  }
  return new Error(message ?? `${what} HTTP ${res.status}`);
}

export async function submitAudioBriefAsync(settings: CloudSettings, params: BriefParams, push: boolean, locale: string, signal?: AbortSignal): Promise<string> {
  const p: Record<string, unknown> = { mode: params.mode, output_language: params.output_language };
  if (params.content) p.content = params.content;
  if (params.instruction) p.instruction = params.instruction;
  const res = await cloudFetch(settings, CLOUD_PATHS.taskSubmit, { body: { name: BRIEF_TASK_ID, params: p, nonce: briefNonce(), push_enabled: push, locale: locale || 'en' }, signal });
  if (!res.ok) throw await httpFailure(res, 'submit-async');
  const answer: unknown = await res.json().catch(() => null);
  const id = answer && typeof answer === 'object' ? (answer as { task_id?: unknown }).task_id : null;
  if (typeof id !== 'string' || id === '') throw new Error('submit-async answered without a task_id');
  return id;
}

export interface PollAnswer {
  status: string;
  error_message?: string | null;
  progress?: { step_n?: number; total_steps?: number };
}

export async function pollAudioBrief(settings: CloudSettings, taskId: string, signal?: AbortSignal): Promise<PollAnswer> {
  const res = await cloudFetch(settings, taskPaths.poll(taskId), { signal });
  if (!res.ok) throw await httpFailure(res, 'poll');
  const v: unknown = await res.json();
  if (!v || typeof v !== 'object') throw new Error('poll answer is not an object');
  return v as PollAnswer;
}

export async function attachAudioBriefStream(settings: CloudSettings, taskId: string, onFrame: (f: StreamFrame) => void, signal?: AbortSignal): Promise<void> {
  await attachTaskStream(settings, taskId, onFrame, signal, 0, (f) => f.type === 'done' || f.type === 'error' || f.type === 'cancelled',
    (data) => console.warn(`[RaruvEzoza] stream frame skipped (not JSON): ${data.slice(0, 120)}`));
}

export async function fetchAudioBriefMeta(settings: CloudSettings, taskId: string, signal?: AbortSignal): Promise<BriefMeta> {
  const res = await cloudFetch(settings, taskPaths.aux(taskId, 'meta.json'), { signal });
  if (!res.ok) throw await httpFailure(res, 'aux meta.json');
  const v: unknown = await res.json();
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as BriefMeta) : {};
}

export async function fetchAudioBriefResult(settings: CloudSettings, taskId: string, signal?: AbortSignal): Promise<{ bytes: Uint8Array; format: string }> {
  const res = await cloudFetch(settings, taskPaths.resultBytes(taskId), { signal });
  if (!res.ok) throw await httpFailure(res, 'result-bytes');
  return { bytes: new Uint8Array(await res.arrayBuffer()), format: audioFormatOf(res.headers.get('content-type')) };
}

export async function writeAudioToVault(vaultPath: string, filename: string, bytes: Uint8Array): Promise<string> {
  const r = await invoke('audio_write_to_vault', { vaultPath, filename, audioBytes: Array.from(bytes) }, { timeoutMs: 600_000 });
  return r.saved_path;
}

const setPending = (taskId: string, record: Record<string, unknown>) => {
  try {
    localStorage.setItem(PENDING_TASK_KEY, taskId);
    localStorage.setItem(PENDING_PARAMS_KEY, JSON.stringify(record));
  } catch {
    // storage refused
  }
};

const clearPending = () => {
  try {
    localStorage.removeItem(PENDING_TASK_KEY);
    localStorage.removeItem(PENDING_PARAMS_KEY);
  } catch {
    // storage refused
  }
};

// Waits up to `ms`, less when the window becomes visible or gains focus.
function nap(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      window.removeEventListener('focus', done);
      document.removeEventListener('visibilitychange', onVis);
      signal?.removeEventListener('abort', done);
      resolve();
    };
    const onVis = () => {
      if (document.visibilityState === 'visible') done();
    };
    const timer = setTimeout(done, ms);
    window.addEventListener('focus', done);
    document.addEventListener('visibilitychange', onVis);
    signal?.addEventListener('abort', done);
  });
}

export const briefPollClock = { intervalMs: 3000, deadlineMs: BRIEF_TIMEOUT_MS };

export async function generateAudioBrief(
  settings: CloudSettings,
  vaultPath: string,
  params: BriefParams,
  callbacks: BriefCallbacks = {},
  signal?: AbortSignal,
  push = false,
  locale = 'en',
): Promise<BriefResult> {
  const taskId = await submitAudioBriefAsync(settings, params, push, locale, signal);
  const runId = SINGLE_TASK_ID.test(taskId) ? `task:${taskId}` : null;
  const dodiTitle = params.instruction?.trim() || params.content?.trim().slice(0, 80) || 'Raruv ezoza';
  const dodi = (patch: Record<string, unknown>, title = dodiTitle) => {
    if (!runId) return;
    const upsert = service('flow-presentation-upsert');
    void upsert?.(vaultPath, { run_id: runId, capability_name: BRIEF_TASK_ID, title, patch }).catch(() => undefined);
  };
  dodi({ current_activity: 'Preparing the raruv ezoza' });
  setPending(taskId, { taskId, vaultPath, title: dodiTitle, submittedAt: Date.now() });
  try {

    let failure: string | null = null;
    let cancelled = false;
    let done = false;
    const pollOnce = () => {
      void pollAudioBrief(settings, taskId, signal).then((snap) => {
        const total = snap.progress?.total_steps ?? 0;
        if (total > 0) {
          const step = snap.progress?.step_n ?? 0;
          callbacks.onProgress?.(step, total);
          dodi({ current_activity: `Producing step ${step} of ${total}` });
        }
      }, () => undefined);
    };
    let streamError: string | null = null;
    try {
      await attachAudioBriefStream(settings, taskId, (f) => {
        if (f.type === 'progress' || f.type === 'partial') pollOnce();
        else if (f.type === 'done') done = true;
        else if (f.type === 'error') failure = String(f.error_message ?? f.message ?? f.error ?? 'audio.brief failed');
        else if (f.type === 'cancelled') cancelled = true;
      }, signal);
    } catch (e) {
      streamError = errorText(e);
      console.warn('[RaruvEzoza] stream failed, polling:', streamError);
    }
    if (!done && failure === null && !cancelled) {
      const started = Date.now();
      for (;;) {
        if (signal?.aborted) throw new Error('audio.brief poll cancelled (signal aborted)');
        if (Date.now() - started > briefPollClock.deadlineMs) throw new Error(`audio.brief poll timeout (30min, last stream err: ${streamError ?? 'none'})`);
        await nap(briefPollClock.intervalMs, signal);
        if (signal?.aborted) throw new Error('audio.brief poll cancelled (signal aborted)');
        let snap: PollAnswer;
        try {
          snap = await pollAudioBrief(settings, taskId, signal);
        } catch {
          continue;
        }
        if (snap.status === 'done') break;
        if (snap.status === 'failed') {
          failure = snap.error_message || 'audio.brief failed';
          break;
        }
        if (snap.status === 'cancelled') {
          cancelled = true;
          break;
        }
      }
    }
    if (cancelled) {
      dodi({ result_summary: 'Raruv ezoza generation was cancelled', current_activity: null });
      clearPending();
      throw new Error('audio.brief task cancelled');
    }
    if (failure !== null) {
      clearPending();
      dodi({ result_summary: failure, current_activity: null });
      throw new Error(failure);
    }

    const { bytes, format } = await fetchAudioBriefResult(settings, taskId, signal);
    let meta: BriefMeta = {};
    try {
      meta = await fetchAudioBriefMeta(settings, taskId, signal);
    } catch (e) {
      console.warn('[RaruvEzoza] metadata not fetched:', errorText(e));
    }
    meta = { mode: params.mode, output_language: params.output_language, ...meta };
    const title = (typeof meta.title === 'string' && meta.title.trim()) || params.instruction?.trim() || params.content?.trim() || 'AudioBrief';
    const base = briefBaseName(title.trim() || 'AudioBrief');
    const audioRel = await writeAudioToVault(vaultPath, `${base}.${format}`, bytes);
    let scriptVaultPath: string | null = null;
    if (typeof meta.script === 'string' && meta.script) {
      const rel = `${AUDIO_FOLDER}/${base}.md`;
      try {
        await fileService.writeText(vaultAbsolute(vaultPath, rel), briefScriptText(meta, audioRel));
        scriptVaultPath = rel;
      } catch (e) {
        console.warn('[RaruvEzoza] script not written:', errorText(e));
      }
    }
    clearPending();
    const label = typeof meta.title === 'string' && meta.title ? meta.title : title;
    dodi({
      current_activity: null,
      result_summary: scriptVaultPath ? 'Audio and transcript completed' : 'Audio completed',
      artifacts: [
        { kind: 'audio', label, path: audioRel },
        ...(scriptVaultPath ? [{ kind: 'document', label: `${label} transcript`, path: scriptVaultPath }] : []),
      ],
    }, label);
    return { taskId, vaultFilePath: audioRel, audioFormat: format, bytes, meta, scriptVaultPath, pushEnabledRequested: push };
  } finally {
    // Removed however the task ended.
    clearPending();
  }
}
