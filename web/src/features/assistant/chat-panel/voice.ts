// Voice messages: recording through the web view's media recorder (the first type
// it supports of webm, mp4, ogg and wav, in 100 ms chunks), the recording stored in
// the history's assets, and the turn that asks the model to listen to it.
import { t } from '../../../platform/i18n';
import { useAppStore } from '../../../workbench';
import { assetsDir, bytesToBase64 } from './attachments';
import { useChatStore } from './store';

import { vaultFs } from '../../../platform/vault/vault-files';
export const RECORDING_TYPES = ['audio/webm', 'audio/mp4', 'audio/ogg', 'audio/wav'] as const;
export const VOICE_PROMPT = 'Please listen to my voice message and respond.';

export function pickRecordingType(isTypeSupported: (type: string) => boolean): string | null {
  return RECORDING_TYPES.find((type) => isTypeSupported(type)) ?? null;
}

// The file extension of a recording of that type ("audio/mp4; codecs=…" is m4a).
export function recordingExtension(type: string): string {
  const base = type.split(';')[0].trim().toLowerCase();
  if (base === 'audio/mp4') return 'm4a';
  if (base === 'audio/ogg') return 'ogg';
  if (base === 'audio/wav') return 'wav';
  return 'webm';
}

// "m:ss" (the message) and "mm:ss" (the timer while recording).
export function formatVoiceLength(ms: number, padMinutes = false): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const m = String(Math.floor(total / 60));
  return `${padMinutes ? m.padStart(2, '0') : m}:${String(total % 60).padStart(2, '0')}`;
}

export function microphoneErrorText(error: unknown): string {
  const name = error instanceof Error || (typeof error === 'object' && error !== null && 'name' in error) ? String((error as { name: unknown }).name) : '';
  if (name === 'NotAllowedError' || name === 'SecurityError' || name === 'PermissionDeniedError') return t('chat.mic_denied');
  if (name === 'NotFoundError' || name === 'DevicesNotFoundError' || name === 'OverconstrainedError') return t('chat.mic_not_found');
  return t('chat.mic_generic_error', { error: error instanceof Error ? error.message || name : String(error) });
}

// The user message of a voice message: a link to the stored recording, or, when it
// could not be stored, the plain text.
export function voiceMessageContent(stored: string | null, ms: number): string {
  const length = formatVoiceLength(ms);
  return stored ? `[🎙 Voice (${length})](<assets/${stored}>)` : `Voice message (${length})`;
}

export interface Recording {
  blob: Blob;
  type: string;
  ms: number;
}

// One recording at a time. `start` answers an error text instead of throwing.
export class VoiceRecorder {
  private recorder: MediaRecorder | null = null;
  private stream: MediaStream | null = null;
  private chunks: Blob[] = [];
  private startedAt = 0;
  private type = '';

  get recording(): boolean {
    return this.recorder !== null;
  }

  elapsed(now = Date.now()): number {
    return this.recorder ? now - this.startedAt : 0;
  }

  async start(): Promise<string | null> {
    if (this.recorder) return null;
    if (typeof MediaRecorder === 'undefined' || !navigator.mediaDevices?.getUserMedia) {
      return t('chat.mic_generic_error', { error: 'recording is not supported here' });
    }
    const type = pickRecordingType((x) => MediaRecorder.isTypeSupported(x));
    if (!type) return t('chat.mic_generic_error', { error: 'no supported recording format' });
    try {
      this.stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      this.recorder = new MediaRecorder(this.stream, { mimeType: type });
    } catch (e) {
      this.release();
      return microphoneErrorText(e);
    }
    this.type = type;
    this.chunks = [];
    this.recorder.ondataavailable = (e) => {
      if (e.data.size > 0) this.chunks.push(e.data);
    };
    this.startedAt = Date.now();
    this.recorder.start(100);
    return null;
  }

  // Stops and answers the recording (null when nothing was recorded).
  async finish(): Promise<Recording | null> {
    const rec = this.recorder;
    if (!rec) return null;
    const ms = Date.now() - this.startedAt;
    // The recorder may have stopped by itself (the microphone went away).
    if (rec.state !== 'inactive') {
      await new Promise<void>((resolve) => {
        rec.onstop = () => resolve();
        rec.stop();
      });
    }
    const type = this.chunks[0]?.type || rec.mimeType || this.type;
    const blob = new Blob(this.chunks, { type });
    this.release();
    return blob.size > 0 ? { blob, type, ms } : null;
  }

  discard(): void {
    if (this.recorder && this.recorder.state !== 'inactive') this.recorder.stop();
    this.release();
  }

  private release(): void {
    this.stream?.getTracks().forEach((track) => track.stop());
    this.stream = null;
    this.recorder = null;
    this.chunks = [];
  }
}

export interface VoiceTurn {
  display: string;
  file: { name: string; type: 'audio'; mimeType: string; data: string };
}

// Stores the recording as "audio_<milliseconds>.<ext>" and answers what the turn sends.
export async function prepareVoiceTurn(vault: string, rec: Recording, millis = Date.now()): Promise<VoiceTurn> {
  const ext = recordingExtension(rec.type);
  const data = bytesToBase64(new Uint8Array(await rec.blob.arrayBuffer()));
  const stored = `audio_${millis}.${ext}`;
  const dir = assetsDir(vault);
  const ok = await vaultFs
    .mkdir(dir, true)
    .catch(() => undefined)
    .then(() => vaultFs.writeFile(`${dir}/${stored}`, data))
    .then(() => true, () => false);
  const mimeType = rec.type.split(';')[0].trim() || 'audio/webm';
  return { display: voiceMessageContent(ok ? stored : null, rec.ms), file: { name: `voice_${millis}.${ext}`, type: 'audio', mimeType, data } };
}

export function showVoiceError(text: string): void {
  useChatStore.getState().setIndicator(text);
  setTimeout(() => {
    if (useChatStore.getState().memoryIndicator === text) useChatStore.getState().setIndicator(null);
  }, 6000);
}

export const currentVault = () => useAppStore.getState().vaultPath;
