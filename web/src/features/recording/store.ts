// `useRecordingStore`: the one Zudavod session of this window, from the first
// block to the archived WAV and the record note, and a session left unfinished.
import { create } from 'zustand';
import { errorText } from '../../base/async';
import { t } from '../../platform/i18n';
import { useAppStore } from '../../workbench';
import { archiveAudio, sealSession, type ArchiveDeps } from './archive';
import { openCapture, type Capture } from './capture';
import { newManifest, newSessionId, type MinutesMode, type NoteRecord, type SessionManifest } from './manifest';
import { localModelService } from './models/service';
import { SegmentRecorder } from './recorder';
import { listSessions, removeSessionFolder, sessionFolder, writeManifest, writeSegmentFile, writeTranscriptFile } from './session-io';
import { transcribeSession, type TranscribeDeps } from './transcribe';

export type RecordingState = 'recording' | 'paused' | 'transcribing' | 'sealing' | 'done' | 'error';

export const MINUTES_ERROR_KEYS = [
  'minutes.err_no_model',
  'minutes.err_empty_session',
  'minutes.err_empty_transcript',
  'minutes.err_needs_prepare',
  'minutes.err_bad_segment',
  'minutes.err_no_vault',
  'minutes.err_mobile_permission',
  'minutes.err_mobile_background',
  'minutes.err_mobile_storage',
] as const;

// A known error key shown translated; any other text as it is.
export function minutesErrorText(e: unknown): string {
  const text = errorText(e);
  return (MINUTES_ERROR_KEYS as readonly string[]).includes(text) ? t(text) : text;
}

export interface RecordingSession {
  id: string;
  mode: MinutesMode;
  startedAt: number;
  elapsedSec: number;
  state: RecordingState;
  levels: number[];
  notes: NoteRecord[];
  transcribeProgress: { pct: number; segDone: number; segTotal: number } | null;
  transcribeStage: string | null;
  audioPath: string | null;
  archivePath: string | null;
  error: string | null;
  liveTranscript: unknown[];
  insights: unknown[];
  decisions: unknown[];
  homework: unknown[];
}

export interface Recoverable {
  folder: string;
  manifest: SessionManifest;
}

export interface RecordingDeps {
  openCapture: (onBlock: (b: Float32Array) => void) => Promise<Capture>;
  sessionFolder: (id: string) => Promise<string>;
  writeManifest: (folder: string, m: SessionManifest) => Promise<void>;
  writeSegment: (folder: string, name: string, bytes: Uint8Array) => Promise<void>;
  writeTranscript: (folder: string, text: string) => Promise<void>;
  listSessions: typeof listSessions;
  removeSession: (folder: string) => Promise<void>;
  archive: ArchiveDeps;
  transcribe: TranscribeDeps;
  now: () => number;
}

let deps: RecordingDeps = {
  openCapture,
  sessionFolder,
  writeManifest,
  writeSegment: writeSegmentFile,
  writeTranscript: writeTranscriptFile,
  listSessions,
  removeSession: removeSessionFolder,
  archive: { vaultPath: () => useAppStore.getState().vaultPath },
  transcribe: { models: () => localModelService.getSnapshot().models },
  now: () => Date.now(),
};

export function setRecordingDeps(patch: Partial<RecordingDeps>): () => void {
  const before = deps;
  deps = { ...deps, ...patch };
  return () => {
    deps = before;
  };
}

// The live parts of a session (not in the store: they change per block).
let live: { folder: string; manifest: SessionManifest; recorder: SegmentRecorder | null; capture: Capture | null; stopping?: boolean } | null = null;

interface RecordingStore {
  session: RecordingSession | null;
  recoverable: Recoverable | null;
  start(mode: MinutesMode): Promise<void>;
  pause(): Promise<void>;
  resume(): Promise<void>;
  addNote(text: string): void;
  setMode(mode: MinutesMode): void;
  stop(): Promise<void>;
  retry(): Promise<void>;
  detectUnfinished(): Promise<void>;
  resumeRecording(): Promise<void>;
  recoverAndTranscribe(): Promise<void>;
  discardRecoverable(): Promise<void>;
  sealDecision(id: string): void;
  noteHomework(id: string): void;
  ignoreInsight(id: string): void;
  revokeDecision(id: string): void;
}

function freshSession(m: SessionManifest, state: RecordingState): RecordingSession {
  return {
    id: m.id,
    mode: m.mode,
    startedAt: m.startedAt,
    elapsedSec: m.elapsedSec,
    state,
    levels: [],
    notes: [...m.notes],
    transcribeProgress: null,
    transcribeStage: null,
    audioPath: null,
    archivePath: null,
    error: null,
    liveTranscript: [],
    insights: [],
    decisions: [],
    homework: [],
  };
}

export const useRecordingStore = create<RecordingStore>((set, get) => {
  const patch = (p: Partial<RecordingSession>) => {
    const s = get().session;
    if (s) set({ session: { ...s, ...p } });
  };
  const busy = () => {
    const s = get().session;
    return s !== null && s.state !== 'done' && s.state !== 'error';
  };

  // Opens the microphone for the live session and starts taking blocks.
  const capture = async (baseSec: number) => {
    const l = live!;
    let recorder: SegmentRecorder | null = null;
    const cap = await deps.openCapture((block) => {
      const s = get().session;
      // Nothing after the moment End is pressed: the archive holds what the segments hold.
      if (!recorder || !s || s.state !== 'recording' || l.manifest.closed || l.stopping) return;
      const level = recorder.push(block);
      const levels = s.levels.length >= 120 ? [...s.levels.slice(s.levels.length - 119), level] : [...s.levels, level];
      set({ session: { ...s, elapsedSec: recorder.elapsedSec, levels } });
    });
    recorder = new SegmentRecorder(l.manifest, {
      writeSegment: (name, bytes) => deps.writeSegment(l.folder, name, bytes),
      writeManifest: (m) => deps.writeManifest(l.folder, m),
    }, cap.rate, baseSec);
    l.recorder = recorder;
    l.capture = cap;
  };

  const release = async () => {
    const l = live;
    if (!l) return;
    l.recorder?.flush();
    await l.recorder?.drain();
    await l.capture?.close().catch((e) => console.warn('[Zudavod] capture close failed:', e));
    l.capture = null;
  };

  const writeNow = (l: NonNullable<typeof live>) =>
    l.recorder ? l.recorder.queue(() => deps.writeManifest(l.folder, l.manifest)) : deps.writeManifest(l.folder, l.manifest);

  const runPipeline = async () => {
    const l = live;
    if (!l) return;
    try {
      const transcript = await transcribeSession(
        l.folder,
        l.manifest,
        (done, total) => patch({ transcribeProgress: { pct: total > 0 ? Math.round((done / total) * 100) : 0, segDone: done, segTotal: total } }),
        (stage) => patch({ transcribeStage: stage }),
        deps.transcribe,
      );
      await deps.writeTranscript(l.folder, transcript);
      patch({ state: 'sealing', transcribeStage: 'minutes.stage_sealing' });
      const archivePath = await sealSession(l.folder, l.manifest, transcript, get().session?.audioPath ?? null, deps.archive);
      patch({ state: 'done', archivePath });
    } catch (e) {
      console.warn('[Zudavod] pipeline failed:', errorText(e));
      patch({ state: 'error', error: minutesErrorText(e) });
    }
  };

  const archiveThenPipeline = async () => {
    const l = live;
    if (!l) return;
    if (l.manifest.segments.length > 0) {
      try {
        const audioPath = await archiveAudio(l.folder, l.manifest, deps.archive);
        patch({ audioPath });
      } catch (e) {
        console.error('[Zudavod] archive failed:', errorText(e));
        patch({ error: minutesErrorText(e) });
      }
    }
    await runPipeline();
  };

  return {
    session: null,
    recoverable: null,

    async start(mode) {
      if (busy()) return;
      const startedAt = deps.now();
      const id = newSessionId(startedAt);
      const folder = await deps.sessionFolder(id);
      const manifest = newManifest(id, mode, startedAt);
      await deps.writeManifest(folder, manifest);
      live = { folder, manifest, recorder: null, capture: null };
      try {
        await capture(0);
      } catch (e) {
        live = null;
        await deps.removeSession(folder).catch(() => undefined);
        throw e;
      }
      set({ session: freshSession(manifest, 'recording') });
    },

    async pause() {
      const s = get().session;
      if (!s || s.state !== 'recording' || !live) return;
      patch({ state: 'paused' });
      await live.capture?.pause().catch(() => undefined);
      live.recorder?.flush();
      await live.recorder?.drain();
    },

    async resume() {
      const s = get().session;
      if (!s || s.state !== 'paused' || !live) return;
      await live.capture?.resume().catch(() => undefined);
      patch({ state: 'recording' });
    },

    addNote(text) {
      const s = get().session;
      const l = live;
      const body = text.trim();
      if (!s || !l || !body || (s.state !== 'recording' && s.state !== 'paused')) return;
      const note = { text: body, atSec: Math.floor(l.recorder?.elapsedSec ?? s.elapsedSec) };
      l.manifest.notes.push(note);
      void writeNow(l);
      patch({ notes: [...s.notes, note] });
    },

    setMode(mode) {
      const s = get().session;
      const l = live;
      if (!s || !l || s.mode === mode || (s.state !== 'recording' && s.state !== 'paused')) return;
      l.manifest.mode = mode;
      void writeNow(l);
      patch({ mode });
    },

    async stop() {
      const s = get().session;
      const l = live;
      if (!s || !l || (s.state !== 'recording' && s.state !== 'paused') || l.stopping) return;
      l.stopping = true;
      await release();
      l.manifest.closed = true;
      await deps.writeManifest(l.folder, l.manifest).catch((e) => console.error('[Zudavod] manifest write failed:', e));
      patch({ state: 'transcribing', elapsedSec: l.recorder?.elapsedSec ?? s.elapsedSec, transcribeProgress: { pct: 0, segDone: 0, segTotal: l.manifest.segments.length } });
      await archiveThenPipeline();
    },

    async retry() {
      const s = get().session;
      if (!s || s.state !== 'error' || !live) return;
      patch({ state: 'transcribing', error: null });
      if (!get().session?.audioPath && live.manifest.segments.length > 0) {
        try {
          patch({ audioPath: await archiveAudio(live.folder, live.manifest, deps.archive) });
        } catch (e) {
          console.error('[Zudavod] archive failed:', errorText(e));
          patch({ error: minutesErrorText(e) });
        }
      }
      await runPipeline();
    },

    async detectUnfinished() {
      try {
        const own = get().session ? live?.folder : undefined;
        const found = (await deps.listSessions()).find((x) => x.folder !== own && x.manifest !== null && x.manifest.segments.length > 0);
        set({ recoverable: found ? { folder: found.folder, manifest: found.manifest! } : null });
      } catch (e) {
        console.warn('[Zudavod] looking for unfinished sessions failed:', errorText(e));
      }
    },

    async resumeRecording() {
      const r = get().recoverable;
      if (!r || busy() || r.manifest.closed) return;
      live = { folder: r.folder, manifest: r.manifest, recorder: null, capture: null };
      await deps.writeManifest(r.folder, r.manifest);
      try {
        await capture(r.manifest.elapsedSec);
      } catch (e) {
        live = null;
        throw e;
      }
      set({ recoverable: null, session: freshSession(r.manifest, 'recording') });
    },

    async recoverAndTranscribe() {
      const r = get().recoverable;
      if (!r || busy()) return;
      live = { folder: r.folder, manifest: r.manifest, recorder: null, capture: null };
      r.manifest.closed = true;
      await deps.writeManifest(r.folder, r.manifest);
      set({
        recoverable: null,
        session: { ...freshSession(r.manifest, 'transcribing'), transcribeProgress: { pct: 0, segDone: 0, segTotal: r.manifest.segments.length } },
      });
      await archiveThenPipeline();
    },

    async discardRecoverable() {
      const r = get().recoverable;
      if (!r) return;
      await deps.removeSession(r.folder);
      set({ recoverable: null });
    },

    // Live insights are not produced on this platform: these have nothing to act on.
    sealDecision: () => undefined,
    noteHomework: () => undefined,
    ignoreInsight: () => undefined,
    revokeDecision: () => undefined,
  };
});

// Under test: the live session's folder.
export function liveSessionFolder(): string | null {
  return live?.folder ?? null;
}
