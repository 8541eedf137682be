// What the window tests reach under automation: the stores, and the worklet path
// rendered offline.
import { archiveAudio } from './archive';
import { renderThroughWorklet } from './capture';
import { readManifest } from './session-io';
import { useAppStore } from '../../workbench';
import { useMinutesListStore } from './list-store';
import { localModelService } from './models/service';
import { SegmentRecorder } from './recorder';
import { newManifest } from './manifest';
import { useRecordingStore, liveSessionFolder } from './store';
import { decodePcm16Wav } from './wav';

export function recordingProbe() {
  return {
    store: useRecordingStore,
    list: useMinutesListStore,
    models: localModelService,
    liveSessionFolder,
    // Archives a session folder as "End" does; answers the WAV's path and the milliseconds it took.
    async archiveFolder(folder: string): Promise<{ path: string; ms: number }> {
      const m = await readManifest(folder);
      if (!m) throw new Error('no manifest');
      const t0 = performance.now();
      const path = await archiveAudio(folder, m, { vaultPath: () => useAppStore.getState().vaultPath });
      return { path, ms: performance.now() - t0 };
    },
    // Renders `samples` at `rate` through the worklet and the segment recorder;
    // answers each segment's samples as numbers.
    async offline(samples: number[], rate: number): Promise<number[][]> {
      const segments: number[][] = [];
      const m = newManifest('offline', 'quick', 0);
      const rec = new SegmentRecorder(m, {
        writeSegment: async (_name, bytes) => { segments.push(Array.from(decodePcm16Wav(bytes).samples)); },
        writeManifest: async () => undefined,
      }, rate, 0);
      await renderThroughWorklet(Float32Array.from(samples), rate, (b) => rec.push(b));
      rec.flush();
      await rec.drain();
      return segments;
    },
  };
}
