// The Vized store of a window: the open deck (its path, text and parse merged with
// its render sidecar), the deck-wide render settings taken from its front matter,
// and the director chat state kept beside it.
import { create } from 'zustand';
import { errorText } from '../../base/async';
import { baseName } from '../../base/paths';
import { loadSetting } from '../../platform/storage';
import { fileService } from '../../platform/vault';
import { useAppStore } from '../../workbench';
import { fontScaleFactor, parsePresentation, type Presentation } from './format/deck';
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
} from './folder/files';
import { resolveAllImages } from './folder/images';
import { configureVideoHosts } from './render/video';

export const rebuildPresentation = (text: string, sidecar: RenderSidecar | null) => mergeSidecar(parsePresentation(text), sidecar);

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
    logoSize: Number.isFinite(logo) && logo >= 0.5 && logo <= 2 ? logo : 1,
  };
}

interface VizedState extends DeckRenderSettings, ChatState {
  currentFile: string | null;
  // The Vault the open deck belongs to.
  deckVault: string | null;
  content: string;
  presentation: Presentation | null;
  sidecar: RenderSidecar | null;
  currentSlideIndex: number;
  openError: string | null;
  // Images of the open deck arrived; slide views render again.
  imageEpoch: number;
  openDeck(path: string): Promise<boolean>;
  setContent(text: string): void;
  applySidecar(sidecar: RenderSidecar | null): void;
  setCurrentSlide(index: number): void;
  setChatState(patch: Partial<ChatState>): void;
  closeDeck(): Promise<void>;
}

const chatOf = (s: ChatState): ChatState => ({
  directorMessages: s.directorMessages,
  directorInputText: s.directorInputText,
  directorCrystalEnabled: s.directorCrystalEnabled,
  directorReferencedNotes: s.directorReferencedNotes,
});

const NO_DECK = { currentFile: null, deckVault: null, content: '', presentation: null, sidecar: null, currentSlideIndex: 0, ...renderSettingsOf(parsePresentation('')), ...DEFAULT_CHAT_STATE };

export const useVized = create<VizedState>()((set, get) => ({
  ...NO_DECK,
  openError: null,
  imageEpoch: 0,

  async openDeck(path) {
    const vault = useAppStore.getState().vaultPath ?? '';
    let text: string;
    try {
      text = await fileService.readFile(path);
    } catch (e) {
      set({ openError: errorText(e) });
      return false;
    }
    if (text.includes('blob:')) {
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
    cancelDebouncedSave();
    const presentation = parsePresentation(text);
    set({ currentFile: path, deckVault: vault, content: text, sidecar: null, presentation, currentSlideIndex: 0, openError: null, ...renderSettingsOf(presentation), ...DEFAULT_CHAT_STATE });
    // The sidecar and the chat state arrive in the background and count only for the same deck and text.
    void readRenderSidecar(path).then((sidecar) => {
      const s = get();
      if (sidecar && s.currentFile === path && s.content === text) s.applySidecar(sidecar);
    });
    void loadChatState(vault, path).then((chat) => {
      if (chat && get().currentFile === path) set(chat);
    });
    void resolveAllImages(presentation.slides).then((found) => {
      if (found.size > 0 && get().currentFile === path) set((s) => ({ imageEpoch: s.imageEpoch + 1 }));
    });
    return true;
  },

  setContent(text) {
    const presentation = rebuildPresentation(text, get().sidecar);
    set({ content: text, presentation, ...renderSettingsOf(presentation) });
  },

  applySidecar(sidecar) {
    set((s) => ({ sidecar, presentation: rebuildPresentation(s.content, sidecar) }));
  },

  setCurrentSlide(index) {
    set({ currentSlideIndex: Math.max(0, index) });
  },

  setChatState(patch) {
    set(patch);
    const s = get();
    if (s.currentFile && s.deckVault) debouncedSaveChatState(s.deckVault, s.currentFile, chatOf(s));
  },

  async closeDeck() {
    const s = get();
    cancelDebouncedSave();
    if (s.currentFile && s.deckVault) await saveChatState(s.deckVault, s.currentFile, chatOf(s));
    set({ ...NO_DECK });
  },
}));

// The outside video service's host names, a setting of the settings store.
export const VIDEO_HOSTS_SETTING = 'sarvoketra.prism.videoHosts';
void loadSetting<unknown>(VIDEO_HOSTS_SETTING, null).then(configureVideoHosts);

// The deck closes when the Vault changes under it.
let lastVault = useAppStore.getState().vaultPath;
useAppStore.subscribe((s) => {
  if (s.vaultPath === lastVault) return;
  lastVault = s.vaultPath;
  if (useVized.getState().currentFile) void useVized.getState().closeDeck();
});
