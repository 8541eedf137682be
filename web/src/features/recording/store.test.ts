// The session's way through the store on the real core's Vault door: capture and
// the session folder are stand-ins in memory, the archive lands in a real Vault.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { vi } from 'vitest';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../test-support/native-host';
import { invoke } from '../../platform/ipc';
import { useAppStore } from '../../workbench';
import { parseManifest, serializeManifest, type SessionManifest } from './manifest';
import { setRecordingDeps, useRecordingStore } from './store';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

const NOTICE = 'whisper.cpp (非 macOS 端 · 留槽后版填)';
const RATE = 48_000;

let vault: string;
// The host's own sessions folder: the core reads the segments from there.
let sessionsOnDisk: string;
const folders = new Map<string, Map<string, Uint8Array | string>>();
let onBlock: ((b: Float32Array) => void) | null = null;
let asr: (a: { audioPath: string }) => Promise<unknown>;

function feed(seconds: number, value = 0.2) {
  for (let i = 0; i < (seconds * RATE) / 480; i++) onBlock!(new Float32Array(480).fill(value));
}

const settle = () => new Promise((r) => setTimeout(r, 20));

beforeAll(() => {
  if (!nativeHostBinary()) return;
  vault = mkdtempSync(join(tmpdir(), 'sv-rec-vault-'));
  sessionsOnDisk = join(startNativeHost([vault]).home, 'data/io.sarvoketra.app/MinutesSessions');
});
afterAll(async () => {
  await stopNativeHost();
  if (vault) rmSync(vault, { recursive: true, force: true });
});

beforeEach(() => {
  folders.clear();
  useAppStore.setState({ vaultPath: vault });
  useRecordingStore.setState({ session: null, recoverable: null });
  asr = async () => { throw NOTICE; };
  let clock = new Date(2025, 4, 2, 9, 5, 7).getTime();
  setRecordingDeps({
    now: () => (clock += 1000),
    openCapture: async (cb) => {
      onBlock = cb;
      return { rate: RATE, pause: async () => undefined, resume: async () => undefined, close: async () => { onBlock = null; } };
    },
    sessionFolder: async (id) => `/data/MinutesSessions/${id}`,
    writeManifest: async (f, m) => { (folders.get(f) ?? folders.set(f, new Map()).get(f)!).set('session.json', serializeManifest(m)); },
    writeSegment: async (f, name, bytes) => {
      folders.get(f)!.set(name, bytes);
      mkdirSync(join(sessionsOnDisk, basename(f)), { recursive: true });
      writeFileSync(join(sessionsOnDisk, basename(f), name), bytes);
    },
    writeTranscript: async (f, text) => { folders.get(f)!.set('transcript.md', text); },
    listSessions: async () => [...folders].map(([folder, files]) => ({ folder, manifest: parseManifest(String(files.get('session.json'))) })),
    removeSession: async (f) => { folders.delete(f); },
    archive: {
      vaultPath: () => useAppStore.getState().vaultPath,
      mergeSegments: (path, f, names) => invoke('audio_archive_session', { path, session: basename(f), segments: [...names] }),
      removeSession: async (f) => { folders.delete(f); },
    },
    transcribe: { models: () => [{ id: 'whisper-small', state: 'active' }], call: (a) => asr(a), dataDir: async () => '/data' },
  });
});

const manifestOf = (f: string): SessionManifest => parseManifest(String(folders.get(f)!.get('session.json')))!;

describe.skipIf(!nativeHostBinary())('a Zudavod session', () => {
  it('65 s with a note and a pause: three segments, one WAV in Zudavod/, then the notice leaves it in error with retry', async () => {
    const s = useRecordingStore.getState();
    await s.start('quick');
    const folder = [...folders.keys()][0];
    feed(20);
    s.addNote('  budget  ');
    await s.pause();
    await settle();
    // The pause wrote the partial segment at once.
    expect(manifestOf(folder).segments.map((x) => x.seconds)).toEqual([20]);
    feed(1); // blocks while paused are not taken
    await s.resume();
    feed(45);
    await s.stop();
    const session = useRecordingStore.getState().session!;
    expect(session.state).toBe('error');
    expect(session.error).toBe(NOTICE);
    const m = manifestOf(folder);
    expect(m.closed).toBe(true);
    expect(m.segments.map((x) => [x.file, x.samples])).toEqual([['seg-000.wav', 320_000], ['seg-001.wav', 480_000], ['seg-002.wav', 240_000]]);
    expect(m.notes).toEqual([{ text: 'budget', atSec: 20 }]);
    expect(session.audioPath).toMatch(/^Zudavod\/Quick note \d{8}-\d{6}\.wav$/);
    const wav = join(vault, session.audioPath!);
    expect(statSync(wav).size).toBe(44 + 2 * 1_040_000);
    expect(readdirSync(join(vault, 'Zudavod')).filter((n) => n.endsWith('.md'))).toEqual([]);
    // The recording stays: retry runs the pipeline again without archiving twice.
    asr = async () => ({ text: 'hello world' });
    await useRecordingStore.getState().retry();
    const done = useRecordingStore.getState().session!;
    expect(done.state).toBe('done');
    expect(readFileSync(done.archivePath!, 'utf8')).toContain('"sarv:original_file": "Zudavod/');
    expect(readFileSync(done.archivePath!, 'utf8')).toContain('- ▶ 00:20 — budget');
    expect(folders.has(folder)).toBe(false);
  });

  it('keeps the session folder when the WAV in the Vault is not whole, and offers it again', async () => {
    asr = async () => ({ text: 'words' });
    const s = useRecordingStore.getState();
    await s.start('meeting');
    const folder = [...folders.keys()][0];
    feed(2);
    // The Vault is gone when the archive runs: no WAV, so the folder must stay.
    useAppStore.setState({ vaultPath: null });
    await s.stop();
    expect(useRecordingStore.getState().session!.state).toBe('error');
    expect(folders.has(folder)).toBe(true);
    useAppStore.setState({ vaultPath: vault });
    useRecordingStore.setState({ session: null });
    await useRecordingStore.getState().detectUnfinished();
    expect(useRecordingStore.getState().recoverable?.folder).toBe(folder);
    await useRecordingStore.getState().recoverAndTranscribe();
    expect(useRecordingStore.getState().session!.state).toBe('done');
    expect(folders.has(folder)).toBe(false);
  });

  it('recovery: no segments is not offered; resume continues the count; discard removes the folder', async () => {
    folders.set('/data/MinutesSessions/empty', new Map([['session.json', serializeManifest({ id: 'empty', mode: 'quick', startedAt: 1, elapsedSec: 0, segments: [], notes: [], closed: false })]]));
    folders.set('/data/MinutesSessions/broken', new Map([['session.json', '{"id": "broken", "mode": ']]));
    await useRecordingStore.getState().detectUnfinished();
    expect(useRecordingStore.getState().recoverable).toBeNull();
    const open: SessionManifest = { id: 'open', mode: 'quick', startedAt: 1, elapsedSec: 30, segments: [{ file: 'seg-000.wav', seconds: 30, samples: 480_000 }], notes: [{ text: 'n', atSec: 3 }], closed: false };
    folders.set('/data/MinutesSessions/open', new Map<string, string | Uint8Array>([['session.json', serializeManifest(open)]]));
    await useRecordingStore.getState().detectUnfinished();
    expect(useRecordingStore.getState().recoverable?.manifest.id).toBe('open');
    await useRecordingStore.getState().resumeRecording();
    expect(useRecordingStore.getState().session).toMatchObject({ state: 'recording', notes: [{ text: 'n', atSec: 3 }] });
    feed(2);
    await useRecordingStore.getState().pause();
    await settle();
    expect(manifestOf('/data/MinutesSessions/open')).toMatchObject({ elapsedSec: 32, segments: [{ file: 'seg-000.wav' }, { file: 'seg-001.wav', samples: 32_000 }] });
    // A start is refused while a session runs.
    await useRecordingStore.getState().start('quick');
    expect(folders.size).toBe(3);
    useRecordingStore.setState({ session: null });
    folders.delete('/data/MinutesSessions/empty');
    await useRecordingStore.getState().detectUnfinished();
    await useRecordingStore.getState().discardRecoverable();
    expect(folders.has('/data/MinutesSessions/open')).toBe(false);
    expect(useRecordingStore.getState().recoverable).toBeNull();
  });

  it('a refused microphone leaves no session and no folder', async () => {
    setRecordingDeps({ openCapture: async () => { throw new DOMException('denied', 'NotAllowedError'); } });
    await expect(useRecordingStore.getState().start('quick')).rejects.toThrow('denied');
    expect(useRecordingStore.getState().session).toBeNull();
    expect(folders.size).toBe(0);
    expect(existsSync(join(vault, 'nothing'))).toBe(false);
  });
});
