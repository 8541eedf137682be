// The editor's own state: outline, toasts, the image view and the create prompt.
import { create } from 'zustand';
import { t as translate } from '../../platform/i18n';

interface EditorUiState {
  outlineOpen: boolean;
  lightbox: string | null;
  toast: string | null;
  confirmCreate: { name: string } | null;
  set(p: Partial<EditorUiState>): void;
  toggleOutline(): void;
  showToast(text: string, ms: number): void;
  t: typeof translate;
}

let timer: ReturnType<typeof setTimeout> | undefined;

export const useEditorUi = create<EditorUiState>((set, get) => ({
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
}));
