// The deck screens in every interface language: in a language other than English no
// English word shows outside names (the product's, themes', fonts', services'), the
// user's own content (deck titles, slides, the script, file names) and the quality
// gates' log lines, which keep their own wording.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { applyUiLocaleProjection, type UiLocale } from '../../platform/i18n';
import { vaultFiles } from '../../platform/vault/vault-files';
import { useAppStore } from '../../workbench';
import { PrismHome, defaultOptions } from './home/PrismHome';
import { GeneratePreview } from './generate/GeneratePreview';
import { DeckEditor } from './editor/DeckEditor';
import { FONT_CHOICES } from './editor/EditTab';
import { ImageSettingsPopover, LibraryBrowser } from './script/ImageSettings';
import { getTheme, THEME_IDS } from './render/themes';
import { flushDeckSave, usePrismStore } from './state';
import { PresentMode } from './present/PresentMode';
import { GammaPanel } from './gamma/GammaPanel';
import { useGammaPanel } from './gamma/store';
import { DeckExportSection } from './components/DeckExportSection';
import { parsePresentation } from './format/deck';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));
// The preview's run is not started: only its screen is looked at.
vi.mock('./generate/wizard', async (load) => ({ ...(await load<typeof import('./generate/wizard')>()), startWizardGeneration: vi.fn(async () => undefined) }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const NAMES = new Set([
  'Vized', 'PRISM', 'Unsplash', 'YouTube', 'AI', 'HTML', 'URL', 'Ctrl', 'Enter', 'XS', 'XL', 'KPI', 'Esc', 'PDF', 'PPTX', 'generate', 'English', 'Fran', 'ais', 'Deutsch', 'Espa', 'ol', 'Portugu', 'px',
  ...THEME_IDS.flatMap((id) => [id, ...getTheme(id).name.split(/[^A-Za-z']+/)]),
  ...FONT_CHOICES.flatMap(([n]) => n.split(' ')),
]);
// The user's content: deck titles, slides, the script, note and file names, links.
const CONTENT = [
  '.prism-card__title', '.prism-deckbar__title', '.prism-links__deck strong', '.prism-links .link-btn', '.prism-slot__slide', '.prism-card__slide',
  '.prism-table__slide', '.prism-table__title', '.prism-stage__slide', '.prism-picker__thumb', '.prism-diff__side', '.cm-content', '.cm-gutters',
  '.prism-libcard__deck', '.prism-note', '.prism-line--gate', '.prism-loglist', '.prism-hint--dim', '.prism-filename', '.prism-thumb', '.prism-themecard', '.prism-theme',
];

function englishWords(root: ParentNode): string[] {
  const out: string[] = [];
  const skip = (el: Element | null) => !el || CONTENT.some((s) => el.closest(s));
  const words = (s: string, where: string) => {
    for (const w of s.match(/[A-Za-z][A-Za-z']+/g) ?? []) if (!NAMES.has(w)) out.push(`${w} <${where}>`);
  };
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  while (walk.nextNode()) {
    const el = walk.currentNode.parentElement;
    if (skip(el) || el!.closest('script, style')) continue;
    words(walk.currentNode.textContent ?? '', el!.id || el!.className || el!.tagName);
  }
  for (const el of root.querySelectorAll('[placeholder], [title], [aria-label]')) {
    if (skip(el)) continue;
    for (const a of ['placeholder', 'title', 'aria-label']) if (el.getAttribute(a)) words(el.getAttribute(a)!, `${el.tagName}@${a}`);
  }
  return out;
}

const settle = async (ms = 60) => {
  for (let i = 0; i < 4; i++) await act(async () => void (await new Promise((r) => setTimeout(r, ms / 4))));
};
const click = async (el: Element | null | undefined) => {
  expect(el, 'a control to click').toBeTruthy();
  await act(async () => void (el as HTMLElement).click());
  await settle();
};
// Waits for what loads in the background (the scan, the lazily loaded script editor and director).
const until = async <T,>(find: () => T | null | undefined, what: string, ms = 20000): Promise<T> => {
  const end = Date.now() + ms;
  for (;;) {
    const found = find();
    if (found) return found;
    if (Date.now() > end) throw new Error(`not shown: ${what}`);
    await act(async () => void (await new Promise((r) => setTimeout(r, 50))));
  }
};
const byText = (root: ParentNode, sel: string, text: string) => [...root.querySelectorAll(sel)].find((e) => e.textContent?.includes(text));

let vault: string;
let deckPath: string;
const DECK = `---\ntitle: "Quarterly review"\ntheme: noir\nshare_url: "https://example.com/s/1"\nshared_at: "2026-01-02T00:00:00Z"\n---\n\n# Opening\n\n<!-- image: SARVOKETRA_Prism/assets/pic.png -->\n\nbody\n\n---\n\n<!-- layout: agenda -->\n# Agenda\n\n- one\n- two\n`;

beforeAll(async () => {
  vault = mkdtempSync(join(tmpdir(), 'sv-prism-langs-'));
  mkdirSync(join(vault, 'SARVOKETRA_Prism', 'assets'), { recursive: true });
  deckPath = join(vault, 'SARVOKETRA_Prism', 'Quarterly review.md');
  writeFileSync(deckPath, DECK);
  writeFileSync(join(vault, 'SARVOKETRA_Prism', 'assets', 'pic.png'), Buffer.from('89504e470d0a1a0a', 'hex'));
  writeFileSync(join(vault, 'Plan.md'), '# Plan\n');
  useAppStore.setState({ vaultPath: vault });
  await vaultFiles.exists(vault);
});
afterAll(async () => {
  await flushDeckSave();
  applyUiLocaleProjection('en');
});

// Each screen: how to reach it, and the element whose text is looked at.
async function screens(host: HTMLElement, root: Root): Promise<Record<string, string[]>> {
  const seen: Record<string, string[]> = {};
  const look = (name: string, scope: ParentNode = document.body) => (seen[name] = englishWords(scope));

  await act(async () => root.render(<PrismHome detached={false} />));
  const card = await until(() => host.querySelector('.prism-card'), 'a deck card');
  await settle(200);
  look('home');
  await act(async () => void card.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 20, clientY: 20 })));
  look('deck menu', document.querySelector('#prism-deck-menu')!);
  await click(document.querySelector('#prism-deck-menu [data-action="rename"]'));
  look('rename dialog', document.querySelector('#prism-rename-dialog') ?? document.body);
  await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  await click(host.querySelector('#prism-new-ai'));
  await click(host.querySelector('#prism-create-dialog .link-btn'));
  look('create dialog', host.querySelector('#prism-create-dialog')!);
  await click(host.querySelector('#prism-create-dialog .prism-dialog__foot .prism-btn'));
  look('content dialog', host.querySelector('#prism-content-dialog')!);
  await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  await click(host.querySelector('#prism-new-notes'));
  await settle(300);
  look('note picker', host.querySelector('#prism-note-picker')!);
  await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  for (const view of ['templates', 'library', 'links']) {
    await click(host.querySelector(`.prism-side__item[data-view="${view}"]`));
    await settle(300);
    look(view);
  }
  await act(async () => root.render(<></>));

  usePrismStore.setState({
    view: 'generating',
    generateConfig: { ...defaultOptions('ai_prompt'), description: '' , mode: 'paste_text' },
    generateSlots: [{ index: 0, status: 'writing', hasImage: false }, { index: 1, status: 'generating_image', hasImage: true }, { index: 2, status: 'waiting', hasImage: false }],
  });
  await act(async () => root.render(<GeneratePreview />));
  await settle();
  look('preview');
  await click(host.querySelector('#prism-gen-cancel'));
  look('cancel dialog', host.querySelector('#prism-cancel-dialog')!);
  await act(async () => root.render(<></>));
  usePrismStore.setState({ view: 'home', generateConfig: null, generateSlots: [] });

  await usePrismStore.getState().openDeckFile(deckPath);
  usePrismStore.setState({ rightPanelTab: 'ai', editorState: 'full-editor', editAccordion: { fonts: true, header: true, footer: true, logo: true, background: true, image: true, speakerNotes: true } });
  await act(async () => root.render(<DeckEditor />));
  await until(() => host.querySelector('#prism-script-menu'), 'the script editor');
  await until(() => host.querySelector('#prism-director'), 'the director');
  await settle(200);
  look('editor');
  await click(host.querySelector('#prism-script-menu'));
  look('script menu', host.querySelector('.prism-menu')!);
  await click(host.querySelector('#prism-script-menu'));
  for (const tab of ['edit', 'settings']) {
    await click(host.querySelector(`.prism-tab[data-tab="${tab}"]`));
    look(`${tab} tab`, host.querySelector('#prism-right-panel')!);
  }
  await click(host.querySelector('#prism-layout-dropdown') ?? host.querySelector('.prism-tab[data-tab="edit"]'));
  await click(host.querySelector('#prism-add-slide'));
  look('layout picker', host.querySelector('#prism-layout-picker')!);
  await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  await click(host.querySelector('#prism-light-table-toggle'));
  const cell = await until(() => host.querySelector('.prism-table__cell'), 'the light table');
  await act(async () => void cell.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 20, clientY: 20 })));
  look('light table', host.querySelector('#prism-stage')!);
  look('slide menu', document.querySelector('#prism-slide-menu')!);
  await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  await act(async () => usePrismStore.getState().setShowMediaPanel(true));
  await until(() => host.querySelector('#prism-media-drawer'), 'the media drawer');
  for (const tab of ['library', 'local', 'youtube', 'unsplash', 'ai']) {
    await click(host.querySelector(`#prism-media-drawer .prism-tab[data-tab="${tab}"]`));
    look(`drawer ${tab}`, host.querySelector('#prism-media-drawer')!);
  }
  await act(async () => root.render(<></>));

  const target = { x: 10, y: 10, imagePath: 'SARVOKETRA_Prism/assets/pic.png', imageCommentFrom: 0, imageCommentTo: 0 };
  await act(async () => root.render(<ImageSettingsPopover target={target} onClose={() => undefined} />));
  await click(byText(host, '.prism-btn', '▾'));
  look('image settings');
  await act(async () => root.render(<ImageSettingsPopover target={{ ...target, video: true }} onClose={() => undefined} />));
  look('video settings');
  await act(async () => root.render(<LibraryBrowser range={{ commentFrom: 0, commentTo: 0 }} onClose={() => undefined} onPick={() => undefined} />));
  await settle(300);
  look('library browser');
  await act(async () => root.render(<></>));
  await usePrismStore.getState().closeDeck(vault);
  return seen;
}

// Draws `screens` in each language: every screen is reached and shows text; the
// English run shows the words the others must not (so the check can see them), and
// no other language shows an English word outside names and the user's content.
function inEveryLanguage(title: string, screens: (host: HTMLElement, root: Root) => Promise<Record<string, string[]>>, count: number): void {
  describe(title, () => {
    it.each(['zh-CN', 'zh-TW', 'ja', 'ko', 'en'] as UiLocale[])('in %s', async (locale) => {
      applyUiLocaleProjection(locale);
      const host = document.createElement('div');
      document.body.appendChild(host);
      const root = createRoot(host);
      try {
        const seen = await screens(host, root);
        expect(Object.keys(seen)).toHaveLength(count);
        if (locale === 'en') expect(Object.values(seen).every((w) => w.length > 0)).toBe(true);
        else expect(Object.fromEntries(Object.entries(seen).filter(([, w]) => w.length > 0))).toEqual({});
      } finally {
        await act(async () => root.unmount());
        host.remove();
      }
    });
  });
}

inEveryLanguage('the deck screens', screens, 26);

// Present mode, the Gamma panel and the export section's result lines, in every language.
async function laterScreens(host: HTMLElement, root: Root): Promise<Record<string, string[]>> {
  const seen: Record<string, string[]> = {};
  // The export's own file name ("<title>_prism.html") is the user's content too, and so is a history entry's
  // mode as the entry records it; "GAMMA FORGE" is a name.
  const look = (name: string, scope: ParentNode) => (seen[name] = englishWords(scope).filter((w) => !/^(?:prism|html|Gamma|GAMMA|FORGE|summarize) </.test(w)));
  const deck = parsePresentation('---\ntitle: "季度"\n---\n\n# 一\n\n<!-- notes: 备注 -->\n\n---\n\n# 二\n');

  await act(async () => root.render(<PresentMode presentation={deck} themeId="noir" startIndex={0} onSlideChange={() => undefined} onExit={() => undefined} />));
  await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n' })));
  await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 't' })));
  look('present mode', host);
  await act(async () => root.render(<></>));

  useGammaPanel.setState({ history: [{ id: 'g1', title: '季度', slides: 9, date: '2026-01-02', gammaUrl: 'https://gamma.app/docs/x', embedUrl: 'https://gamma.app/embed/x', mode: 'summarize' }], selectedFiles: [], instruction: '', historyOpen: false, searchOpen: false, error: '' });
  await act(async () => root.render(<GammaPanel />));
  await settle();
  await click(host.querySelector('#gamma-forge'));
  await click(host.querySelector('#gamma-add-file'));
  look('gamma panel', host);
  await click(host.querySelector('#gamma-history-toggle'));
  look('gamma history', host.querySelector('#gamma-history')!);
  await act(async () => root.render(<></>));

  await act(async () => root.render(<DeckExportSection presentation={deck} themeId="noir" deckPath={deckPath} deckText="" onDeckText={() => undefined} />));
  await click(host.querySelector('#prism-export-html'));
  await until(() => host.querySelector('#prism-export-status'), 'the export result');
  await click(host.querySelector('#prism-share'));
  await until(() => host.querySelector('#prism-share-error'), 'the share refusal');
  look('export results', host);
  await act(async () => root.render(<></>));
  return seen;
}

inEveryLanguage('present mode, the Gamma panel and the export results', laterScreens, 4);
