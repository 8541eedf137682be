// Opening a search hit where it lies: an audio file or hit in the audio engine at
// the hit's start, a text, PDF, image or video hit in its file at its locator
// (the editor and the media viewer take it), anything else as the whole file.
import { audioSeekMs, openAudioHit, useAppStore } from '../../workbench';
import { hitModality } from './logic/search';

interface Locator {
  kind?: unknown;
  ms_range?: unknown;
}

const POSITIONED = new Set(['text', 'pdf', 'image', 'video']);

export function isAudioHit(path: string, locator: unknown, mediaType?: string): boolean {
  return (locator as Locator | undefined)?.kind === 'audio' || mediaType === 'audio' || hitModality(path) === 'audio';
}

export { audioSeekMs };

export function openSearchHit(path: string, locator?: unknown, mediaType?: string): void {
  const app = useAppStore.getState();
  if (isAudioHit(path, locator, mediaType)) {
    openAudioHit(path, locator);
    return;
  }
  const kind = (locator as Locator | undefined)?.kind;
  if (typeof kind === 'string' && POSITIONED.has(kind)) {
    app.setActiveFileWithLocator(path, locator);
    return;
  }
  if (kind !== undefined && kind !== 'whole_file') console.warn('[Search] a hit with a locator of another kind opens whole:', kind);
  app.openFile(path);
}
