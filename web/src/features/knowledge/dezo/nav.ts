// Which list the Vavodo Dezo sidebar shows and which overlay lies over it; a request
// to open the endorsement inbox waits here until the sidebar is shown.
import { create } from 'zustand';

export type DezoView = 'islands' | 'timeline' | 'archived';
export type DezoOverlay = 'detail' | 'recall' | 'inbox' | null;

interface DezoNavState {
  view: DezoView;
  overlay: DezoOverlay;
  pendingOpenInbox: boolean;
  setView(v: DezoView): void;
  setOverlay(o: DezoOverlay): void;
  requestOpenInbox(): void;
  consumePendingInbox(): void;
}

export const useDezoNav = create<DezoNavState>((set, get) => ({
  view: 'islands',
  overlay: null,
  pendingOpenInbox: false,
  setView: (view) => set({ view }),
  setOverlay: (overlay) => set({ overlay }),
  requestOpenInbox: () => set({ pendingOpenInbox: true }),
  consumePendingInbox: () => {
    if (get().pendingOpenInbox) set({ pendingOpenInbox: false, overlay: 'inbox' });
  },
}));
