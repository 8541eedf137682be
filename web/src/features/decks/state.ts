// The Vized store of a window (`usePrismStore`): which view shows (home, the
// generation preview, the editor), the open deck (its path, text, parse merged with
// its render sidecar, undo and redo of whole texts), the deck-wide render settings
// taken from its front matter, the director state, the deck language and the
// editor's panels. Saving: the text is written one second after the last change,
// and a pending write is made at once when the deck closes, another opens or the
// window closes or hides; a new deck gets its file once it has real content.
import { create } from 'zustand';
import { errorText } from '../../base/async';
import { baseName, joinPath, vaultRoot } from '../../base/paths';
import { loadSetting } from '../../platform/storage';
import { fileService } from '../../platform/vault';
import { registerEditFlusher, useAppStore } from '../../workbench';
import { fontScaleFactor, newDeckTemplate, parsePresentation, type Presentation, type Slide } from './format/deck';
import { addSlideAfter, deleteSlide, duplicateSlide, moveSlide } from './format/edits';
import { PRISM_FOLDER } from './format/assets';
import { mergeSidecar, type RenderSidecar } from './format/sidecar';
import {
  cancelDebouncedSave,
  debouncedSaveChatState,
  DEFAULT_CHAT_STATE,
  loadChatState,
  readRenderSidecar,
  repairBlobUrls,
  saveChatState,
  type ChatState,
  type DirectorMessage,
} from './folder/files';
import { resolveAllImages } from './folder/images';
import { configureVideoHosts } from './render/video';
import { resolveThemeAlias } from './render/themes';

export const rebuildPresentation = (text: string, sidecar: RenderSidecar | null) => mergeSidecar(parsePresentation(text), sidecar);

// ---- render settings from the front matter ---------------------------------------------

export interface DeckRenderSettings {
  theme: string;
  titleFont: string;
  bodyFont: string;
  fontScale: number;
  header_leading: string;
  header_middle: string;
  header_trailing: string;
  footer_leading: string;
  footer_middle: string;
  footer_trailing: string;
  logoPath: string;
  logoSize: number;
}

export function renderSettingsOf(p: Presentation): DeckRenderSettings {
  const fm = p.frontmatter;
  const text = (k: string) => (typeof fm[k] === 'string' ? (fm[k] as string) : '');
  const logo = Number(text('logo_size'));
  return {
    theme: text('theme') || 'brutalist',
    titleFont: text('title_font'),
    bodyFont: text('body_font'),
    fontScale: fontScaleFactor(fm.font_scale),
    header_leading: text('header_leading'),
    header_middle: text('header_middle'),
    header_trailing: text('header_trailing'),
    footer_leading: text('footer_leading'),
    footer_middle: text('footer_middle'),
    footer_trailing: text('footer_trailing'),
    logoPath: text('logo_path'),
    logoSize: text('logo_size') !== '' && Number.isFinite(logo) ? logo : 1,
  };
}

const sameSettings = (a: DeckRenderSettings, b: DeckRenderSettings) => (Object.keys(a) as (keyof DeckRenderSettings)[]).every((k) => a[k] === b[k]);

// The store's deck fields that follow the front matter (the render settings under
// the names the editor uses, and the settings object the slides read, kept the same
// object while nothing in it changed so that slides do not render again).
function deckFields(p: Presentation, previous: DeckRenderSettings | null) {
  const next = renderSettingsOf(p);
  const render = previous && sameSettings(previous, next) ? previous : next;
  const fm = p.frontmatter;
  const fs = typeof fm.font_scale === 'string' && fm.font_scale !== '' ? fm.font_scale.toLowerCase() : 'm';
  return {
    render,
    currentTheme: render.theme,
    titleFont: render.titleFont,
    bodyFont: render.bodyFont,
    fontScale: fs,
    headerLeading: render.header_leading || 'empty',
    headerMiddle: render.header_middle || 'empty',
    headerTrailing: render.header_trailing || 'empty',
    footerLeading: render.footer_leading || 'empty',
    footerMiddle: render.footer_middle || 'empty',
    footerTrailing: render.footer_trailing || 'empty',
    logoPath: render.logoPath,
    logoSize: render.logoSize,
  };
}

// ---- types -------------------------------------------------------------------------------

export type PrismView = 'home' | 'generating' | 'editor';
export type EditorState = 'full-editor' | 'focus-stage' | 'light-table' | 'focus-script';
export type RightPanelTab = 'ai' | 'edit' | 'settings';
export type ImageModel = 'draft' | 'artistic' | 'corporate';

export interface GenerateOptions {
  mode: 'ai_prompt' | 'paste_text' | 'from_notes';
  description: string;
  inputContent: string;
  contentMode: 'keep_as_is' | 'deep_generate' | 'summarize';
  theme: string;
  slideCount: number;
  imageStyle: 'photo' | 'illustration' | 'none';
  lang: string;
  // The note the content came from (From Notes), checked again before sending.
  sourcePath?: string;
}

export interface GenerateSlot {
  index: number;
  status: 'waiting' | 'writing' | 'generating_image' | 'complete';
  hasImage: boolean;
  title?: string;
  imageUrl?: string;
  imagePrompt?: string;
}

export interface DeckEntry {
  title: string;
  filePath: string;
  theme: string;
  slideCount: number;
  modifiedAt: number;
  createdAt: string;
  firstSlideTitle: string;
  firstSlide: Slide | null;
  shareUrl: string;
  sharedAt: string;
}

export interface AttachedFile {
  path: string;
  name: string;
  content?: string;
  data_base64?: string;
  mime_type: string;
}

export type AccordionSection = 'fonts' | 'header' | 'footer' | 'logo' | 'background' | 'image' | 'speakerNotes';

export type SlotPosition = 'leading' | 'middle' | 'trailing';

export interface PrismState extends ChatState {
  view: PrismView;
  editorState: EditorState;
  rightPanelTab: RightPanelTab;
  generateConfig: GenerateOptions | null;
  generateSlots: GenerateSlot[];
  presentation: Presentation | null;
  currentSlideIndex: number;
  currentFilePath: string | null;
  // The Vault the open deck belongs to.
  deckVault: string | null;
  renderSidecar: RenderSidecar | null;
  deckList: DeckEntry[];
  scriptContent: string;
  lastSavedContent: string;
  isDirty: boolean;
  undoStack: string[];
  redoStack: string[];
  maxUndoDepth: number;
  isAIProcessing: boolean;
  aiProgress: number;
  aiStatusMessage: string;
  directorAttachedFiles: AttachedFile[];
  currentTheme: string;
  deckLang: string;
  prismLangUserOverride: boolean;
  prismLangSyncDismissed: boolean;
  prismLangHydrated: boolean;
  imageStyle: ImageModel;
  titleFont: string;
  bodyFont: string;
  fontScale: string;
  headerLeading: string;
  headerMiddle: string;
  headerTrailing: string;
  footerLeading: string;
  footerMiddle: string;
  footerTrailing: string;
  logoPath: string;
  logoSize: number;
  // The render settings the slides read (one object per distinct value).
  render: DeckRenderSettings;
  editAccordion: Record<AccordionSection, boolean>;
  showYouTubePanel: boolean;
  showSpeakerNotesPanel: boolean;
  showMediaPanel: boolean;
  showImageEditor: boolean;
  scriptScrollTarget: number | null;
  stageZoom: number;
  openError: string | null;
  // Images of the open deck arrived; slide views render again.
  imageEpoch: number;
  // Counts the decks opened in this window (a view of one deck never writes into another).
  deckEpoch: number;

  setView(view: PrismView): void;
  setEditorState(state: EditorState): void;
  setRightPanelTab(tab: RightPanelTab): void;
  // Reads the file (repairing blob links) and opens it; false when it cannot be read.
  openDeckFile(path: string): Promise<boolean>;
  // With `sidecar` (read already, or null for none) the deck shows its render sidecar
  // from the first frame; without it the sidecar is read in the background.
  openDeck(path: string, text: string, sidecar?: RenderSidecar | null): void;
  newDeck(theme?: string): void;
  closeDeck(vaultRoot?: string | null): Promise<void>;
  setScriptContent(text: string): void;
  applySidecar(sidecar: RenderSidecar | null): void;
  markSaved(): void;
  setCurrentFilePath(path: string | null): void;
  nextSlide(): void;
  prevSlide(): void;
  setCurrentSlideIndex(index: number): void;
  addSlideAfterCurrent(layoutId: string, insertIndex?: number): void;
  duplicateSlideAt(index: number): void;
  moveSlideTo(from: number, to: number): void;
  deleteSlideAt(index: number): boolean;
  // Applies a text edit as one undoable step (nothing when it changes nothing).
  editText(edit: (text: string) => string): void;
  pushUndo(): void;
  popUndo(): string | null;
  pushRedo(): void;
  popRedo(): string | null;
  setStageZoom(percent: number): void;
  setHeaderSlot(slot: SlotPosition, value: string): void;
  setFooterSlot(slot: SlotPosition, value: string): void;
  setLogoSize(value: unknown): void;
  setImageStyle(style: ImageModel): void;
  toggleAccordion(section: AccordionSection): void;
  setShowMediaPanel(show: boolean): void;
  setScriptScrollTarget(line: number | null): void;
  setDeckList(list: DeckEntry[]): void;
  // Director state (the chat of the AI tab).
  addDirectorMessage(m: DirectorMessage): void;
  updateDirectorMessage(id: string, patch: Partial<DirectorMessage>): void;
  clearDirectorMessages(): void;
  setAIProcessing(on: boolean): void;
  setAIProgress(percent: number, message: string): void;
  setDirectorInputText(text: string): void;
  addDirectorAttachedFile(f: AttachedFile): void;
  removeDirectorAttachedFile(path: string): void;
  addDirectorReferencedNote(n: { path: string; name: string }): void;
  removeDirectorReferencedNote(path: string): void;
  setDirectorCrystalEnabled(on: boolean): void;
  setChatState(patch: Partial<ChatState>): void;
  saveDeckChat(): Promise<void>;
  loadDeckChat(): Promise<void>;
  // Generation (the preview's slots).
  startGenerating(options: GenerateOptions): void;
  setGenerateSlots(slots: GenerateSlot[] | ((s: GenerateSlot[]) => GenerateSlot[])): void;
  cancelGenerating(): void;
  // Deck language (the plain state changes; the settings layer wraps them).
  setLangState(patch: Partial<Pick<PrismState, 'deckLang' | 'prismLangUserOverride' | 'prismLangSyncDismissed' | 'prismLangHydrated'>>): void;
}

export const MAX_UNDO_DEPTH = 20;
export const STAGE_ZOOM_MIN = 25;
export const STAGE_ZOOM_MAX = 200;
export const AUTOSAVE_DELAY_MS = 1000;

const ACCORDION_CLOSED: Record<AccordionSection, boolean> = { fonts: false, header: false, footer: false, logo: false, background: false, image: false, speakerNotes: false };

const chatOf = (s: ChatState): ChatState => ({
  directorMessages: s.directorMessages,
  directorInputText: s.directorInputText,
  directorCrystalEnabled: s.directorCrystalEnabled,
  directorReferencedNotes: s.directorReferencedNotes,
});

const pushBounded = (stack: string[], text: string) => [...stack, text].slice(-MAX_UNDO_DEPTH);

const EMPTY_PRESENTATION = parsePresentation('');

const DIRECTOR_IDLE = { ...DEFAULT_CHAT_STATE, isAIProcessing: false, aiProgress: 0, aiStatusMessage: '', directorAttachedFiles: [] as AttachedFile[] };

const NO_DECK = {
  presentation: null,
  currentSlideIndex: 0,
  currentFilePath: null,
  deckVault: null,
  renderSidecar: null,
  scriptContent: '',
  lastSavedContent: '',
  isDirty: false,
  undoStack: [] as string[],
  redoStack: [] as string[],
  openError: null,
  scriptScrollTarget: null,
  ...DIRECTOR_IDLE,
  ...deckFields(EMPTY_PRESENTATION, null),
};

// ---- saving ------------------------------------------------------------------------------

let saveTimer: ReturnType<typeof setTimeout> | null = null;
// The write in progress (a flush waits for it).
let saving: Promise<void> | null = null;
// The new-deck attempt last made (text length, slide count, title).
let lastCreateAttempt: string | null = null;

export const PLACEHOLDER_IMAGE = /placeholder_\d+(?:_\d+)?\.png/;

// Whether an unsaved new deck has enough in it to get a file of its own.
export function deckWantsFile(text: string, p: Presentation): boolean {
  if (PLACEHOLDER_IMAGE.test(text)) return false;
  const title = String(p.frontmatter.title ?? '').trim();
  return p.slides.length > 2 || text.length > 500 || !['', 'Untitled', 'Title'].includes(title);
}

// The file name (without ".md") of a new deck: "Prism_" and the UTC time for an
// untitled deck, else the title's letters, digits, CJK, blanks (as "_") and "-".
export function newDeckFileName(title: string, now = new Date()): string {
  const t = title.trim();
  if (t === '' || t === 'Untitled' || t === 'Title') return `Prism_${now.toISOString().slice(0, 19).replace(/[:.]/g, '-')}`;
  const kept = t.replace(/[^A-Za-z0-9\u4e00-\u9fff\s-]/g, '').trim().replace(/\s+/g, '_').slice(0, 60);
  return kept || `Prism_${now.toISOString().slice(0, 19).replace(/[:.]/g, '-')}`;
}

function scheduleSave(): void {
  if (saveTimer) clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    void writePending();
  }, AUTOSAVE_DELAY_MS);
}

// Writes the open deck's text when it changed since the last write, or makes the
// file of a new deck that has earned one. Dirty clears only after the write landed,
// and only for the text that was written.
async function writePending(): Promise<void> {
  if (saving) await saving;
  const s = usePrismStore.getState();
  const vault = s.deckVault ?? useAppStore.getState().vaultPath;
  if (!s.isDirty || !vault) return;
  const text = s.scriptContent;
  let path = s.currentFilePath;
  if (!path) {
    if (s.view !== 'editor' || s.isAIProcessing || !s.presentation || !deckWantsFile(text, s.presentation)) return;
    const title = String(s.presentation.frontmatter.title ?? '');
    const attempt = `${text.length}\u0000${s.presentation.slides.length}\u0000${title}`;
    if (attempt === lastCreateAttempt) return;
    lastCreateAttempt = attempt;
    path = joinPath(joinPath(vaultRoot(vault), PRISM_FOLDER), `${newDeckFileName(title)}.md`);
  }
  const target = path;
  const creating = !s.currentFilePath;
  const write = (async () => {
    try {
      await fileService.writeText(target, text);
      const now = usePrismStore.getState();
      if (creating) {
        // The deck may have been closed or replaced meanwhile.
        if (now.currentFilePath === null && now.view !== 'home') usePrismStore.setState({ currentFilePath: target, deckVault: vault });
        else return;
      } else if (now.currentFilePath !== target) return;
      usePrismStore.setState((st) => ({ lastSavedContent: text, isDirty: st.scriptContent !== text }));
    } catch (e) {
      if (creating) {
        lastCreateAttempt = null;
        console.warn('[Vized] Auto-create file failed:', errorText(e));
      } else console.warn('[Vized] Autosave failed:', errorText(e));
    }
  })();
  saving = write;
  try {
    await write;
  } finally {
    if (saving === write) saving = null;
  }
}

// The script editor's text not yet handed to the store (its 50 ms wait), taken first.
let scriptFlush: (() => void) | null = null;
export function setScriptFlush(fn: () => void): void {
  scriptFlush = fn;
}
export function clearScriptFlush(fn: () => void): void {
  if (scriptFlush === fn) scriptFlush = null;
}

// Writes a pending change now (Ctrl+S, closing, switching, the window closing or hiding).
export async function flushDeckSave(): Promise<void> {
  scriptFlush?.();
  if (saveTimer) {
    clearTimeout(saveTimer);
    saveTimer = null;
  }
  await writePending();
}

// ---- the store ---------------------------------------------------------------------------

export const usePrismStore = create<PrismState>()((set, get) => {
  // A change of the deck text: re-parse with the kept sidecar, follow the front matter.
  const textState = (text: string, s: PrismState) => {
    const presentation = rebuildPresentation(text, s.renderSidecar);
    const max = Math.max(0, presentation.slides.length - 1);
    return {
      scriptContent: text,
      presentation,
      isDirty: text !== s.lastSavedContent,
      currentSlideIndex: Math.min(s.currentSlideIndex, max),
      ...deckFields(presentation, s.render),
    };
  };
  const changed = () => {
    if (get().isDirty) scheduleSave();
  };
  const chatChanged = () => {
    const s = get();
    if (s.currentFilePath && s.deckVault) debouncedSaveChatState(s.deckVault, s.currentFilePath, chatOf(s));
  };
  return {
    view: 'home',
    editorState: 'full-editor',
    rightPanelTab: 'ai',
    generateConfig: null,
    generateSlots: [],
    deckList: [],
    maxUndoDepth: MAX_UNDO_DEPTH,
    deckLang: 'en',
    prismLangUserOverride: false,
    prismLangSyncDismissed: false,
    prismLangHydrated: false,
    imageStyle: 'artistic',
    editAccordion: { ...ACCORDION_CLOSED },
    showYouTubePanel: false,
    showSpeakerNotesPanel: false,
    showMediaPanel: false,
    showImageEditor: false,
    stageZoom: 100,
    imageEpoch: 0,
    deckEpoch: 0,
    ...NO_DECK,

    setView: (view) => set({ view }),
    setEditorState: (editorState) => set({ editorState }),
    setRightPanelTab: (rightPanelTab) => set({ rightPanelTab }),

    async openDeckFile(path) {
      const vault = useAppStore.getState().vaultPath ?? '';
      // The deck, its render sidecar and its chat are read together; the slides are
      // then drawn once, with their designs, rather than drawn again when the sidecar lands.
      const sidecarRead = readRenderSidecar(path);
      const chatRead = vault ? loadChatState(vault, path) : Promise.resolve(null);
      let text: string;
      try {
        text = await fileService.readFile(path);
      } catch (e) {
        console.warn('[Vized Home] Failed to open deck:', errorText(e));
        set({ openError: errorText(e) });
        return false;
      }
      if (text.includes('blob:') && vault) {
        const { repaired, count } = await repairBlobUrls(text, vault, baseName(path));
        if (count > 0) {
          try {
            await fileService.writeText(path, repaired);
            text = repaired;
          } catch (e) {
            console.warn('[Vized] Repaired image links not saved:', errorText(e));
          }
        }
      }
      await flushDeckSave();
      const [sidecar, chat] = await Promise.all([sidecarRead, chatRead]);
      get().openDeck(path, text, sidecar);
      if (chat && get().currentFilePath === path) set(chat);
      return true;
    },

    openDeck(path, text, knownSidecar) {
      // A pending write of the deck open before goes out first (the caller awaits
      // `flushDeckSave` when it can; this keeps a synchronous caller safe too).
      scriptFlush?.();
      if (saveTimer) void flushDeckSave();
      cancelDebouncedSave();
      const vault = useAppStore.getState().vaultPath;
      const sidecar = knownSidecar ?? null;
      const presentation = rebuildPresentation(text, sidecar);
      set((s) => ({
        ...NO_DECK,
        deckEpoch: s.deckEpoch + 1,
        view: 'editor',
        currentFilePath: path,
        deckVault: vault,
        renderSidecar: sidecar,
        scriptContent: text,
        lastSavedContent: text,
        presentation,
        ...deckFields(presentation, s.render),
      }));
      // The sidecar (when not given) and the images arrive in the background and count
      // only for the same deck and text.
      if (knownSidecar === undefined) {
        void readRenderSidecar(path).then((read) => {
          const s = get();
          if (read && s.currentFilePath === path && s.scriptContent === text) s.applySidecar(read);
        });
      }
      void resolveAllImages(presentation.slides).then((found) => {
        if (found.size > 0 && get().currentFilePath === path) {
          console.info(`[Vized] Resolved ${found.size} local images`);
          set((s) => ({ imageEpoch: s.imageEpoch + 1 }));
        }
      });
    },

    newDeck(theme) {
      if (saveTimer) void flushDeckSave();
      cancelDebouncedSave();
      const text = newDeckTemplate(theme || 'brutalist');
      const presentation = parsePresentation(text);
      lastCreateAttempt = null;
      set((s) => ({
        ...NO_DECK,
        deckEpoch: s.deckEpoch + 1,
        view: 'editor',
        deckVault: useAppStore.getState().vaultPath,
        scriptContent: text,
        lastSavedContent: '',
        isDirty: true,
        presentation,
        ...deckFields(presentation, s.render),
      }));
    },

    async closeDeck(root) {
      await flushDeckSave();
      const s = get();
      cancelDebouncedSave();
      const vault = root ?? s.deckVault;
      if (s.currentFilePath && vault) await saveChatState(vault, s.currentFilePath, chatOf(s));
      set((st) => ({ ...NO_DECK, ...deckFields(EMPTY_PRESENTATION, st.render), deckEpoch: st.deckEpoch + 1, view: 'home', editorState: 'full-editor', showMediaPanel: false }));
    },

    setScriptContent(text) {
      if (text === get().scriptContent) return;
      set((s) => textState(text, s));
      changed();
    },

    applySidecar(sidecar) {
      set((s) => ({ renderSidecar: sidecar, presentation: rebuildPresentation(s.scriptContent, sidecar) }));
    },

    markSaved: () => set((s) => ({ lastSavedContent: s.scriptContent, isDirty: false })),
    setCurrentFilePath: (currentFilePath) => set({ currentFilePath }),

    nextSlide: () => set((s) => ({ currentSlideIndex: Math.min(s.currentSlideIndex + 1, Math.max(0, (s.presentation?.slides.length ?? 1) - 1)) })),
    prevSlide: () => set((s) => ({ currentSlideIndex: Math.max(0, s.currentSlideIndex - 1) })),
    setCurrentSlideIndex: (index) =>
      set((s) => {
        const i = Math.max(0, Math.min(Math.trunc(index) || 0, Math.max(0, (s.presentation?.slides.length ?? 1) - 1)));
        return i === s.currentSlideIndex ? s : { currentSlideIndex: i };
      }),

    addSlideAfterCurrent(layoutId, insertIndex) {
      const s = get();
      const at = insertIndex ?? s.currentSlideIndex;
      const count = s.presentation?.slides.length ?? 0;
      const after = count === 0 ? -1 : Math.max(-1, Math.min(at, count - 1));
      get().editText((t) => addSlideAfter(t, after, layoutId));
      get().setCurrentSlideIndex(after + 1);
    },
    duplicateSlideAt(index) {
      get().editText((t) => duplicateSlide(t, index));
      get().setCurrentSlideIndex(index + 1);
    },
    moveSlideTo(from, to) {
      if (from === to) return;
      get().editText((t) => moveSlide(t, from, to));
      get().setCurrentSlideIndex(to);
    },
    deleteSlideAt(index) {
      const count = get().presentation?.slides.length ?? 0;
      if (count <= 1) return false;
      get().editText((t) => deleteSlide(t, index));
      get().setCurrentSlideIndex(Math.min(index, count - 2));
      return true;
    },

    editText(edit) {
      const before = get().scriptContent;
      const after = edit(before);
      if (after === before) return;
      set((s) => ({ undoStack: pushBounded(s.undoStack, before), redoStack: [], ...textState(after, s) }));
      changed();
    },

    pushUndo: () => set((s) => ({ undoStack: pushBounded(s.undoStack, s.scriptContent), redoStack: [] })),
    popUndo() {
      const s = get();
      const last = s.undoStack.at(-1);
      if (last === undefined) return null;
      set((st) => ({ undoStack: st.undoStack.slice(0, -1), redoStack: pushBounded(st.redoStack, st.scriptContent), ...textState(last, st) }));
      changed();
      return last;
    },
    pushRedo: () => set((s) => ({ redoStack: pushBounded(s.redoStack, s.scriptContent) })),
    popRedo() {
      const s = get();
      const last = s.redoStack.at(-1);
      if (last === undefined) return null;
      set((st) => ({ redoStack: st.redoStack.slice(0, -1), undoStack: pushBounded(st.undoStack, st.scriptContent), ...textState(last, st) }));
      changed();
      return last;
    },

    setStageZoom: (percent) => set({ stageZoom: Math.max(STAGE_ZOOM_MIN, Math.min(STAGE_ZOOM_MAX, Math.round(Number(percent) || 100))) }),
    setHeaderSlot: (slot, value) => set({ [`header${slot[0].toUpperCase()}${slot.slice(1)}`]: value } as Partial<PrismState>),
    setFooterSlot: (slot, value) => set({ [`footer${slot[0].toUpperCase()}${slot.slice(1)}`]: value } as Partial<PrismState>),
    setLogoSize: (value) => {
      const n = Number(value);
      set({ logoSize: value !== '' && value !== null && Number.isFinite(n) ? n : 1 });
    },
    setImageStyle: (imageStyle) => set({ imageStyle }),
    toggleAccordion: (section) => set((s) => ({ editAccordion: { ...s.editAccordion, [section]: !s.editAccordion[section] } })),
    setShowMediaPanel: (showMediaPanel) => set({ showMediaPanel }),
    setScriptScrollTarget: (scriptScrollTarget) => set({ scriptScrollTarget }),
    setDeckList: (deckList) => set({ deckList }),

    addDirectorMessage(m) {
      set((s) => ({ directorMessages: [...s.directorMessages, m] }));
      chatChanged();
    },
    updateDirectorMessage(id, patch) {
      set((s) => ({ directorMessages: s.directorMessages.map((m) => (m.id === id ? { ...m, ...patch } : m)) }));
      chatChanged();
    },
    clearDirectorMessages() {
      set({ directorMessages: [] });
      chatChanged();
    },
    setAIProcessing(on) {
      set(on ? { isAIProcessing: true } : { isAIProcessing: false, aiProgress: 0, aiStatusMessage: '' });
      // A new deck the director filled gets its file once the director is done.
      if (!on) changed();
    },
    setAIProgress: (aiProgress, aiStatusMessage) => set({ aiProgress, aiStatusMessage }),
    setDirectorInputText(directorInputText) {
      set({ directorInputText });
      chatChanged();
    },
    addDirectorAttachedFile: (f) => set((s) => ({ directorAttachedFiles: [...s.directorAttachedFiles.filter((x) => x.path !== f.path), f] })),
    removeDirectorAttachedFile: (path) => set((s) => ({ directorAttachedFiles: s.directorAttachedFiles.filter((x) => x.path !== path) })),
    addDirectorReferencedNote(n) {
      if (get().directorReferencedNotes.some((x) => x.path === n.path)) return;
      set((s) => ({ directorReferencedNotes: [...s.directorReferencedNotes, n] }));
      chatChanged();
    },
    removeDirectorReferencedNote(path) {
      set((s) => ({ directorReferencedNotes: s.directorReferencedNotes.filter((x) => x.path !== path) }));
      chatChanged();
    },
    setDirectorCrystalEnabled(directorCrystalEnabled) {
      set({ directorCrystalEnabled });
      chatChanged();
    },
    setChatState(patch) {
      set(patch);
      chatChanged();
    },
    async saveDeckChat() {
      const s = get();
      cancelDebouncedSave();
      if (s.currentFilePath && s.deckVault) await saveChatState(s.deckVault, s.currentFilePath, chatOf(s));
    },
    async loadDeckChat() {
      const { currentFilePath: path, deckVault: vault } = get();
      if (!path || !vault) return;
      const chat = await loadChatState(vault, path);
      if (chat && get().currentFilePath === path) set(chat);
    },

    startGenerating: (options) =>
      set({
        view: 'generating',
        generateConfig: options,
        generateSlots: Array.from({ length: options.slideCount }, (_, index) => ({ index, status: 'waiting', hasImage: false })),
      }),
    setGenerateSlots: (slots) => set((s) => ({ generateSlots: typeof slots === 'function' ? slots(s.generateSlots) : slots })),
    cancelGenerating: () => set({ view: 'home', generateConfig: null, generateSlots: [] }),

    setLangState: (patch) => set(patch),
  };
});

// The store under its earlier name (slide rendering and the automation hooks read it).
export const useVized = usePrismStore;

// The theme of the open deck with aliases resolved.
export const currentThemeId = () => resolveThemeAlias(usePrismStore.getState().currentTheme) || 'brutalist';

// The outside video service's host names, a setting of the settings store.
export const VIDEO_HOSTS_SETTING = 'sarvoketra.prism.videoHosts';
void loadSetting<unknown>(VIDEO_HOSTS_SETTING, null).then(configureVideoHosts);

// A pending write is made when the window closes or hides.
registerEditFlusher(flushDeckSave);
if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') void flushDeckSave();
  });
}
if (typeof window !== 'undefined') window.addEventListener('pagehide', () => void flushDeckSave());

// The deck closes when the Vault changes under it.
let lastVault = useAppStore.getState().vaultPath;
useAppStore.subscribe((s) => {
  if (s.vaultPath === lastVault) return;
  const before = lastVault;
  lastVault = s.vaultPath;
  const st = usePrismStore.getState();
  if (st.currentFilePath || st.view !== 'home') void st.closeDeck(before);
});
