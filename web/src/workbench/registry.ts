// Where features plug into the shell. Each feature's index.ts registers its
// components here at start-up (app/main.tsx imports them); the shell renders
// whatever is registered for a slot and never imports a feature itself.
import { createElement, lazy, Suspense, useState, type ComponentType } from 'react';
import type { Extension } from '@codemirror/state';
import type { FileNode } from './workspace/store';

export type SlotName =
  | 'vault-selector' // the full-window chooser while no Vault is open
  | 'vault-library' // the library overlay of the sidebar
  | 'sidebar-home' // the card home
  | 'vault-header' // the Vault's name in the sidebar header over the card home
  | 'editor' // the editor area
  | 'settings' // the settings centre overlay
  | 'search-panel' // the quick search over the Vault (Ctrl+P)
  | 'mirror' // the soul profile's page of the calibration panel
  | 'chat-mode-switch' // the Working / Calibrate switch, for the chat panel's header
  | 'editor-overlay' // panels over the editor area (the inline AI panel)
  | 'files-status' // a status line under the Files view's tree (Rodod Uzori's)
  | 'export-panel' // the document export dialog, opened from the editor
  | 'add-to-project-sheet' // the sheet that adds Vault files to a project
  | 'capture-status' // a Rived Evor capture's progress and end, over the workspace and the deck studio
  | 'prism-panel' // the deck studio, full-window
  | 'media-workstation' // the media library's full-window workstation
  | 'detached:editor'
  | 'detached:audio'
  | 'detached:prism';

export interface SlotProps {
  onClose?: () => void;
  isOpen?: boolean;
}

// A view the sidebar slides in from the card home (memory, flow, files, ...).
export interface SidebarView {
  id: string;
  titleKey: string;
  component: ComponentType;
}

// An engine surface shown in an editor tab ("__audio_engine__", ...).
const surfaces = new Map<string, ComponentType>();

export function registerSurface(id: string, component: ComponentType): void {
  surfaces.set(id, component);
}

// Surfaces named by a pattern (a Vorir Asset tab carries its Asset id): the first
// matcher that answers a component for the id wins.
const surfaceMatchers: ((id: string) => ComponentType | undefined)[] = [];

export function registerSurfaceMatcher(match: (id: string) => ComponentType | undefined): void {
  surfaceMatchers.push(match);
}

export function surface(id: string): ComponentType | undefined {
  const exact = surfaces.get(id);
  if (exact) return exact;
  for (const m of surfaceMatchers) {
    const c = m(id);
    if (c) return c;
  }
  return undefined;
}

// A view that takes the text editor's place in a document tab for some paths (the
// HTML artifact canvas). The first registered view whose test accepts the path wins.
// A test that learns about paths later (from their content) calls
// `documentCanvasesChanged` so that open tabs look again.
export interface DocumentCanvas {
  matches: (path: string) => boolean;
  component: ComponentType<{ filePath: string }>;
}

const canvases: DocumentCanvas[] = [];
let canvasVersion = 0;
const canvasListeners = new Set<() => void>();

export function registerDocumentCanvas(canvas: DocumentCanvas): void {
  canvases.push(canvas);
  documentCanvasesChanged();
}

export function documentCanvasesChanged(): void {
  canvasVersion++;
  for (const fn of [...canvasListeners]) fn();
}

export function subscribeDocumentCanvases(fn: () => void): () => void {
  canvasListeners.add(fn);
  return () => canvasListeners.delete(fn);
}

export const documentCanvasVersion = (): number => canvasVersion;

export function documentCanvas(path: string): ComponentType<{ filePath: string }> | undefined {
  return canvases.find((c) => c.matches(path))?.component;
}

const slots = new Map<SlotName, ComponentType<SlotProps>>();
const sidebarViews = new Map<string, SidebarView>();

export function registerSlot(name: SlotName, component: ComponentType<SlotProps>): void {
  slots.set(name, component);
}

export function slot(name: SlotName): ComponentType<SlotProps> | undefined {
  return slots.get(name);
}

// Slots whose component takes props of its own from the surface that draws it.
// The narrative rail beside a conversation's messages: one point per message that
// has text, numbered from 1 in the order the conversation holds them.
export interface NarrativePoint {
  ordinal: number;
  role: 'user' | 'assistant';
  text: string;
  steps: number; // the message's step lines
}

export interface NarrativeRailProps {
  points: readonly NarrativePoint[];
  scroller: HTMLElement | null; // the message list's scrolling element
  visible: boolean; // the chat is the panel in front
}

export interface PropSlots {
  'chat-narrative-rail': NarrativeRailProps;
}

const propSlots = new Map<keyof PropSlots, ComponentType<never>>();

export function registerPropSlot<K extends keyof PropSlots>(name: K, component: ComponentType<PropSlots[K]>): void {
  propSlots.set(name, component as ComponentType<never>);
}

export function propSlot<K extends keyof PropSlots>(name: K): ComponentType<PropSlots[K]> | undefined {
  return propSlots.get(name) as ComponentType<PropSlots[K]> | undefined;
}

export function registerSidebarView(view: SidebarView): void {
  sidebarViews.set(view.id, view);
}

export function sidebarView(id: string): SidebarView | undefined {
  return sidebarViews.get(id);
}

// Operations one feature offers another (features never import each other): the
// provider registers, the user looks up at call time.
export interface Services {
  // Exports a Vault document as PDF or DOCX (the assistant's `document.export`).
  'document-export': (args: Record<string, unknown>, where: { vaultPath: string; currentFilePath: string }) => Promise<unknown>;
  // A new note or folder at the root of the open Vault, opened for naming in the Files view.
  'vault-new-entry': (kind: 'file' | 'folder') => Promise<void>;
  // The tree a Vault switch builds for the Vault it opens (the Files view's, with the
  // Vault's saved folder expansion); it fails when the root cannot be listed.
  'vault-tree-build': (root: string) => Promise<FileNode[]>;
  // The tree a Vault switch built for the Vault it commits, for the Files view.
  'vault-tree': (tree: FileNode[]) => void;
  // The tree the Files view shows now (a switch captures it to put it back when it fails).
  'vault-tree-current': () => FileNode[];
  // The Files view: its Move dialog for a path, a rename (answers whether it was done),
  // and its quick search, with a query to start from.
  'files-move': (path: string) => void;
  'files-rename': (path: string, name: string) => Promise<boolean>;
  'files-search': (query?: string) => void;
  // The export dialog for a note the editor hands over.
  'document-export-dialog': (note: ExportHandOff) => void;
  // Forges a crystal from a Vault file (the file tree's forge action, the project page).
  'crystal-forge': (filePath: string) => Promise<{ crystalPath: string | null; lastStatus: string }>;
  // The crystals forged from given Vault-relative files (absolute paths, each once).
  'derived-crystals': (args: { vaultPath: string; relPaths: string[]; basenameCounts: Record<string, number> }) => Promise<{
    paths: string[];
    originsWithCrystals: number;
    byForm: Record<'rel' | 'rel+md' | 'basename', number>;
  }>;
  // The inline AI panel on the editor last focused: opened expanded, running an action
  // ("refine", "summarize", …), or translating into a language ("en", "zh-CN", …).
  'inline-ai-open': () => void;
  'inline-ai-action': (action: string) => Promise<void>;
  'inline-ai-translate': (lang: string) => Promise<void>;
  // Plays a Vault audio file (absolute path) in the audio engine from a position.
  'audio-open-at': (path: string, ms: number, autoplay?: boolean) => Promise<void>;
  // The chat panel's conversations (by history file name), for the project views:
  // open one in the panel, the one it shows, reload the list after a file changed
  // (and reopen that conversation when it is the one shown), and start a new one.
  'chat-conversation': {
    open(filename: string): Promise<void>;
    current(): string | null;
    reopen(filename: string): Promise<void>;
    startNew(): void;
  };
  // Creates or patches the Dodi presentation record of a single-task run.
  'flow-presentation-upsert': (vaultRoot: string, input: FlowPresentationUpsert) => Promise<void>;
  // The Crystal memory block recalled for a query in the open Vault ("" when there is none).
  'memory-context': (query: string) => Promise<string>;
}

export interface FlowPresentationUpsert {
  run_id: string;
  capability_name: string;
  title: string;
  patch?: Record<string, unknown>;
}

// "Export Document" from the editor's Commands menu: the note to export.
export interface ExportHandOff {
  markdown: string;
  path: string | null; // the note's absolute path
}

const services = new Map<keyof Services, Services[keyof Services]>();

export function registerService<K extends keyof Services>(name: K, impl: Services[K]): void {
  services.set(name, impl);
}

export function service<K extends keyof Services>(name: K): Services[K] | undefined {
  return services.get(name) as Services[K] | undefined;
}

// Components drawn once over the main workspace (overlays that any view may open).
const overlays = new Map<string, ComponentType>();

export function registerOverlay(id: string, component: ComponentType): void {
  overlays.set(id, component);
}

export function overlayComponents(): ComponentType[] {
  return [...overlays.values()];
}

// What features add to every Markdown editor (the inline AI panel's keys and selection
// watch), given the note's path.
const editorExtensions: Array<(path: string) => Extension> = [];

export function registerEditorExtension(make: (path: string) => Extension): void {
  editorExtensions.push(make);
}

export function editorExtensionsFor(path: string): Extension[] {
  return editorExtensions.map((make) => make(path));
}

// An editor extension whose code loads with the editor's own: the editor waits for
// `loadEditorExtensions` before its first build. One that fails to load is left out.
const editorExtensionLoads: Array<() => Promise<(path: string) => Extension>> = [];
let editorExtensionsLoading: Promise<void> | null = null;

export function registerLazyEditorExtension(load: () => Promise<(path: string) => Extension>): void {
  editorExtensionLoads.push(load);
  editorExtensionsLoading = null;
}

export function loadEditorExtensions(): Promise<void> {
  return (editorExtensionsLoading ??= Promise.all(
    editorExtensionLoads.splice(0).map((load) => load().catch((e) => {
      console.warn('[Editor] an editor extension failed to load:', e);
      return null;
    })),
  ).then((makes) => {
    for (const make of makes) if (make) editorExtensions.push(make);
  }));
}

// The shared engines (index drive, retrieval, soul profile, private domain, credentials).
export { engine, loadEngine, replaceEngine, type Engines } from './engines';

// The panels of the assistant side panel, shown by the workspace store's
// `activePanel`: "chat" (also shown for "facet"), "core" (Vavodo Dezo), "calibration",
// "gamma" and "audio". A feature registers its panel once from its index.ts with the
// loader of its component; the code loads the first time the panel is shown, and a
// pulsing "⬡" stands in meanwhile. A panel registered with `keepMounted` stays mounted
// (hidden) once shown, so its work goes on while another panel is in front; the others
// are unmounted when left and keep their state in their own stores.
export type SidePanelId = 'chat' | 'core' | 'calibration' | 'gamma' | 'audio';

export interface SidePanelOptions {
  keepMounted?: boolean;
}

export interface SidePanel {
  id: SidePanelId;
  component: ComponentType;
  keepMounted: boolean;
}

const sidePanels = new Map<SidePanelId, SidePanel>();
const sidePanelListeners = new Set<() => void>();

export function registerSidePanel(id: SidePanelId, load: () => Promise<ComponentType>, options: SidePanelOptions = {}): void {
  const component = lazy(async () => ({ default: await load() }));
  sidePanels.set(id, { id, component, keepMounted: options.keepMounted ?? false });
  sidePanelListeners.forEach((l) => l());
}

// The panel an `activePanel` value shows: "facet" is the chat, and a value with no
// registered panel (a feature left out of the build, a stale saved value) shows the
// chat too, so the side panel is never blank.
export function sidePanelFor(activePanel: string): SidePanel | undefined {
  const id = (activePanel === 'facet' ? 'chat' : activePanel) as SidePanelId;
  return sidePanels.get(id) ?? sidePanels.get('chat');
}

export function registeredSidePanels(): SidePanel[] {
  return [...sidePanels.values()];
}

export function onSidePanelsChanged(listener: () => void): () => void {
  sidePanelListeners.add(listener);
  return () => sidePanelListeners.delete(listener);
}

// The live figures of a card of the card home ("memory", "flow", ...): a component
// in place of the card's meta line, given by the feature that owns the figures. Its
// code loads once the first screen is drawn; the card shows its own meta line (the
// figures' "—") until then, so the card home draws the same either way.
const cardFigures = new Map<string, ComponentType>();

export function registerCardFigure(id: string, load: () => Promise<ComponentType>): void {
  cardFigures.set(id, lazy(async () => {
    await firstScreenDrawn();
    return { default: await load() };
  }));
}

// The figures' component, to be drawn inside a Suspense boundary whose fallback is
// the card's meta line.
export function cardFigure(id: string): ComponentType | undefined {
  return cardFigures.get(id);
}

// A component whose code loads the first time it is shown, so that what is not on
// the first screen stays out of the start-up script; nothing is drawn meanwhile.
// In the main window the code loads once the first screen is drawn, so that it does
// not compete with that screen's frames. `preload` loads it before it is shown: a
// component whose code is there when it mounts is drawn in that same frame (through
// Suspense, React would reveal it only after its pause for a boundary that has just
// shown its fallback, about 300 ms).
export type LazyComponent<P extends object> = ComponentType<P> & { preload(): Promise<void> };

export function lazyComponent<P extends object>(load: () => Promise<ComponentType<P>>): LazyComponent<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<{ default: ComponentType<P> }> | null = null;
  const start = () =>
    (loading ??= (async () => {
      await firstScreenDrawn();
      const component = await load();
      loaded = component;
      return { default: component };
    })().catch((e: unknown) => {
      // A failed preload leaves the first show to try again.
      loading = null;
      throw e;
    }));
  const Lazy = lazy(start);
  const Deferred = (props: P) => {
    // Decided once per mount, so that the element tree under it keeps its shape.
    const [ready] = useState(() => loaded);
    return createElement(Suspense, { fallback: null }, createElement((ready ?? Lazy) as ComponentType<P>, props));
  };
  Deferred.preload = () => start().then(() => undefined);
  return Deferred;
}

// A panel drawn closed until the user opens it (the settings centre, the export
// dialog, a sheet, an overlay): its code loads once the main window's first screen is
// drawn and the page is quiet, or at the first key press or click before that (once the
// click's button is released), so that it does not compete with the first screen's
// frames. Elsewhere (a detached window, a test) as soon as it is mounted.
export function lazyPanel<P extends object>(load: () => Promise<ComponentType<P>>): LazyComponent<P> {
  return lazyComponent(async () => {
    if (screenExpected) await Promise.race([firstScreenQuiet(), firstInput()]);
    return load();
  });
}

let settled: Promise<void> | null = null;

// Settles once the main window's first screen is drawn and the page is quiet (at once
// where no first screen is expected): for motion that should not cost that screen's frames.
export function firstScreenQuiet(): Promise<void> {
  return screenExpected ? (settled ??= firstScreenSettled()) : Promise.resolve();
}

// The first key press, or the end of the first click: panels mounted between a
// click's press and its release can leave the release hit-testing another element
// than the press (seen in this web view), so the first click on a card would be lost.
let input: Promise<void> | null = null;
function firstInput(): Promise<void> {
  return (input ??= new Promise((resolve) => {
    const seen = () => {
      window.removeEventListener('pointerup', seen, true);
      window.removeEventListener('keydown', seen, true);
      resolve();
    };
    window.addEventListener('pointerup', seen, true);
    window.addEventListener('keydown', seen, true);
  }));
}

// A group another feature shows in a section of the settings centre: the local
// model manager fills "models" (until it registers, the section says it is not
// connected yet). Groups of one section show in the order they were registered.
export type SettingsSectionGroupId = 'models';
const settingsGroups = new Map<SettingsSectionGroupId, ComponentType[]>();

export function registerSettingsSectionGroup(section: SettingsSectionGroupId, component: ComponentType): void {
  settingsGroups.set(section, [...(settingsGroups.get(section) ?? []), component]);
}

export function settingsSectionGroups(section: SettingsSectionGroupId): readonly ComponentType[] {
  return settingsGroups.get(section) ?? [];
}

// Work no first screen needs (a feature's heavier machinery) runs once the main
// window's first screen is drawn and the page is quiet, so its script does not hold up
// that screen. A page that never draws one (a detached window, a test) runs it after
// a few seconds all the same.
const afterScreen: Array<() => unknown> = [];
let screenShown = false;
let screenFallback: ReturnType<typeof setTimeout> | null = null;
const FIRST_SCREEN_FALLBACK_MS = 3_000;

// Quiet: a few animation frames in a row have come on time, so no long task, style or
// paint ran between them (this web view has no idle callback). A page that paints no
// frames (hidden, or one that never gets quiet) counts as quiet after a short while.
const QUIET_FRAMES = 3;
const FRAME_ON_TIME_MS = 25;
const QUIET_AT_MOST_MS = 800;
const quietWaiters: Array<() => void> = [];

function whenQuiet(done: () => void): void {
  quietWaiters.push(done);
  if (quietWaiters.length > 1) return;
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    clearTimeout(cap);
    for (const waiter of quietWaiters.splice(0)) setTimeout(waiter, 0);
  };
  const cap = setTimeout(finish, QUIET_AT_MOST_MS);
  if (typeof requestAnimationFrame !== 'function') return;
  let onTime = 0;
  let last = -1;
  const frame = (now: number) => {
    if (finished) return;
    onTime = last >= 0 && now - last <= FRAME_ON_TIME_MS ? onTime + 1 : 0;
    last = now;
    if (onTime >= QUIET_FRAMES) finish();
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

function runWhenIdle(task: () => unknown): void {
  whenQuiet(() => {
    try {
      void Promise.resolve(task()).catch((e) => console.warn('[App] deferred start-up work failed:', e));
    } catch (e) {
      console.warn('[App] deferred start-up work failed:', e);
    }
  });
}

export function afterFirstScreen(task: () => unknown): void {
  if (screenShown) return runWhenIdle(task);
  afterScreen.push(task);
  screenFallback ??= setTimeout(firstScreenShown, FIRST_SCREEN_FALLBACK_MS);
}

// Resolves with `afterFirstScreen`'s timing: for a panel whose code should not compete
// with the first screen's own frames.
export function firstScreenSettled(): Promise<void> {
  return new Promise((resolve) => afterFirstScreen(resolve));
}

// The main window's entry says a first screen is coming; other pages (a detached
// window, a test) draw none and wait for nothing.
let screenExpected = false;
const screenWaiters: Array<() => void> = [];

export function expectFirstScreen(): void {
  screenExpected = true;
}

// Resolves once the main window's first screen is drawn (at once where none is
// expected, or once it has been), without waiting for the page to be idle.
export function firstScreenDrawn(): Promise<void> {
  if (screenShown || !screenExpected) return Promise.resolve();
  screenFallback ??= setTimeout(firstScreenShown, FIRST_SCREEN_FALLBACK_MS);
  return new Promise((resolve) => screenWaiters.push(resolve));
}

export function firstScreenShown(): void {
  if (screenShown) return;
  screenShown = true;
  if (screenFallback) clearTimeout(screenFallback);
  for (const resolve of screenWaiters.splice(0)) resolve();
  for (const task of afterScreen.splice(0)) runWhenIdle(task);
}
