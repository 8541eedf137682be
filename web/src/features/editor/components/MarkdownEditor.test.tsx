// The editor of one note in the real page setting: a real temporary note read and
// written through the file plug-in (answered by Node's file system).
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { EditorView, runScopeHandlers } from '@codemirror/view';
import { completionStatus, startCompletion } from '@codemirror/autocomplete';
import { openSearchPanel } from '@codemirror/search';
import { applyUiLocaleProjection, getCurrentLocale } from '../../../platform/i18n';
import { flushPendingEdits, useAppStore, useAssistantShown, useEditorTypography, vaultEventBus } from '../../../workbench';
import { fileService } from '../../../platform/vault';
import { MarkdownEditor } from './MarkdownEditor';
import { EditorArea } from './EditorArea';
import { useEditorUi } from '../state';

import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const until = async (test: () => boolean, limit = 3000) => {
  const end = Date.now() + limit;
  while (!test()) {
    if (Date.now() > end) throw new Error('timed out');
    await act(() => new Promise((r) => setTimeout(r, 10)));
  }
};
const editorElement = () => document.querySelector<HTMLElement>('#markdown-editor .cm-editor');
const view = () => EditorView.findFromDOM(editorElement()!)!;

// Notes live in a Vault the native core has authorized: the editor reads and writes them through its rows.
let vault = '';
beforeAll(() => {
  vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-editor-')));
  startNativeHost([vault]);
});
afterAll(async () => {
  await stopNativeHost();
  rmSync(vault, { recursive: true, force: true });
});

describe.skipIf(!nativeHostBinary())('the Markdown editor', () => {
  let root: Root;
  let host: HTMLDivElement;
  let note: string;
  const mount = async (text: string) => {
    writeFileSync(note, text);
    useAppStore.setState({ activeFile: note, openTabs: [note] });
    act(() => root.render(<MarkdownEditor path={note} />));
    await until(() => editorElement() !== null);
  };
  beforeEach(() => {
    note = join(mkdtempSync(join(vault, 'note-')), 'Plan.md');
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it.each([
    ['the theme', () => useAppStore.getState().setResolvedTheme(useAppStore.getState().resolvedTheme === 'dark' ? 'light' : 'dark')],
    ['the font size', () => useEditorTypography.getState().setTypography({ editorFontSize: useEditorTypography.getState().editorFontSize + 1 })],
    ['the line height', () => useEditorTypography.getState().setTypography({ editorLineHeight: useEditorTypography.getState().editorLineHeight + 0.1 })],
    ['spell check', () => useEditorTypography.getState().setTypography({ editorSpellCheck: !useEditorTypography.getState().editorSpellCheck })],
    ['the interface language', () => applyUiLocaleProjection(getCurrentLocale() === 'ja' ? 'en' : 'ja')],
  ])('is built anew when %s changes, keeping text typed just before', async (_name, change) => {
    await mount('# Plan\n');
    const before = editorElement();
    act(() => view().dispatch({ changes: { from: view().state.doc.length, insert: 'typed just now' }, userEvent: 'input' }));
    act(() => change());
    await until(() => editorElement() !== before && editorElement() !== null);
    expect(view().state.doc.toString()).toBe('# Plan\ntyped just now');
    // the pending edit was written before the rebuild, not dropped with the old editor
    await until(() => readFileSync(note, 'utf8') === '# Plan\ntyped just now');
  });

  it('follows spell check into the rebuilt editor', async () => {
    useEditorTypography.getState().setTypography({ editorSpellCheck: false });
    await mount('text');
    expect(document.querySelector('#markdown-editor .cm-content')!.getAttribute('spellcheck')).toBe('false');
    const before = editorElement();
    act(() => useEditorTypography.getState().setTypography({ editorSpellCheck: true }));
    await until(() => editorElement() !== before);
    expect(document.querySelector('#markdown-editor .cm-content')!.getAttribute('spellcheck')).toBe('true');
  });

  it('opens at the character range of a search hit', async () => {
    writeFileSync(note, '# Plan\n\nfirst line\nthe rockets line\n');
    useAppStore.setState({ activeFile: note, openTabs: [note], pendingLocator: { path: note, locator: { kind: 'text', char_range: [23, 30] } } });
    act(() => root.render(<MarkdownEditor path={note} />));
    await until(() => editorElement() !== null);
    const { from, to } = view().state.selection.main;
    expect(view().state.sliceDoc(from, to)).toBe('rockets');
    expect(useAppStore.getState().pendingLocator).toBeNull();
  });

  it('never puts the disk under text typed while it read the disk', async () => {
    await mount('# Plan\n');
    // Another program changes the note; while the editor reads it to follow, the
    // user types and the save of that text sets off (to be refused: the note changed).
    writeFileSync(note, '# Plan\nadded by another program\n');
    const read = fileService.readWithRevision.bind(fileService);
    const spy = vi.spyOn(fileService, 'readWithRevision').mockImplementationOnce(async (p) => {
      const answer = await read(p);
      view().dispatch({ changes: { from: view().state.doc.length, insert: 'typed meanwhile' }, userEvent: 'input' });
      void flushPendingEdits(); // the save is on its way as the read answers
      return answer;
    });
    act(() => vaultEventBus.emit([note]));
    await until(() => spy.mock.calls.length > 0 && !!document.querySelector('#editor-conflict'));
    spy.mockRestore();
    expect(view().state.doc.toString()).toBe('# Plan\ntyped meanwhile');
    expect(readFileSync(note, 'utf8')).toBe('# Plan\nadded by another program\n');
  });

  it('comes back to a note where it was left', async () => {
    await mount(Array.from({ length: 400 }, (_, i) => `line ${i}`).join('\n'));
    view().scrollDOM.scrollTop = 1234;
    act(() => root.render(<div />));
    expect(useEditorUi.getState().getScrollPosition(note)).toBe(1234);
    act(() => root.render(<MarkdownEditor path={note} />));
    await until(() => editorElement() !== null);
    expect(view().scrollDOM.scrollTop).toBe(1234);
  });

  it('accepts a "[[" completion with Tab', async () => {
    useAppStore.setState({ vaultPath: vault });
    await mount('see ');
    act(() => view().dispatch({ changes: { from: 4, insert: '[[Pla' }, selection: { anchor: 9 }, userEvent: 'input' }));
    act(() => { startCompletion(view()); });
    await until(() => completionStatus(view().state) === 'active');
    await act(() => new Promise((r) => setTimeout(r, 100))); // the list takes keys once it has been shown a moment
    act(() => { runScopeHandlers(view(), new KeyboardEvent('keydown', { key: 'Tab' }), 'editor'); });
    expect(view().state.doc.toString()).toBe('see [[Plan]]');
  });

  it('shows the placeholder on an empty note', async () => {
    applyUiLocaleProjection('en');
    await mount('');
    expect(document.querySelector('#markdown-editor .cm-placeholder')?.textContent).toBe('Start writing...');
  });

  it('opens a note that cannot be read as a notice, with nothing to edit or save', async () => {
    applyUiLocaleProjection('en');
    const missing = join(note, '..', 'Gone.md');
    useAppStore.setState({ activeFile: missing, openTabs: [missing] });
    act(() => root.render(<MarkdownEditor path={missing} />));
    await until(() => document.querySelector('#read-failed-notice') !== null);
    expect(document.querySelector('#read-failed-notice')!.textContent).toBe('This file could not be read.');
    expect(editorElement()).toBeNull();
    expect(document.querySelector('#editor-commands')).toBeNull();
  });

  const menuLabels = () => [...document.querySelectorAll('#markdown-editor .md__menu .menu__item')].map((b) => b.textContent);
  const openCommands = () => act(() => document.querySelector<HTMLButtonElement>('#editor-commands')!.click());

  it('closes the Commands menu on Escape and on a press elsewhere', async () => {
    applyUiLocaleProjection('en');
    await mount('text');
    openCommands();
    expect(menuLabels()).toContain('Find & Replace');
    act(() => { window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); });
    expect(menuLabels()).toEqual([]);
    openCommands();
    act(() => { document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); });
    expect(menuLabels()).toEqual([]);
  });

  it.each([['data.json', '{ "a": 1 }'], ['site.yaml', 'a: 1'], ['site.YML', 'a: 1'], ['rows.csv', 'a,b']])('opens %s in the text editor and saves what is typed', async (name, text) => {
    const file = join(note, '..', name);
    writeFileSync(file, text);
    useAppStore.setState({ activeFile: file, openTabs: [file] });
    act(() => root.render(<EditorArea />));
    // not the read-only view of other documents
    await until(() => editorElement() !== null || document.querySelector('#document-view') !== null, 5000);
    expect(document.querySelector('#document-view')).toBeNull();
    expect(view().state.doc.toString()).toBe(text);
    act(() => view().dispatch({ changes: { from: text.length, insert: '\n' }, userEvent: 'input' }));
    await until(() => readFileSync(file, 'utf8') === `${text}\n`);
  });

  it('closes the outline on a press outside it and on Escape, not on a press inside', async () => {
    await mount('# One\ntext\n## Two');
    const outline = () => document.querySelector('#outline');
    const press = (el: Element) => act(() => { el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); });
    act(() => useEditorUi.getState().toggleOutline());
    expect(outline()).not.toBeNull();
    press(outline()!.querySelector('input')!);
    expect(outline()).not.toBeNull();
    press(document.querySelector('#word-count')!);
    expect(outline()).toBeNull();
    act(() => useEditorUi.getState().toggleOutline());
    expect(outline()).not.toBeNull();
    act(() => { window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); });
    expect(outline()).toBeNull();
  });

  it('leaves moving, a new window and the assistant out of a detached window', async () => {
    applyUiLocaleProjection('en');
    useAssistantShown.setState({ shown: false });
    await mount('text');
    openCommands();
    expect(menuLabels()).toEqual(expect.arrayContaining(['Move to...', 'Open in New Window']));
    expect(document.querySelector('#editor-ai-toggle')!.getAttribute('title')).toBe('Open AI Panel');
    expect(document.querySelector('#editor-chat-fab')).not.toBeNull();
    act(() => root.unmount());
    root = createRoot(host);
    const main = window.location.href;
    window.history.replaceState(null, '', `?mode=editor&file=${encodeURIComponent(note)}`);
    try {
      await mount('text');
      openCommands();
      expect(menuLabels()).not.toContain('Move to...');
      expect(menuLabels()).not.toContain('Open in New Window');
      expect(menuLabels()).toContain('Export Document');
      expect(document.querySelector('#editor-ai-toggle')).toBeNull();
      expect(document.querySelector('#editor-chat-fab')).toBeNull();
    } finally {
      window.history.replaceState(null, '', main);
    }
  });

  it('leaves a list on the second Enter with the blank line a table typed next needs', async () => {
    await mount('- a');
    act(() => view().dispatch({ selection: { anchor: 3 } }));
    const enter = () => act(() => { runScopeHandlers(view(), new KeyboardEvent('keydown', { key: 'Enter' }), 'editor'); });
    enter();
    expect(view().state.doc.toString()).toBe('- a\n- ');
    enter();
    expect(view().state.doc.toString()).toBe('- a\n\n');
    act(() => view().dispatch({ changes: { from: view().state.selection.main.head, insert: '| x | y |\n|---|---|' } }));
    expect(view().state.doc.toString()).toBe('- a\n\n| x | y |\n|---|---|');
  });

  it('labels its find-and-replace panel in the interface language', async () => {
    applyUiLocaleProjection('ja');
    await mount('text');
    act(() => { openSearchPanel(view()); });
    const panel = document.querySelector('#markdown-editor .cm-search')!;
    expect(panel.querySelector<HTMLInputElement>('input[name="search"]')!.placeholder).toBe('検索');
    expect([...panel.querySelectorAll('button')].map((b) => b.textContent)).toEqual(expect.arrayContaining(['次へ', '前へ', 'すべて置換']));
  });
});
