/// <reference types="vite/client" />
// The microphone: one channel with echo cancellation and noise suppression, an
// audio context at its default rate, and the "minutes-pcm" worklet (a file of the
// app itself, as the page's policy allows only its own scripts) posting blocks.
import workletUrl from './minutes-pcm.worklet.js?url';

export const WORKLET_URL = workletUrl;

export interface Capture {
  rate: number;
  pause(): Promise<void>;
  resume(): Promise<void>;
  close(): Promise<void>;
}

export async function openCapture(onBlock: (block: Float32Array) => void): Promise<Capture> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
  let ctx: AudioContext | null = null;
  try {
    ctx = new AudioContext();
    await ctx.audioWorklet.addModule(workletUrl);
    const source = ctx.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(ctx, 'minutes-pcm', { numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1 });
    node.port.onmessage = (e: MessageEvent) => {
      if (e.data instanceof Float32Array) onBlock(e.data);
    };
    source.connect(node);
    node.connect(ctx.destination);
    const c = ctx;
    return {
      rate: c.sampleRate,
      pause: () => c.suspend(),
      resume: () => c.resume(),
      async close() {
        node.port.onmessage = null;
        node.port.close();
        try {
          source.disconnect();
          node.disconnect();
        } catch {
          // already apart
        }
        await c.close().catch(() => undefined);
        stream.getTracks().forEach((t) => t.stop());
      },
    };
  } catch (e) {
    await ctx?.close().catch(() => undefined);
    stream.getTracks().forEach((t) => t.stop());
    throw e;
  }
}

// Renders `samples` through the same worklet offline and hands each block to `onBlock`
// (the window tests check the recorder against their own downsample this way).
export async function renderThroughWorklet(samples: Float32Array, rate: number, onBlock: (block: Float32Array) => void): Promise<void> {
  const ctx = new OfflineAudioContext(1, samples.length, rate);
  await ctx.audioWorklet.addModule(workletUrl);
  const buffer = ctx.createBuffer(1, samples.length, rate);
  buffer.copyToChannel(samples, 0);
  const src = ctx.createBufferSource();
  src.buffer = buffer;
  const node = new AudioWorkletNode(ctx, 'minutes-pcm', { numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1 });
  let received = 0;
  node.port.onmessage = (e: MessageEvent) => {
    if (e.data instanceof Float32Array) {
      received += e.data.length;
      onBlock(e.data);
    }
  };
  src.connect(node);
  node.connect(ctx.destination);
  src.start();
  await ctx.startRendering();
  // Messages of the last blocks may still be on their way.
  const deadline = Date.now() + 3000;
  while (received < samples.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
}
