import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { compileLocalChatTitle } from '../history/titles';
import { formatVoiceLength, microphoneErrorText, pickRecordingType, prepareVoiceTurn, recordingExtension, voiceMessageContent } from './voice';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

describe('voice messages', () => {
  it('records in the first supported type and names the file after it', () => {
    expect(pickRecordingType(() => true)).toBe('audio/webm');
    // This web view records MP4 (AAC) only.
    expect(pickRecordingType((t) => t === 'audio/mp4')).toBe('audio/mp4');
    expect(pickRecordingType(() => false)).toBeNull();
    expect(['audio/mp4; codecs=mp4a', 'audio/ogg', 'audio/webm;codecs=opus', 'audio/wav', ''].map(recordingExtension)).toEqual(['m4a', 'ogg', 'webm', 'wav', 'webm']);
  });

  it('shows the length as m:ss in the message and mm:ss while recording', () => {
    expect([0, 999, 5_400, 65_000, 600_000].map((ms) => formatVoiceLength(ms))).toEqual(['0:00', '0:00', '0:05', '1:05', '10:00']);
    expect(formatVoiceLength(65_000, true)).toBe('01:05');
    expect(voiceMessageContent('audio_7.m4a', 5_400)).toBe('[🎙 Voice (0:05)](<assets/audio_7.m4a>)');
    expect(voiceMessageContent(null, 5_400)).toBe('Voice message (0:05)');
    expect(compileLocalChatTitle(voiceMessageContent('audio_7.m4a', 5_400))).toBe('🎙 Voice (0:05)');
  });

  it('says why the microphone could not be used', () => {
    const err = (name: string, message = '') => Object.assign(new Error(message), { name });
    expect(microphoneErrorText(err('NotAllowedError'))).toBe('Microphone access was denied. Allow it to record a voice message.');
    expect(microphoneErrorText(err('NotFoundError'))).toBe('No microphone was found.');
    expect(microphoneErrorText(err('AbortError', 'device busy'))).toBe('The microphone could not be used: device busy');
  });

  it('stores the recording in the assets and sends it as the only file', async () => {
    const vault = mkdtempSync(join(tmpdir(), 'sv-voice-'));
    try {
      const turn = await prepareVoiceTurn(vault, { blob: new Blob([new Uint8Array([1, 2, 3])], { type: 'audio/mp4' }), type: 'audio/mp4', ms: 3_200 }, 42);
      expect(turn.display).toBe('[🎙 Voice (0:03)](<assets/audio_42.m4a>)');
      expect(turn.file).toEqual({ name: 'voice_42.m4a', type: 'audio', mimeType: 'audio/mp4', data: 'AQID' });
      const assets = join(vault, 'SARVOKETRA/history/assets');
      expect(readdirSync(assets)).toEqual(['audio_42.m4a']);
      expect([...readFileSync(join(assets, 'audio_42.m4a'))]).toEqual([1, 2, 3]);
    } finally {
      rmSync(vault, { recursive: true, force: true });
    }
  });
});
