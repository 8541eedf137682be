// A generation run end to end: submit, stream (or poll) until done within 30
// minutes, then assemble the task's manifest into the Vault: the deck Markdown, the
// accepted designs in the render sidecar, and the slide images in the assets.
import { errorText } from '../../../base/async';
import { joinPath, vaultRelative, vaultRoot } from '../../../base/paths';
import type { CloudSettings } from '../../../platform/cloud';
import { fileService } from '../../../platform/vault';
import { vaultFiles } from '../../../platform/vault/vault-files';
import { assetDeckId, assetTime, PRISM_ASSETS_FOLDER, PRISM_FOLDER } from '../format/assets';
import { parsePresentation } from '../format/deck';
import { _replaceSlideImage } from '../format/edits';
import { emptyRenderSidecar, findRuntimeNakedValues, slideContentHash, slideStructureHash, type RenderSidecar } from '../format/sidecar';
import { writeRenderSidecar } from '../folder/files';
import type { GateOutcome } from './repair';
import {
  attachPrismStream,
  fetchPrismAux,
  fetchPrismManifest,
  flowRecord,
  forgetPending,
  FORWARDED,
  GENERATE_LIMIT_MS,
  pollPrismTask,
  pollWait,
  rememberPending,
  SequenceFilter,
  submitPrismGenerateAsync,
  type PrismFrame,
  type PrismManifest,
  type PrismTaskState,
} from './task-service';

export interface GenerateCallbacks {
  onTaskIdReady?(taskId: string): void;
  // The outcomes so far; a promise waits for the gate runs still going.
  getGateOutcomes?(): Map<number, GateOutcome> | Promise<Map<number, GateOutcome>>;
  onFrame?(frame: PrismFrame): void;
  onTaskState?(state: PrismTaskState): void;
  onAssembled?(result: AssemblyResult): void;
  onError?(error: Error): void;
  onCancelled?(): void;
}

export interface AssemblyResult {
  taskId: string;
  manifest: PrismManifest;
  deckMdVaultPath: string;
  renderSidecarVaultPath: string | null;
  imageVaultPaths: { slideIndex: number; localPath: string; prompt: string }[];
}

export interface GenerateResult extends AssemblyResult {
  pushEnabledRequested: boolean;
}

const decoder = () => new TextDecoder('utf-8');

// The deck's file name part from the manifest title: letters, digits, "_", "-", CJK,
// kana and Hangul kept, the rest "_", 60 characters at most.
export function deckTitleName(title: string | undefined): string {
  return [...(title || 'untitled').replace(/[^A-Za-z0-9_\-\u4e00-\u9fff\u3040-\u30ff\uac00-\ud7af]/g, '_')].slice(0, 60).join('');
}

// A manifest slide number that may name a slide: a whole number from 1 to the count.
export function validSlideIndex(index: unknown, count: number): index is number {
  return typeof index === 'number' && Number.isInteger(index) && index >= 1 && index <= count;
}

export function auxImageExtension(name: string): string {
  const m = /\.(png|jpe?g|webp|gif)$/i.exec(name);
  return m ? m[1].toLowerCase() : 'png';
}

export async function assembleFromTaskManifest(
  settings: CloudSettings,
  taskId: string,
  vault: string,
  deckId: string | null,
  outcomes: Map<number, GateOutcome>,
  now = new Date(),
): Promise<AssemblyResult> {
  const manifest = await fetchPrismManifest(settings, taskId);
  const root = vaultRoot(vault);
  const assets = joinPath(root, PRISM_ASSETS_FOLDER);
  await vaultFiles.mkdir(assets, true).catch(() => undefined);
  await vaultFiles.mkdir(joinPath(root, PRISM_FOLDER), true).catch(() => undefined);
  const md = decoder().decode((await fetchPrismAux(settings, taskId, manifest.deck_md_aux, false)).bytes);
  const time = assetTime(now);
  const deckPath = joinPath(joinPath(root, PRISM_FOLDER), `${deckTitleName(manifest.title)}_${time}.md`);
  const parsed = parsePresentation(md);
  const count = Math.max(Number(manifest.slide_count) || 0, manifest.slides.length, parsed.slides.length);
  const sidecar: RenderSidecar = emptyRenderSidecar(deckPath);
  const slides = manifest.slides.filter((s) => {
    if (validSlideIndex(s?.index, count)) return true;
    console.warn('[Vized] Manifest slide skipped: index', JSON.stringify(s?.index));
    return false;
  });
  for (const s of slides) {
    if (!s.html_aux) continue;
    try {
      const outcome = outcomes.get(s.index);
      if (outcome && !outcome.accepted) continue;
      const html = outcome?.html ?? decoder().decode((await fetchPrismAux(settings, taskId, s.html_aux, false)).bytes);
      if (html.trim() === '') continue;
      if (findRuntimeNakedValues(html).length > 0) {
        console.warn(`[Vized] Slide ${s.index}: generated design has naked values; the slide keeps its native layout`);
        continue;
      }
      const slide = parsed.slides[s.index - 1];
      const key = slide ? slideContentHash(slide) : String(s.index);
      sidecar.slides[key] = {
        ...(slide ? { hash: key, structureHash: slideStructureHash(slide) } : {}),
        index: s.index,
        renderPath: 'generative',
        html,
        source: s.source || 'generative',
        ...(outcome ? { gate: { repairRounds: outcome.repairRounds ?? 0, fixes: outcome.fixes ?? null } } : {}),
        updatedAt: now.toISOString(),
      };
    } catch (e) {
      console.warn(`[Vized] Slide ${s.index}: design not kept:`, errorText(e));
    }
  }
  let sidecarPath: string | null = null;
  if (Object.keys(sidecar.slides).length > 0) sidecarPath = await writeRenderSidecar(deckPath, sidecar);

  const images: AssemblyResult['imageVaultPaths'] = [];
  const missing: number[] = [];
  let text = md;
  const id = deckId ? assetDeckId(deckId, true) : 'unknown';
  for (const s of slides) {
    if (!s.image_aux) continue;
    try {
      const { bytes } = await fetchPrismAux(settings, taskId, s.image_aux, false);
      const name = `slide_${s.index}_${id}${s.source === 'unsplash' ? '_unsplash' : ''}_${time}.${auxImageExtension(s.image_aux)}`;
      const path = joinPath(assets, name);
      await vaultFiles.writeBytes(path, bytes, { createParents: true });
      await fileService
        .writeText(path.replace(/\.[^.]+$/, '.meta.json'), JSON.stringify({ prompt: s.prompt ?? null, source: s.source === 'unsplash' ? 'unsplash' : 'ai', deckId, slideIndex: s.index, createdAt: now.toISOString() }))
        .catch(() => undefined);
      images.push({ slideIndex: s.index, localPath: vaultRelative(vault, path) ?? path, prompt: s.prompt ?? '' });
      text = _replaceSlideImage(text, s.index - 1, `assets/${name}`);
    } catch (e) {
      missing.push(s.index);
      console.warn(`[Vized] Slide ${s.index}: image not saved:`, errorText(e));
    }
  }
  if (missing.length) console.warn(`[Vized] Images missing for slides ${missing.join(', ')}`);
  await fileService.writeText(deckPath, text);
  return {
    taskId,
    manifest,
    deckMdVaultPath: vaultRelative(vault, deckPath) ?? deckPath,
    renderSidecarVaultPath: sidecarPath ? (vaultRelative(vault, sidecarPath) ?? sidecarPath) : null,
    imageVaultPaths: images,
  };
}

export class AbortError extends Error {
  constructor() {
    super('prism generation aborted (cancelled / superseded)');
    this.name = 'AbortError';
  }
}

const frameText = (f: PrismFrame) => String(f.message || f.error_message || f.error || 'task failed');

export interface GenerateConfig {
  apiKey: string;
  serverUrl: string;
}

export async function generatePrismDeckAsync(
  config: GenerateConfig,
  vault: string,
  deckId: string,
  params: Record<string, unknown>,
  callbacks: GenerateCallbacks = {},
  signal?: AbortSignal,
  pushRequested = false,
  locale = 'en',
): Promise<GenerateResult> {
  const settings: CloudSettings = { apiKey: config.apiKey, serverUrl: config.serverUrl };
  const taskId = await submitPrismGenerateAsync(settings, params, locale, signal);
  const runTitle = (String(params.description || '') || String(params.input_notes || '') || 'Vized presentation').trim().slice(0, 200);
  let recordTitle = runTitle;
  const report = (patch: Record<string, unknown>) => flowRecord(vault, taskId, recordTitle, patch);
  report({ current_activity: 'Preparing the presentation' });
  callbacks.onTaskIdReady?.(taskId);
  rememberPending(taskId, vault, deckId);
  const seq = new SequenceFilter();
  let errorFrame: PrismFrame | null = null;
  let cancelled = false;
  const forward = (f: PrismFrame) => {
    const type = String(f.type);
    if (!FORWARDED.has(type)) return;
    callbacks.onFrame?.(f);
    const msg = typeof f.message === 'string' && f.message.trim() ? f.message : type === 'image_ready' ? `Rendering slide ${f.slide_index}` : '';
    if (msg) report({ current_activity: msg });
  };
  const handle = (f: PrismFrame): 'stop' | 'go' => {
    const type = String(f.type);
    if (type === 'error') {
      errorFrame = f;
      return 'stop';
    }
    if (type === 'cancelled') {
      cancelled = true;
      return 'stop';
    }
    if (type === 'done' || type === 'heartbeat') return 'go';
    return 'go';
  };
  const endCancelled = (): never => {
    report({ result_summary: 'Presentation generation was cancelled', current_activity: null });
    forgetPending();
    callbacks.onCancelled?.();
    throw new Error('task cancelled');
  };
  const endError = (text: string): never => {
    forgetPending();
    report({ result_summary: text, current_activity: null });
    const err = new Error(text);
    callbacks.onError?.(err);
    throw err;
  };

  // The stream first; a lost stream is followed by polling.
  try {
    await attachPrismStream(
      settings,
      taskId,
      0,
      (f) => {
        const verdict = seq.accept(f);
        if (verdict === 'drop') return;
        if (verdict === 'poll') {
          if (f.type === 'heartbeat') return;
          void pollPrismTask(settings, taskId, seq.highest, signal).then((st) => callbacks.onTaskState?.(st), () => undefined);
          if (f.type === 'error' || f.type === 'cancelled') handle(f);
          return;
        }
        if (handle(f) === 'go') forward(f);
      },
      signal,
    );
  } catch (e) {
    if (signal?.aborted) {
      forgetPending();
      throw new AbortError();
    }
    console.warn('[Vized] Stream lost, following the task by polling:', errorText(e));
  }
  if (cancelled) endCancelled();
  if (errorFrame) endError(frameText(errorFrame));

  const deadline = Date.now() + GENERATE_LIMIT_MS;
  let done = false;
  while (Date.now() < deadline) {
    if (signal?.aborted) {
      forgetPending();
      throw new AbortError();
    }
    let st: PrismTaskState;
    try {
      st = await pollPrismTask(settings, taskId, seq.highest, signal);
    } catch (e) {
      if (signal?.aborted) {
        forgetPending();
        throw new AbortError();
      }
      console.warn('[Vized] Poll failed (transient):', errorText(e));
      await pollWait(signal);
      continue;
    }
    callbacks.onTaskState?.(st);
    if ((st.progress?.total_steps ?? 0) > 0) report({ current_activity: `Building step ${st.progress!.step_n} of ${st.progress!.total_steps}` });
    for (const f of st.history) {
      if (!seq.acceptHistory(f)) continue;
      if (handle(f) === 'go') forward(f);
    }
    if (cancelled || st.status === 'cancelled') endCancelled();
    if (errorFrame) endError(frameText(errorFrame));
    if (st.status === 'done') {
      done = true;
      break;
    }
    if (st.status === 'failed') endError(st.error_message || 'task failed');
    await pollWait(signal);
  }
  if (!done) endError(`prism task ${taskId} did not reach done within 30 min`);

  const assembled = await assembleFromTaskManifest(settings, taskId, vault, deckId, (await callbacks.getGateOutcomes?.()) ?? new Map());
  callbacks.onAssembled?.(assembled);
  recordTitle = assembled.manifest.title || runTitle;
  report({
    current_activity: null,
    result_summary: `${assembled.manifest.slide_count ?? assembled.manifest.slides.length} slides completed`,
    artifacts: [
      { kind: 'deck', label: assembled.manifest.title || runTitle, path: assembled.deckMdVaultPath },
      ...assembled.imageVaultPaths.map((i) => ({ kind: 'image', label: `Slide ${i.slideIndex}`, path: i.localPath })),
    ],
  });
  forgetPending();
  return { ...assembled, pushEnabledRequested: pushRequested };
}
