// The editor's own state: the active document's text and whether it has unsaved
// changes, text queued to be typed into a document, the outline, toasts, the image
// view and the create prompt.
import { create } from 'zustand';
import { t as translate } from '../../platform/i18n';
import { useAppStore } from '../../workbench';

export interface TypewriterJob {
  path: string;
  text: string;
  mode: 'new' | 'append';
}

interface EditorUiState {
  activeFileContent: string;
  isDirty: boolean;
  // Text queued to be typed into a document, line by line ("new": the document starts empty).
  typewriterQueue: TypewriterJob | null;
  outlineOpen: boolean;
  lightbox: string | null;
  toast: string | null;
  confirmCreate: { name: string } | null;
  set(p: Partial<EditorUiState>): void;
  toggleOutline(): void;
  showToast(text: string, ms: number): void;
  t: typeof translate;
  setActiveFileContent(text: string): void;
  setDirty(dirty: boolean): void;
  setTypewriterQueue(job: TypewriterJob | null): void;
  // The scroll offset each surface had when it was left (0 when unknown).
  scrollPositions: ReadonlyMap<string, number>;
  saveScrollPosition(surface: string, offset: number): void;
  getScrollPosition(surface: string): number;
}

let timer: ReturnType<typeof setTimeout> | undefined;

export const useEditorUi = create<EditorUiState>((set, get) => ({
  activeFileContent: '',
  isDirty: false,
  typewriterQueue: null,
  outlineOpen: false,
  lightbox: null,
  toast: null,
  confirmCreate: null,
  set: (p) => set(p),
  toggleOutline: () => set({ outlineOpen: !get().outlineOpen }),
  showToast: (toast, ms) => {
    clearTimeout(timer);
    set({ toast });
    timer = setTimeout(() => set({ toast: null }), ms);
  },
  t: translate,
  setActiveFileContent: (activeFileContent) => set({ activeFileContent }),
  setDirty: (isDirty) => set({ isDirty }),
  setTypewriterQueue: (typewriterQueue) => set({ typewriterQueue }),
  scrollPositions: new Map(),
  saveScrollPosition: (surface, offset) => set({ scrollPositions: new Map(get().scrollPositions).set(surface, offset) }),
  getScrollPosition: (surface) => get().scrollPositions.get(surface) ?? 0,
}));

// Another document (or none) becoming active: nothing unsaved is pending for it, and with
// no document the text is empty.
useAppStore.subscribe(
  (s) => s.activeFile,
  (active) => useEditorUi.setState(active === null ? { isDirty: false, activeFileContent: '' } : { isDirty: false }),
);
