// The one forge-status notice shown while a crystal is forged from the active file.
// Publishing replaces the notice; anything but "processing" dismisses itself.
import { create } from 'zustand';

export type ForgePhase = 'processing' | 'complete' | 'notice' | 'error';
export interface ForgeStatus {
  phase: ForgePhase;
  message: string;
}

interface ForgeStatusState {
  status: ForgeStatus | null;
  publish: (status: ForgeStatus) => void;
  clear: () => void;
}

const COMPLETE_DISMISS_MS = 7000;
const OTHER_DISMISS_MS = 9000;
let timer: ReturnType<typeof setTimeout> | null = null;

function cancelTimer(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

export const useForgeStatusStore = create<ForgeStatusState>((set) => ({
  status: null,
  publish: (status) => {
    cancelTimer();
    set({ status: { phase: status.phase, message: status.message } });
    if (status.phase === 'processing') return;
    timer = setTimeout(() => {
      timer = null;
      set({ status: null });
    }, status.phase === 'complete' ? COMPLETE_DISMISS_MS : OTHER_DISMISS_MS);
  },
  clear: () => {
    cancelTimer();
    set({ status: null });
  },
}));
