// The media feature's own store: whether the workstation overlay is open and who opened it.
import { create } from 'zustand';

interface MediaState {
  workstationOpen: boolean;
  invoker: HTMLElement | null;
  openWorkstation(invoker: HTMLElement | null): void;
  closeWorkstation(): void;
}

export const useMediaStore = create<MediaState>((set) => ({
  workstationOpen: false,
  invoker: null,
  openWorkstation: (invoker) => set({ workstationOpen: true, invoker }),
  closeWorkstation: () => set({ workstationOpen: false }),
}));

export const FACET_OPEN_WORKSTATION_EVENT = 'facet:open-workstation';

// Opens the workstation from anywhere (the card home, a command), with the focused element as invoker.
export function requestFacetWorkstationOpen(): void {
  const invoker = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  window.dispatchEvent(new CustomEvent(FACET_OPEN_WORKSTATION_EVENT, { detail: { invoker } }));
}
