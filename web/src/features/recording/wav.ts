// Segment audio: 16 kHz mono 16-bit PCM in canonical 44-byte WAV files, and the
// steps between the microphone's float blocks and those files.

export const SEGMENT_RATE = 16_000;
export const SEGMENT_SECONDS = 30;
export const WAV_HEADER_BYTES = 44;

// Errors thrown here carry an interface text key as their message.
export const ERR_EMPTY_SESSION = 'minutes.err_empty_session';
export const ERR_BAD_SEGMENT = 'minutes.err_bad_segment';

// "seg-000.wav", "seg-001.wav", ...
export function segmentFileName(index: number): string {
  return `seg-${String(index).padStart(3, '0')}.wav`;
}

// The level of one render block: root mean square × 3, at most 1.
export function rmsLevel(block: Float32Array): number {
  if (block.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < block.length; i++) sum += block[i] * block[i];
  return Math.min(1, Math.sqrt(sum / block.length) * 3);
}

export function joinBlocks(blocks: readonly Float32Array[]): Float32Array {
  let n = 0;
  for (const b of blocks) n += b.length;
  const out = new Float32Array(n);
  let at = 0;
  for (const b of blocks) {
    out.set(b, at);
    at += b.length;
  }
  return out;
}

// Linear interpolation to 16 kHz without filtering; a 16 kHz source is kept.
export function downsampleTo16k(x: Float32Array, sourceRate: number): Float32Array {
  if (sourceRate === SEGMENT_RATE) return x;
  const n = x.length;
  const r = sourceRate / SEGMENT_RATE;
  const count = Math.floor(n / r);
  const out = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    const pos = i * r;
    const k = Math.floor(pos);
    const f = pos - k;
    out[i] = x[k] * (1 - f) + x[Math.min(k + 1, n - 1)] * f;
  }
  return out;
}

function writeHeader(view: DataView, rate: number, dataBytes: number): void {
  const ascii = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) view.setUint8(at + i, s.charCodeAt(i));
  };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, dataBytes, true);
}

// A segment file: clamped to [-1, 1], scaled by 32768 below zero and 32767 above,
// fraction dropped.
export function encodePcm16Wav(samples: Float32Array, rate = SEGMENT_RATE): Uint8Array {
  const out = new Uint8Array(WAV_HEADER_BYTES + samples.length * 2);
  const view = new DataView(out.buffer);
  writeHeader(view, rate, samples.length * 2);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(WAV_HEADER_BYTES + i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
  }
  return out;
}

function tag(bytes: Uint8Array, at: number): string {
  return String.fromCharCode(...bytes.subarray(at, at + 4));
}

// The rate of a segment file, or null when it is not one this program writes.
function segmentRate(part: Uint8Array): number | null {
  if (part.length < WAV_HEADER_BYTES || tag(part, 0) !== 'RIFF' || tag(part, 8) !== 'WAVE') return null;
  const view = new DataView(part.buffer, part.byteOffset, part.byteLength);
  if (view.getUint16(20, true) !== 1 || view.getUint16(22, true) !== 1 || view.getUint16(34, true) !== 16) return null;
  return view.getUint32(24, true);
}

// The data bytes of a part: from offset 44, the length at offset 40 cut to what is there.
function dataOf(part: Uint8Array): Uint8Array {
  const view = new DataView(part.buffer, part.byteOffset, part.byteLength);
  const declared = view.getUint32(40, true);
  return part.subarray(WAV_HEADER_BYTES, Math.min(part.length, WAV_HEADER_BYTES + declared));
}

// Merges segment files into one WAV at the first part's rate.
export function concatPcm16Wavs(parts: readonly Uint8Array[]): Uint8Array {
  if (parts.length === 0) throw new Error(ERR_EMPTY_SESSION);
  const rate = segmentRate(parts[0]);
  if (rate === null) throw new Error(ERR_BAD_SEGMENT);
  const datas: Uint8Array[] = [];
  let total = 0;
  for (const p of parts) {
    if (segmentRate(p) !== rate) throw new Error(ERR_BAD_SEGMENT);
    const d = dataOf(p);
    // An odd byte count would shift every later sample: keep whole samples only.
    const whole = d.subarray(0, d.length - (d.length % 2));
    datas.push(whole);
    total += whole.length;
  }
  const out = new Uint8Array(WAV_HEADER_BYTES + total);
  writeHeader(new DataView(out.buffer), rate, total);
  let at = WAV_HEADER_BYTES;
  for (const d of datas) {
    out.set(d, at);
    at += d.length;
  }
  return out;
}

// The samples of a WAV this module wrote, as floats (for tests and checks).
export function decodePcm16Wav(wav: Uint8Array): { rate: number; samples: Float32Array } {
  const rate = segmentRate(wav);
  if (rate === null) throw new Error(ERR_BAD_SEGMENT);
  const d = dataOf(wav);
  const view = new DataView(d.buffer, d.byteOffset, d.byteLength);
  const out = new Float32Array(Math.floor(d.length / 2));
  for (let i = 0; i < out.length; i++) {
    const v = view.getInt16(i * 2, true);
    out[i] = v < 0 ? v / 32768 : v / 32767;
  }
  return { rate, samples: out };
}
