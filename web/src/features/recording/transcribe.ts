// Transcription of a session, segment by segment, through the native entry point
// with the installed model chosen here.
import { joinPath } from '../../base/paths';
import { invoke } from '../../platform/ipc';
import type { LocalModelEntry } from '../../platform/ipc/commands';
import type { SessionManifest } from './manifest';
import { appDataDir } from './session-io';
import { ERR_EMPTY_SESSION } from './wav';

export const ERR_NO_MODEL = 'minutes.err_no_model';
export const ERR_EMPTY_TRANSCRIPT = 'minutes.err_empty_transcript';

export type AsrTier = 'large_v3_turbo' | 'small';

// "whisper-large-v3-turbo" → "large_v3_turbo".
export function modelIdToTier(id: string): string {
  return id.replace(/^whisper-/, '').replace(/-/g, '_');
}

export interface TierModel {
  id: string;
  state: 'downloading' | 'active' | 'installed' | 'available';
}

// The active installed model, else the first present of turbo and small.
export function pickInstalledTier(models: readonly TierModel[]): { id: string; tier: AsrTier } {
  const ready = models.filter((m) => m.state === 'installed' || m.state === 'active');
  const chosen = ready.find((m) => m.state === 'active')?.id
    ?? ['whisper-large-v3-turbo', 'whisper-small'].find((id) => ready.some((m) => m.id === id));
  if (chosen !== 'whisper-large-v3-turbo' && chosen !== 'whisper-small') throw new Error(ERR_NO_MODEL);
  return { id: chosen, tier: modelIdToTier(chosen) as AsrTier };
}

export interface TranscribeDeps {
  models: () => readonly TierModel[];
  call?: (args: { audioPath: string; modelsDir: string; tier: AsrTier }) => Promise<unknown>;
  dataDir?: () => Promise<string>;
}

export type Progress = (done: number, total: number) => void;
export type Stage = (stage: string) => void;

export async function transcribeSession(folder: string, manifest: SessionManifest, onProgress: Progress, onStage: Stage, deps: TranscribeDeps): Promise<string> {
  if (manifest.segments.length === 0) throw new Error(ERR_EMPTY_SESSION);
  const modelsDir = `${(await (deps.dataDir ?? appDataDir)()).replace(/[\\/]+$/, '')}/Models`;
  const { tier } = pickInstalledTier(deps.models());
  const call = deps.call ?? ((a) => invoke('asr_spike_transcribe', a));
  const texts: string[] = [];
  const total = manifest.segments.length;
  onProgress(0, total);
  for (let i = 0; i < total; i++) {
    onStage('minutes.stage_transcribing');
    const answer = await call({ audioPath: joinPath(folder, manifest.segments[i].file), modelsDir, tier });
    const text = answer && typeof answer === 'object' && typeof (answer as { text?: unknown }).text === 'string' ? (answer as { text: string }).text.trim() : '';
    if (text) texts.push(text);
    onProgress(i + 1, total);
  }
  const joined = texts.join('\n\n');
  if (!joined) throw new Error(ERR_EMPTY_TRANSCRIPT);
  return joined;
}

export type { LocalModelEntry };
