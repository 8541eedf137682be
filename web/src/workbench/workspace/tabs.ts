// The tab and history rules of the workspace, as pure functions over its fields.
import { isEngineTab, parseFacetSurface, facetAssetSurface, facetPreviewSurface } from './surfaces';

export interface TabHistory {
  stack: string[];
  index: number;
}

export interface TabState {
  activeFile: string | null;
  openTabs: string[];
  tabHistories: Record<string, TabHistory>;
  fileHistory: string[];
  fileHistoryIndex: number;
}

export const GLOBAL_HISTORY_LIMIT = 50;
export const TAB_HISTORY_LIMIT = 30;

const fresh = (s: string): TabHistory => ({ stack: [s], index: 0 });

function pushGlobal(state: TabState, s: string): Pick<TabState, 'fileHistory' | 'fileHistoryIndex'> {
  const kept = state.fileHistory.slice(0, state.fileHistoryIndex + 1);
  kept.push(s);
  const trimmed = kept.slice(-GLOBAL_HISTORY_LIMIT);
  return { fileHistory: trimmed, fileHistoryIndex: trimmed.length - 1 };
}

function without<T>(rec: Record<string, T>, key: string): Record<string, T> {
  const { [key]: _gone, ...rest } = rec;
  return rest;
}

export function activate(state: TabState, s: string | null): TabState {
  if (s === state.activeFile) return state;
  if (s === null) return { ...state, activeFile: null };
  const history = pushGlobal(state, s);
  const tabs = state.openTabs;
  if (tabs.length === 0) {
    return { ...state, ...history, activeFile: s, openTabs: [s], tabHistories: { [s]: fresh(s) } };
  }
  if (tabs.includes(s)) return { ...state, ...history, activeFile: s };
  const active = state.activeFile;
  const at = active === null ? tabs.length - 1 : tabs.indexOf(active);
  if (isEngineTab(active)) {
    const pos = at < 0 ? tabs.length : at + 1;
    const openTabs = [...tabs.slice(0, pos), s, ...tabs.slice(pos)];
    return { ...state, ...history, activeFile: s, openTabs, tabHistories: { ...state.tabHistories, [s]: fresh(s) } };
  }
  if (at >= 0) {
    const replaced = tabs[at];
    const openTabs = [...tabs];
    openTabs[at] = s;
    let entry: TabHistory;
    if (active === null) {
      entry = fresh(s);
    } else {
      const old = state.tabHistories[replaced] ?? fresh(replaced);
      const stack = [...old.stack.slice(0, old.index + 1), s].slice(-TAB_HISTORY_LIMIT);
      entry = { stack, index: stack.length - 1 };
    }
    const tabHistories = { ...without(state.tabHistories, replaced), [s]: entry };
    return { ...state, ...history, activeFile: s, openTabs, tabHistories };
  }
  return {
    ...state,
    ...history,
    activeFile: s,
    openTabs: [...tabs, s],
    tabHistories: { ...state.tabHistories, [s]: fresh(s) },
  };
}

function move(state: TabState, delta: 1 | -1): TabState {
  const active = state.activeFile;
  if (active === null) return state;
  const h = state.tabHistories[active];
  if (!h) return state;
  const index = h.index + delta;
  if (index < 0 || index >= h.stack.length) return state;
  const target = h.stack[index];
  const openTabs = state.openTabs.map((t) => (t === active ? target : t));
  const tabHistories = { ...without(state.tabHistories, active), [target]: { stack: h.stack, index } };
  return { ...state, activeFile: target, openTabs, tabHistories };
}

export const goBack = (state: TabState) => move(state, -1);
export const goForward = (state: TabState) => move(state, 1);

export function canGoBack(state: TabState): boolean {
  const h = state.activeFile === null ? undefined : state.tabHistories[state.activeFile];
  return !!h && h.index > 0;
}

export function canGoForward(state: TabState): boolean {
  const h = state.activeFile === null ? undefined : state.tabHistories[state.activeFile];
  return !!h && h.index < h.stack.length - 1;
}

export function openTab(state: TabState, s: string): TabState {
  const opened = state.openTabs.includes(s)
    ? state
    : { ...state, openTabs: [...state.openTabs, s], tabHistories: { ...state.tabHistories, [s]: fresh(s) } };
  return activate(opened, s);
}

export function closeTab(state: TabState, s: string): TabState {
  const at = state.openTabs.indexOf(s);
  if (at < 0) return state;
  const openTabs = state.openTabs.filter((t) => t !== s);
  const tabHistories = without(state.tabHistories, s);
  if (state.activeFile !== s) return { ...state, openTabs, tabHistories };
  if (openTabs.length === 0) return { ...state, openTabs, tabHistories, activeFile: null };
  const next = openTabs[Math.min(at, openTabs.length - 1)];
  const global = [...state.fileHistory, next].slice(-GLOBAL_HISTORY_LIMIT);
  return { ...state, openTabs, tabHistories, activeFile: next, fileHistory: global, fileHistoryIndex: global.length - 1 };
}

export function restoreSession(state: TabState, tabs: string[], active: string | null): TabState {
  const tabHistories: Record<string, TabHistory> = {};
  for (const t of tabs) tabHistories[t] = fresh(t);
  return { ...state, openTabs: [...tabs], tabHistories, activeFile: active };
}

export function openFacetPreview(state: TabState, assetId: string): TabState {
  const pinned = facetAssetSurface(assetId);
  if (state.openTabs.includes(pinned)) return activate(state, pinned);
  const surface = facetPreviewSurface(assetId);
  const at = state.openTabs.findIndex((t) => parseFacetSurface(t)?.kind === 'preview');
  let openTabs: string[];
  let tabHistories = state.tabHistories;
  if (at >= 0) {
    tabHistories = without(tabHistories, state.openTabs[at]);
    openTabs = [...state.openTabs];
    openTabs[at] = surface;
  } else {
    openTabs = [...state.openTabs, surface];
  }
  tabHistories = { ...tabHistories, [surface]: fresh(surface) };
  return { ...state, ...pushGlobal(state, surface), openTabs, tabHistories, activeFile: surface };
}

export function pinFacetPreview(state: TabState, assetId: string): TabState {
  const preview = facetPreviewSurface(assetId);
  const pinned = facetAssetSurface(assetId);
  const at = state.openTabs.indexOf(preview);
  let openTabs = state.openTabs;
  let tabHistories = state.tabHistories;
  if (at >= 0) {
    openTabs = [...openTabs];
    openTabs[at] = pinned;
    tabHistories = { ...without(tabHistories, preview), [pinned]: fresh(pinned) };
  } else if (!openTabs.includes(pinned)) {
    openTabs = [...openTabs, pinned];
    tabHistories = { ...tabHistories, [pinned]: fresh(pinned) };
  }
  const next = { ...state, openTabs, tabHistories };
  return next.activeFile === pinned ? next : { ...next, ...pushGlobal(next, pinned), activeFile: pinned };
}
