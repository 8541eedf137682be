// The one generation run of a window: started by the preview for an options object
// (a preview shown again for the same object follows the same run, only its
// callbacks change), aborted by a newer run or by cancelling; when assembled the
// deck becomes the store's current file.
import { errorText } from '../../../base/async';
import { vaultAbsolute } from '../../../base/paths';
import { fileService } from '../../../platform/vault';
import { buildLayoutCatalog } from '../layouts/registry';
import { resolveOutputLang } from '../format/deck';
import { readRenderSidecar } from '../folder/files';
import { usePrismStore, type GenerateOptions } from '../state';
import { AbortError, generatePrismDeckAsync, type GenerateCallbacks, type GenerateResult } from './generate';
import { cancelTask, type CloudSettings } from '../../../platform/cloud';

export interface WizardContext {
  apiKey: string;
  serverUrl: string;
  vaultPath: string;
  deckId: string;
  body: Record<string, unknown>;
  locale: string;
}

interface Run {
  options: GenerateOptions;
  callbacks: GenerateCallbacks;
  controller: AbortController;
  taskId: string | null;
  settings: CloudSettings;
  promise: Promise<GenerateResult | null>;
}

let run: Run | null = null;

export function buildTaskParams(o: GenerateOptions, locale: string): Record<string, unknown> {
  return {
    description: o.description || '',
    input_notes: o.inputContent || '',
    content_mode: o.contentMode || 'deep_generate',
    theme: o.theme,
    slide_count: o.slideCount,
    image_style: o.imageStyle,
    lang: resolveOutputLang(o.lang, locale),
    layout_catalog: buildLayoutCatalog(),
    memory_context: '',
    enable_generative: true,
  };
}

export function currentWizardTaskId(): string | null {
  return run?.taskId ?? null;
}

export function startWizardGeneration(options: GenerateOptions, ctx: WizardContext, callbacks: GenerateCallbacks): Promise<GenerateResult | null> {
  if (run && run.options === options) {
    run.callbacks = callbacks;
    return run.promise;
  }
  run?.controller.abort();
  const controller = new AbortController();
  const mine: Run = { options, callbacks, controller, taskId: null, settings: { apiKey: ctx.apiKey, serverUrl: ctx.serverUrl }, promise: Promise.resolve(null) };
  // Callbacks of a superseded run are not forwarded.
  const live = () => run === mine && !controller.signal.aborted;
  const relay: GenerateCallbacks = {
    onTaskIdReady: (id) => {
      mine.taskId = id;
      if (live()) mine.callbacks.onTaskIdReady?.(id);
    },
    getGateOutcomes: async () => (await mine.callbacks.getGateOutcomes?.()) ?? new Map(),
    onFrame: (f) => live() && mine.callbacks.onFrame?.(f),
    onTaskState: (s) => live() && mine.callbacks.onTaskState?.(s),
    onAssembled: (r) => {
      if (!live()) return;
      mine.callbacks.onAssembled?.(r);
      void adoptAssembledDeck(ctx.vaultPath, r.deckMdVaultPath);
    },
    onError: (e) => live() && mine.callbacks.onError?.(e),
    onCancelled: () => live() && mine.callbacks.onCancelled?.(),
  };
  run = mine;
  mine.promise = generatePrismDeckAsync({ apiKey: ctx.apiKey, serverUrl: ctx.serverUrl }, ctx.vaultPath, ctx.deckId, ctx.body, relay, controller.signal, false, ctx.locale).catch((e) => {
    if (e instanceof AbortError || controller.signal.aborted) return null;
    if (live()) mine.callbacks.onError?.(e instanceof Error ? e : new Error(errorText(e)));
    return null;
  });
  return mine.promise;
}

// Abandons the run here and asks the service to cancel its task.
export function cancelWizardGeneration(): void {
  const r = run;
  run = null;
  if (!r) return;
  r.controller.abort();
  if (r.taskId) void cancelTask(r.settings, r.taskId).catch((e) => console.warn('[Vized] Task cancel failed:', errorText(e)));
}

// The assembled deck becomes the current file and text; its sidecar applies when the
// same deck and text are still current.
async function adoptAssembledDeck(vault: string, relPath: string): Promise<void> {
  const path = vaultAbsolute(vault, relPath);
  try {
    const text = await fileService.readFile(path);
    const st = usePrismStore.getState();
    if (st.view === 'home') return;
    usePrismStore.setState({ currentFilePath: path, deckVault: vault, lastSavedContent: text, isDirty: false });
    st.setScriptContent(text);
    const sidecar = await readRenderSidecar(path);
    const now = usePrismStore.getState();
    if (sidecar && now.currentFilePath === path && now.scriptContent === text) now.applySidecar(sidecar);
  } catch (e) {
    console.warn('[Vized] Generated deck not read:', errorText(e));
  }
}
