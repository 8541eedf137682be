// Opening a search hit where it lies: an audio file or hit in the audio engine at
// the hit's start, a text, PDF, image or video hit in its file at its locator
// (the editor and the media viewer take it), anything else as the whole file.
import { AUDIO_ENGINE, service, useAppStore } from '../../workbench';
import { hitModality } from './logic/search';

interface Locator {
  kind?: unknown;
  ms_range?: unknown;
}

const POSITIONED = new Set(['text', 'pdf', 'image', 'video']);

export function isAudioHit(path: string, locator: unknown, mediaType?: string): boolean {
  return (locator as Locator | undefined)?.kind === 'audio' || mediaType === 'audio' || hitModality(path) === 'audio';
}

// The start of an audio hit's millisecond range; 0 for other locators.
export function audioSeekMs(locator: unknown): number {
  const l = locator as Locator | undefined;
  if (l?.kind !== 'audio' || !Array.isArray(l.ms_range)) return 0;
  const start = l.ms_range[0];
  return typeof start === 'number' && Number.isFinite(start) && start > 0 ? Math.floor(start) : 0;
}

export function openSearchHit(path: string, locator?: unknown, mediaType?: string): void {
  const app = useAppStore.getState();
  if (isAudioHit(path, locator, mediaType)) {
    app.openTab(AUDIO_ENGINE);
    const play = service('audio-open-at');
    if (play) void play(path, audioSeekMs(locator)).catch((e) => console.warn('[Search] audio did not open:', e));
    else console.warn('[Search] no audio engine to play', path);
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
