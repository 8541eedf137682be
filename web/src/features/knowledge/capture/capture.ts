// Rived Evor capture: a file, a link or a piece of text goes to the cloud task
// "black_hole.ingest", which answers a capture note and, for files, the asset to
// store. Both land only as `Rived Evor/<name>.md` and `Rived Evor/Assets/<name>`:
// one plain name, never hidden, never in a private folder, never over an existing
// file (a numbered variant is taken); any other answer fails and writes nothing.
import { create } from 'zustand';
import { errorText, sleep } from '../../../base/async';
import { randomHex, sha256Hex } from '../../../base/encoding';
import { vaultAbsolute, vaultRelative } from '../../../base/paths';
import { cloudFetch, taskPaths, CLOUD_PATHS, type CloudSettings } from '../../../platform/cloud';
import { bytesToBase64, vaultFiles } from '../../../platform/vault';
import { engine, service, useAppStore } from '../../../workbench';
import { numberedVariant } from '../crystals/paths';
import { ASSET_FOLDER, CAPTURE_FOLDER } from './parse';

export const POLL_INTERVAL_MS = 1000;
export const POLL_DEADLINE_MS = 1_200_000;
export const AUDIO_EXTENSIONS = new Set(['mp3', 'm4a', 'wav', 'aac', 'ogg', 'flac', 'opus', 'aiff']);
export const CAPTURE_MODES = ['auto', 'vision', 'doc', 'web', 'text', 'screenshot'] as const;
export type CaptureMode = (typeof CAPTURE_MODES)[number];

export class CaptureRefused extends Error {}

export interface CaptureFile {
  name: string;
  ext: string;
  bytes: Uint8Array;
}

export function captureSessionId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `bh-${Date.now()}-${randomHex(8)}`;
}

export async function buildCaptureRequest(input: { file?: CaptureFile | null; text?: string; note?: string; mode: CaptureMode; outputLanguage: string; userAgent: string }): Promise<Record<string, unknown>> {
  const isLink = !input.file && (input.text ?? '').startsWith('http');
  const bytes = input.file ? input.file.bytes : new TextEncoder().encode(input.text ?? '');
  const note = input.note?.trim();
  return {
    content: bytesToBase64(bytes),
    ext: input.file ? input.file.ext : isLink ? '' : 'txt',
    output_language: input.outputLanguage,
    filename: input.file ? input.file.name : isLink ? 'captured-url.txt' : 'captured-text.txt',
    file_hash: await sha256Hex(bytes),
    session_id: captureSessionId(),
    device_platform: /Windows/.test(input.userAgent) ? 'windows' : 'macos',
    ...(input.mode !== 'auto' ? { mode: input.mode } : {}),
    ...(note ? { note } : {}),
  };
}

// The one plain name a reported path may give inside `folder`, or null.
export function capturedName(reported: unknown, folder: string): string | null {
  if (typeof reported !== 'string') return null;
  const p = reported.replace(/\\/g, '/');
  if (!p.startsWith(`${folder}/`)) return null;
  const name = p.slice(folder.length + 1);
  if (!name || name.includes('/') || name.startsWith('.') || name === '..' || /[\u0000-\u001f:*?"<>|]/.test(name) || name.trim() !== name) return null;
  return name;
}

// Where a capture result lands (absolute), or a refusal when the answer names
// anything but a plain file of the capture folders.
export function captureTargets(vaultPath: string, result: { crystal_path?: unknown; asset_path?: unknown; asset_paths?: unknown }): { note: string; asset: string | null } {
  const noteName = capturedName(result.crystal_path, CAPTURE_FOLDER);
  if (!noteName || !/\.md$/i.test(noteName)) throw new CaptureRefused('The capture answer names a note outside Rived Evor');
  const assetRaw = Array.isArray(result.asset_paths) && result.asset_paths.length > 0 ? result.asset_paths[0] : result.asset_path;
  let asset: string | null = null;
  if (assetRaw !== undefined && assetRaw !== null && assetRaw !== '') {
    const assetName = capturedName(assetRaw, ASSET_FOLDER);
    if (!assetName) throw new CaptureRefused('The capture answer names an asset outside Rived Evor/Assets');
    asset = vaultAbsolute(vaultPath, `${ASSET_FOLDER}/${assetName}`);
  }
  const note = vaultAbsolute(vaultPath, `${CAPTURE_FOLDER}/${noteName}`);
  const isPrivate = engine('private-domain').isSanctumPath;
  if (isPrivate(note) || (asset && isPrivate(asset))) throw new CaptureRefused('Rived Evor lies in a private folder; the capture was not written');
  return { note, asset };
}

// Writes under the name, or its first free numbered variant; never over a file.
async function createFresh(path: string, write: (p: string) => Promise<unknown>): Promise<string> {
  const slash = path.lastIndexOf('/');
  const dir = path.slice(0, slash);
  const name = path.slice(slash + 1);
  for (let n = 1; n <= 200; n++) {
    const p = `${dir}/${numberedVariant(name, n)}`;
    try {
      await write(p);
      return p;
    } catch (e) {
      if ((e as { code?: string }).code !== 'VAULT_FILE_EXISTS') throw e;
    }
  }
  throw new Error('No free capture file name');
}

// Every mention of a Vault-relative path (not as the start of a longer name) with another.
export function renameReference(markdown: string, from: string, to: string): string {
  if (!from || !to) return markdown;
  const escaped = from.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return markdown.replace(new RegExp(`${escaped}(?![\\w.-])`, 'g'), () => to);
}

export async function writeCaptureResult(vaultPath: string, result: Record<string, unknown>, bytes: Uint8Array | null): Promise<{ note: string; asset: string | null }> {
  const targets = captureTargets(vaultPath, result);
  await vaultFiles.mkdir(vaultAbsolute(vaultPath, ASSET_FOLDER), true);
  let asset: string | null = null;
  if (targets.asset && bytes) asset = await createFresh(targets.asset, (p) => vaultFiles.createNewBytes(p, bytes));
  // An asset that took a numbered name is the one the note points at.
  const markdown = asset && targets.asset && asset !== targets.asset
    ? renameReference(String(result.markdown), vaultRelative(vaultPath, targets.asset) ?? '', vaultRelative(vaultPath, asset) ?? '')
    : String(result.markdown);
  try {
    const note = await createFresh(targets.note, (p) => vaultFiles.createNew(p, markdown));
    return { note, asset };
  } catch (e) {
    if (asset) await vaultFiles.remove(asset).catch(() => undefined);
    throw e;
  }
}

const str = (v: unknown) => (typeof v === 'string' && v ? v : null);
async function json(res: Response): Promise<Record<string, unknown>> {
  const v = (await res.json().catch(() => ({}))) as unknown;
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

const KNOWN = new Set(['pending', 'running', 'done', 'failed', 'cancelled']);

export async function pollUntilTerminal(settings: CloudSettings, taskId: string, clock: { now: () => number; wait: (ms: number) => Promise<void> } = { now: () => Date.now(), wait: sleep }): Promise<{ status: string; error_message: string | null }> {
  const deadline = clock.now() + POLL_DEADLINE_MS;
  let lastNetworkError: unknown = null;
  while (clock.now() < deadline) {
    let res: Response;
    try {
      res = await cloudFetch(settings, taskPaths.poll(taskId));
    } catch (e) {
      lastNetworkError = e;
      await clock.wait(POLL_INTERVAL_MS);
      continue;
    }
    const body = await json(res);
    if (!res.ok) throw new Error(str(body.message) ?? `poll HTTP ${res.status}`);
    const status = String(body.status);
    if (!KNOWN.has(status)) throw new Error('Rived Evor poll returned an invalid task state');
    if (status === 'done' || status === 'failed' || status === 'cancelled') return { status, error_message: str(body.error_message) };
    await clock.wait(POLL_INTERVAL_MS);
  }
  if (lastNetworkError) throw lastNetworkError;
  throw new Error('Rived Evor task timed out while waiting for the server');
}

export type CapturePhase = 'idle' | 'submitting' | 'processing' | 'complete' | 'error';

interface BlackHoleState {
  mode: CaptureMode;
  selectedFile: CaptureFile | null;
  captureText: string;
  note: string;
  phase: CapturePhase;
  taskId: string | null;
  result: { notePath: string; preview: string } | null;
  errorMessage: string | null;
  displayName: string;
  displayMode: string;
  setMode(m: CaptureMode): void;
  setSelectedFile(f: CaptureFile | null): void;
  setCaptureText(t: string): void;
  setNote(n: string): void;
  showError(msg: string): void;
  dismissStatus(): void;
  capture(displayModeLabel: string): Promise<void>;
}

const busy = (p: CapturePhase) => p === 'submitting' || p === 'processing';

// The Dodi record of the run of one capture task; its failures never reach the capture.
function flowRecord(vault: string, taskId: string, title: string, patch: Record<string, unknown>): void {
  if (!/^[a-f0-9]{12,64}$/.test(taskId)) return;
  const upsert = service('flow-presentation-upsert');
  void Promise.resolve()
    .then(() => upsert?.(vault, { run_id: `task:${taskId}`, capability_name: 'black_hole.ingest', title, patch }))
    .catch(() => undefined);
}

export const useBlackHoleStore = create<BlackHoleState>((set, get) => ({
  mode: 'auto',
  selectedFile: null,
  captureText: '',
  note: '',
  phase: 'idle',
  taskId: null,
  result: null,
  errorMessage: null,
  displayName: '',
  displayMode: '',
  setMode: (mode) => { if (!busy(get().phase)) set({ mode }); },
  setSelectedFile: (selectedFile) => { if (!busy(get().phase)) set({ selectedFile, captureText: '', phase: 'idle', result: null, errorMessage: null }); },
  setCaptureText: (captureText) => {
    if (busy(get().phase)) return;
    set({ captureText, ...(captureText.trim() ? { selectedFile: null } : {}), phase: 'idle', result: null, errorMessage: null });
  },
  setNote: (note) => { if (!busy(get().phase)) set({ note }); },
  showError: (errorMessage) => { if (!busy(get().phase)) set({ phase: 'error', errorMessage }); },
  dismissStatus: () => { if (!busy(get().phase)) set({ phase: 'idle', result: null, errorMessage: null }); },

  async capture(displayModeLabel) {
    const s = get();
    if (busy(s.phase)) return;
    const settings = engine('credentials').cloudAccess();
    const vault = useAppStore.getState().vaultPath;
    const text = s.captureText;
    if (!settings.apiKey || !vault || (!s.selectedFile && !text.trim())) return;
    const file = s.selectedFile;
    set({ phase: 'submitting', displayName: file ? file.name : text, displayMode: displayModeLabel.toUpperCase(), errorMessage: null, result: null });
    let taskId: string | null = null;
    let title = '';
    try {
      const params = await buildCaptureRequest({ file, text, note: s.note, mode: s.mode, outputLanguage: useAppStore.getState().settings.uiLocale, userAgent: navigator.userAgent });
      const res = await cloudFetch(settings, CLOUD_PATHS.taskSubmit, { body: { name: 'black_hole.ingest', params } });
      const answer = await json(res);
      if (!res.ok || typeof answer.task_id !== 'string' || !answer.task_id) throw new Error(str(answer.message) ?? str(answer.error) ?? `submit-async HTTP ${res.status}`);
      taskId = answer.task_id;
      set({ phase: 'processing', taskId });
      title = file?.name ?? (s.note.trim() || text.split('\n')[0] || String(params.filename));
      flowRecord(vault, taskId, title, { current_activity: displayModeLabel || 'Processing the captured item' });
      const terminal = await pollUntilTerminal(settings, taskId);
      if (terminal.status !== 'done') throw new Error(terminal.error_message ?? `Rived Evor task ${terminal.status}`);
      const rb = await cloudFetch(settings, taskPaths.resultBytes(taskId));
      const result = await json(rb);
      if (!rb.ok || result.status !== 'success' || typeof result.markdown !== 'string' || typeof result.crystal_path !== 'string') {
        throw new Error(str(result.error) ?? str(result.message) ?? str(result.details) ?? `result-bytes HTTP ${rb.status}`);
      }
      const written = await writeCaptureResult(vault, result, file ? file.bytes : null);
      const preview = str(result.preview) ?? '';
      const noteRel = written.note.slice(vault.length + 1);
      flowRecord(vault, taskId, preview || title, { current_activity: null, result_summary: preview || 'Capture completed', artifacts: [{ kind: 'capture', label: preview || noteRel, path: noteRel }] });
      void engine('index-drive').refreshCrystalIndexPath(written.note).catch(() => undefined);
      set({ phase: 'complete', result: { notePath: written.note, preview }, selectedFile: null, captureText: '', note: '', mode: 'auto' });
    } catch (e) {
      const message = errorText(e) || 'Rived Evor capture failed';
      if (taskId) flowRecord(vault, taskId, title, { result_summary: message });
      set({ phase: 'error', errorMessage: message });
    }
  },
}));
