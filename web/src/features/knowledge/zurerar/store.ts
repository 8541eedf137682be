// Zurerar's state: which face the panel shows, its source (the selection or the
// whole note) with the snapshot a source-bound action keeps, and the last request
// (for Regenerate). The editor's view is held while the panel is open.
import { create } from 'zustand';
import type { EditorView } from '@codemirror/view';
import { errorText } from '../../../base/async';
import { CLOUD_PATHS, cloudFetch } from '../../../platform/cloud';
import { t } from '../../../platform/i18n';
import { engine, loadEngine, memoryPersona, useAppStore } from '../../../workbench';
import { API_TIMEOUT, SOURCE_BOUND_ACTIONS, SYNAPSE_ACTIONS, instructionContent, outputLanguageFor, sourceUnchanged, startsWithEditingVerb, synapseEventId, synapseResult, type SourceSnapshot, type SynapseAction } from './logic';

export type Face = 'idle' | 'minibar' | 'expanded' | 'forging' | 'result' | 'gamma_result' | 'error';

type LastRequest = { kind: 'action'; action: SynapseAction; lang?: string } | { kind: 'instruction'; text: string } | { kind: 'gamma' };

interface ZurerarState {
  face: Face;
  view: EditorView | null;
  path: string | null;
  source: string;
  action: SynapseAction | null;
  targetLang: string | null;
  wholeNote: boolean;
  result: string;
  gammaUrl: string | null;
  instruction: string;
  snapshot: SourceSnapshot | null;
  error: string | null;
  last: LastRequest | null;
  openMinibar(view: EditorView, path: string): void;
  toggle(view: EditorView, path: string): void;
  expand(): void;
  close(force?: boolean): void;
  setInstruction(s: string): void;
  run(action: SynapseAction, lang?: string): Promise<void>;
  runInstruction(text: string): Promise<void>;
  runGamma(): Promise<void>;
  regenerate(): Promise<void>;
  checkSource(): boolean;
}

let abort: AbortController | null = null;

function sourceOf(view: EditorView): { text: string; from: number; to: number; whole: boolean } {
  const sel = view.state.selection.main;
  if (!sel.empty) return { text: view.state.sliceDoc(sel.from, sel.to), from: sel.from, to: sel.to, whole: false };
  return { text: view.state.doc.toString(), from: 0, to: view.state.doc.length, whole: true };
}

// A short memory block for "boardroom": the top recalled notes of the Vault.
async function memoryBlock(query: string): Promise<string> {
  const vault = useAppStore.getState().vaultPath;
  const mode = memoryPersona().memoryMode || 'smart';
  if (!vault || mode === 'off') return '';
  try {
    const answer = await (await loadEngine('retrieval')).SearchService.recall(engine('credentials').cloudAccess(), { protocol_version: 'cfp/0.1', query, profiles: ['default_search'], limit: 8, query_context: { scope_intent: 'global' } }, vault);
    const isPrivate = engine('private-domain').isSanctumPath;
    const hits = answer.groups.flatMap((g) => g.hits).filter((h) => h.file_path && !isPrivate(h.file_path)).slice(0, 5);
    if (hits.length === 0) return '';
    const lines = hits.map((h) => `- [[${(h.file_path.split('/').pop() ?? '').replace(/\.md$/i, '')}]]: ${(h.crystal_meta?.ai_summary || h.snippet || '').replace(/\s+/g, ' ').slice(0, 300)}`);
    return ['<memory_context>', ...lines, '</memory_context>', '', ''].join('\n');
  } catch (e) {
    console.warn('[Zurerar] memory unavailable:', errorText(e));
    return '';
  }
}

async function post(path: string, body: unknown): Promise<{ status: number; ok: boolean; body: Record<string, unknown> }> {
  abort?.abort();
  abort = new AbortController();
  const mine = abort;
  const timer = setTimeout(() => mine.abort(), API_TIMEOUT);
  try {
    const access = engine('credentials').cloudAccess();
    // The key is sent only when one is set.
    const res = access.apiKey
      ? await cloudFetch(access, path, { body, signal: mine.signal })
      : await fetch(`${access.serverUrl.replace(/\/+$/, '')}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal: mine.signal, redirect: 'error', credentials: 'omit' });
    const json = (await res.json().catch(() => ({}))) as unknown;
    return { status: res.status, ok: res.ok, body: json && typeof json === 'object' && !Array.isArray(json) ? (json as Record<string, unknown>) : {} };
  } catch (e) {
    if (mine.signal.aborted) throw new Error(t('synapse_float.error_timeout'));
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

const privateNote = (path: string | null) => !path || engine('private-domain').isSanctumPath(path);

export const useZurerarStore = create<ZurerarState>((set, get) => ({
  face: 'idle',
  view: null,
  path: null,
  source: '',
  action: null,
  targetLang: null,
  wholeNote: false,
  result: '',
  gammaUrl: null,
  instruction: '',
  snapshot: null,
  error: null,
  last: null,

  openMinibar(view, path) {
    const f = get().face;
    if (f === 'forging' || f === 'expanded' || f === 'result' || f === 'gamma_result' || f === 'error') return;
    if (view.state.selection.main.empty) return;
    set({ face: 'minibar', view, path, error: null });
  },
  toggle(view, path) {
    const f = get().face;
    if (f === 'idle' || f === 'minibar') set({ face: 'expanded', view, path, error: null });
    else get().close(true);
  },
  expand() {
    if (get().view) set({ face: 'expanded' });
  },
  close(force = false) {
    if (get().face === 'forging' && !force) return;
    if (get().face === 'forging') abort?.abort();
    set({ face: 'idle', error: null, result: '', gammaUrl: null, instruction: '' });
  },
  setInstruction: (instruction) => set({ instruction }),

  checkSource() {
    const s = get();
    if (!s.action || !SOURCE_BOUND_ACTIONS.has(s.action) || !s.snapshot || !s.view) return true;
    const sel = s.view.state.selection.main;
    return sourceUnchanged(s.snapshot, { activeFile: useAppStore.getState().activeFile, doc: s.view.state.doc.toString(), from: sel.from, to: sel.to });
  },

  async run(action, lang) {
    const s = get();
    if (!s.view) return;
    const src = sourceOf(s.view);
    if (src.text.trim() === '') return;
    if (action === 'delegate') return get().close(true);
    if (action === 'gamma') return get().runGamma();
    if (privateNote(s.path)) {
      set({ face: 'error', error: t('synapse_float.sanctum_blocked'), action, last: { kind: 'action', action, lang } });
      return;
    }
    const snapshot = SOURCE_BOUND_ACTIONS.has(action) ? { activeFile: useAppStore.getState().activeFile, doc: s.view.state.doc.toString(), from: src.from, to: src.to, wholeNote: src.whole } : null;
    set({ face: 'forging', action, targetLang: lang ?? null, source: src.text, wholeNote: src.whole, snapshot, error: null, result: '', last: { kind: 'action', action, lang } });
    try {
      const memory = action === 'boardroom' ? await memoryBlock(src.text.slice(0, 500)) : '';
      const settings = useAppStore.getState().settings;
      const r = await post(CLOUD_PATHS.synapse, {
        action,
        content: memory + src.text,
        ...(action === 'translate' ? { target_lang: lang } : {}),
        output_language: outputLanguageFor(settings.outputLanguage, settings.uiLocale),
        mmc_event_id: synapseEventId(),
      });
      const out = synapseResult(r.status, r.ok, r.body, t('synapse_float.error_failed'));
      if (!out.ok) set({ face: 'error', error: out.error });
      else set({ face: 'result', result: out.result });
    } catch (e) {
      set({ face: 'error', error: errorText(e) });
    }
  },

  async runInstruction(text) {
    const s = get();
    const instruction = text.trim();
    if (!s.view || !instruction) return;
    if (privateNote(s.path)) {
      set({ face: 'error', error: t('synapse_float.sanctum_blocked'), last: { kind: 'instruction', text } });
      return;
    }
    const sel = s.view.state.selection.main;
    const selection = sel.empty ? '' : s.view.state.sliceDoc(sel.from, sel.to);
    const src = sourceOf(s.view);
    set({ face: 'forging', action: 'refine', source: src.text, wholeNote: src.whole, snapshot: null, error: null, result: '', last: { kind: 'instruction', text } });
    try {
      const memory = startsWithEditingVerb(instruction) ? '' : await memoryBlock(instruction.slice(0, 500));
      const settings = useAppStore.getState().settings;
      const r = await post(CLOUD_PATHS.synapse, {
        action: 'refine',
        content: memory + instructionContent(instruction, selection),
        output_language: outputLanguageFor(settings.outputLanguage, settings.uiLocale),
        mmc_event_id: synapseEventId(),
      });
      const out = synapseResult(r.status, r.ok, r.body, t('synapse_float.error_failed'));
      if (!out.ok) set({ face: 'error', error: out.error });
      else set({ face: 'result', result: out.result });
    } catch (e) {
      set({ face: 'error', error: errorText(e) });
    }
  },

  async runGamma() {
    const s = get();
    if (!s.view) return;
    const src = sourceOf(s.view);
    if (src.text.trim() === '') return;
    // A private note is never sent, for a presentation either.
    if (privateNote(s.path)) {
      set({ face: 'error', error: t('synapse_float.sanctum_blocked'), action: 'gamma', last: { kind: 'gamma' } });
      return;
    }
    set({ face: 'forging', action: 'gamma', source: src.text, wholeNote: src.whole, snapshot: null, error: null, gammaUrl: null, last: { kind: 'gamma' } });
    try {
      const settings = useAppStore.getState().settings;
      const lang = outputLanguageFor(settings.outputLanguage, settings.uiLocale) === 'cn' ? 'cn' : 'en';
      const r = await post(CLOUD_PATHS.gammaForge, { content: src.text, mode: src.whole ? 'summarize' : 'keep', slides: 10, imageRatio: 0.5, lang });
      const str = (v: unknown) => (typeof v === 'string' && v ? v : null);
      if (!r.ok || str(r.body.error)) throw new Error(str(r.body.message) ?? str(r.body.error) ?? `HTTP ${r.status}`);
      const url = str(r.body.gamma_url) ?? str(r.body.embed_url);
      if (!url) throw new Error(`HTTP ${r.status}`);
      set({ face: 'gamma_result', gammaUrl: url });
    } catch (e) {
      set({ face: 'error', error: errorText(e) });
    }
  },

  async regenerate() {
    const last = get().last;
    if (!last) return;
    if (last.kind === 'gamma') return get().runGamma();
    if (last.kind === 'instruction') return get().runInstruction(last.text);
    return get().run(last.action, last.lang);
  },
}));

// The editor last focused, for the entry points other surfaces call.
let lastEditor: { view: EditorView; path: string } | null = null;

export function rememberEditor(view: EditorView, path: string): void {
  lastEditor = { view, path };
}

function adoptLastEditor(): boolean {
  const e = lastEditor;
  if (!e || !e.view.dom.isConnected) return false;
  const s = useZurerarStore.getState();
  if (s.face === 'forging') return false;
  useZurerarStore.setState({ view: e.view, path: e.path, error: null });
  return true;
}

// The three entry points: the expanded panel, an action, a translation, on the editor
// last focused (nothing happens without one).
export function openZurerarPanel(): void {
  if (adoptLastEditor()) useZurerarStore.setState({ face: 'expanded' });
}

export function runZurerarAction(action: SynapseAction): Promise<void> {
  return adoptLastEditor() ? useZurerarStore.getState().run(action) : Promise.resolve();
}

export function runZurerarTranslation(lang: string): Promise<void> {
  return adoptLastEditor() ? useZurerarStore.getState().run('translate', lang) : Promise.resolve();
}

export const isSynapseAction = (v: string): v is SynapseAction => SYNAPSE_ACTIONS.some((a) => a.id === v);
