import { create } from 'zustand';

// The window's application store: for now, the bridge check and the events seen.
interface AppState {
  ping: string | null;
  pingError: string | null;
  events: string[];
  frameProbe: string | null;
  setPing: (ping: string | null, error?: string | null) => void;
  addEvent: (e: string) => void;
  setFrameProbe: (s: string) => void;
}

export const useAppStore = create<AppState>((set) => ({
  ping: null,
  pingError: null,
  events: [],
  frameProbe: null,
  setPing: (ping, error = null) => set({ ping, pingError: error }),
  addEvent: (e) => set((s) => ({ events: [...s.events, e] })),
  setFrameProbe: (frameProbe) => set({ frameProbe }),
}));
