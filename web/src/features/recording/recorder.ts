// From render blocks to segment files: blocks gather until 30 source seconds, then
// become one 16 kHz segment, written behind every earlier one (one chain, so
// segments land in order) and recorded in the manifest after its file is whole.
import type { SessionManifest } from './manifest';
import { SEGMENT_SECONDS, downsampleTo16k, encodePcm16Wav, joinBlocks, rmsLevel, segmentFileName } from './wav';

export interface SegmentSink {
  writeSegment(name: string, bytes: Uint8Array): Promise<void>;
  writeManifest(m: SessionManifest): Promise<void>;
}

export class SegmentRecorder {
  private blocks: Float32Array[] = [];
  private buffered = 0;
  private sourceSamples = 0;
  private flushedSamples = 0;
  private nextIndex: number;
  private chain: Promise<void> = Promise.resolve();
  writeError: unknown = null;

  constructor(
    readonly manifest: SessionManifest,
    private readonly sink: SegmentSink,
    readonly sourceRate: number,
    private readonly baseSec: number,
  ) {
    this.nextIndex = manifest.segments.length;
  }

  get elapsedSec(): number {
    return this.baseSec + this.sourceSamples / this.sourceRate;
  }

  // Takes one block; answers its level.
  push(block: Float32Array): number {
    this.blocks.push(block);
    this.buffered += block.length;
    this.sourceSamples += block.length;
    if (this.buffered >= SEGMENT_SECONDS * this.sourceRate) this.flush();
    return rmsLevel(block);
  }

  // Turns the buffered blocks into the next segment (nothing when empty) and queues its write.
  flush(): void {
    if (this.buffered === 0) return;
    const source = joinBlocks(this.blocks);
    this.blocks = [];
    this.buffered = 0;
    this.flushedSamples += source.length;
    const samples = downsampleTo16k(source, this.sourceRate);
    const bytes = encodePcm16Wav(samples);
    const name = segmentFileName(this.nextIndex++);
    const seconds = source.length / this.sourceRate;
    const elapsed = this.baseSec + this.flushedSamples / this.sourceRate;
    const m = this.manifest;
    this.chain = this.chain.then(async () => {
      try {
        await this.sink.writeSegment(name, bytes);
        m.segments.push({ file: name, seconds, samples: samples.length });
        m.elapsedSec = elapsed;
        await this.sink.writeManifest(m);
      } catch (e) {
        this.writeError = e;
        console.error(`[Zudavod] segment ${name} was not written:`, e);
      }
    });
  }

  // Resolves when every queued write has ended.
  drain(): Promise<void> {
    return this.chain;
  }

  // Runs `work` after the queued writes (manifest changes keep their order).
  queue(work: () => Promise<void>): Promise<void> {
    this.chain = this.chain.then(work).catch((e) => {
      console.error('[Zudavod] manifest write failed:', e);
    });
    return this.chain;
  }
}
