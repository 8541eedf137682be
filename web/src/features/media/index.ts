// Vorir, the media library: the workstation overlay (opened by the window event
// "facet:open-workstation") and the editor tabs of one Asset ("facet_preview",
// "facet_asset"). Their code loads when first used.
import { createElement, type ComponentType } from 'react';
import { lazyComponent, parseFacetSurface, registerSlot, registerSurfaceMatcher, useAppStore } from '../../workbench';
import { FACET_OPEN_WORKSTATION_EVENT, useMediaStore } from './state';

export { requestFacetWorkstationOpen } from './state';

const Overlay = lazyComponent(() => import('./components/FacetSurface').then((m) => m.FacetWorkstationOverlay));
const AssetTab = lazyComponent(() => import('./components/FacetSurface').then((m) => m.FacetAssetTab));

// The event may come before the overlay's code has loaded: the store remembers it.
window.addEventListener(FACET_OPEN_WORKSTATION_EVENT, (e) => {
  const st = useAppStore.getState();
  if (!st.vaultPath || st.activePanel === 'prism') return;
  useMediaStore.getState().openWorkstation((e as CustomEvent<{ invoker?: HTMLElement | null }>).detail?.invoker ?? null);
});

function WorkstationSlot() {
  const open = useMediaStore((s) => s.workstationOpen);
  return open ? createElement(Overlay) : null;
}

function FacetTab() {
  const active = useAppStore((s) => s.activeFile);
  const f = active ? parseFacetSurface(active) : null;
  if (!f) return null;
  return createElement(AssetTab, { key: active!, assetId: f.assetId, quick: f.kind === 'preview' });
}

registerSlot('media-workstation', WorkstationSlot);
registerSurfaceMatcher((id) => (parseFacetSurface(id) ? (FacetTab as ComponentType) : undefined));
