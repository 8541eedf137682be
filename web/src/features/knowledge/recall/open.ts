// Opening a recalled hit: its path made absolute; an audio hit plays in the audio
// engine from its start, every other hit opens its file.
import type { RecallHit } from '../../../platform/ipc/commands';
import { openAudioHit, useAppStore } from '../../../workbench';
import { effectiveMediaType, hitAbsolutePath } from './logic';

export function openRecallHit(vaultPath: string, hit: Pick<RecallHit, 'file_path' | 'media_type' | 'locator'>): void {
  const path = hitAbsolutePath(vaultPath, hit.file_path);
  if (effectiveMediaType(hit) === 'audio' || hit.locator?.kind === 'audio') openAudioHit(path, hit.locator);
  else useAppStore.getState().openFile(path);
}
