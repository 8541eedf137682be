// Which view the sidebar shows (the card home or one of the registered views), and
// the add-to-project sheet's request. (Features ask each other for work through the
// typed services of the registry.)
import { create } from 'zustand';
import { service, slot } from './registry';
import { useAppStore } from './workspace/store';
import { AUDIO_ENGINE } from './workspace/surfaces';

interface SidebarNavState {
  view: string | null; // null: the card home
  isLibraryOpen: boolean;
  open(view: string | null): void;
  setLibraryOpen(open: boolean): void;
}

export const useSidebarNav = create<SidebarNavState>((set) => ({
  view: null,
  isLibraryOpen: false,
  open: (view) => set({ view }),
  setLibraryOpen: (isLibraryOpen) => set({ isLibraryOpen }),
}));

// The add-to-project sheet's request: Vault-relative paths and where they came
// from. Answers false when no sheet is mounted in this build (nothing is asked).
export type AddToProjectVia = 'folder' | 'pick' | 'recall';
export const useAddToProjectStore = create<{
  request: { relPaths: string[]; via: AddToProjectVia } | null;
  open(relPaths: string[], via: AddToProjectVia): void;
  close(): void;
}>((set) => ({
  request: null,
  open: (relPaths, via) => { if (relPaths.length) set({ request: { relPaths, via } }); },
  close: () => set({ request: null }),
}));

export function requestAddToProject(relPaths: string[], via: AddToProjectVia): boolean {
  if (!slot('add-to-project-sheet')) return false;
  useAddToProjectStore.getState().open(relPaths, via);
  return true;
}

// An audio file or hit opens in the audio engine's tab, at the start of the hit's
// millisecond range (0 for other locators). Every view that lists search or recall
// hits opens audio this way.
export function audioSeekMs(locator: unknown): number {
  const l = locator as { kind?: unknown; ms_range?: unknown } | undefined;
  if (l?.kind !== 'audio' || !Array.isArray(l.ms_range)) return 0;
  const start = l.ms_range[0];
  return typeof start === 'number' && Number.isFinite(start) && start > 0 ? Math.floor(start) : 0;
}

export function openAudioHit(path: string, locator?: unknown): void {
  useAppStore.getState().openTab(AUDIO_ENGINE);
  const play = service('audio-open-at');
  if (play) void play(path, audioSeekMs(locator)).catch((e) => console.warn('[Search] audio did not open:', e));
  else console.warn('[Search] no audio engine to play', path);
}

// A new project asked for from outside the projects tab (the chat's project pill):
// the tab opens with its new-project field.
export const useNewProjectRequest = create<{ pending: boolean; take(): boolean }>((set, get) => ({
  pending: false,
  take: () => {
    const was = get().pending;
    if (was) set({ pending: false });
    return was;
  },
}));

export function requestNewProject(): void {
  useNewProjectRequest.setState({ pending: true });
  useSidebarNav.getState().open('projects');
}
