// The Markdown editor of one document: CodeMirror with live preview, auto-save
// one second after the last change (flushed, never dropped, on switch, rename,
// close and page hide), key bindings, toolbar, outline and statistics. Every save
// carries the revision of the bytes the editor last read or wrote: a note changed
// on disk since then is not overwritten, the user's text stays and a notice lets
// the user reload the note or save over it. A note without unsaved edits follows
// the disk (cursor and scroll kept).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { closeBrackets } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { syntaxHighlighting, defaultHighlightStyle } from '@codemirror/language';
import { openSearchPanel, search, searchKeymap } from '@codemirror/search';
import { Annotation, Compartment, EditorSelection, EditorState, Prec, Transaction, type Text } from '@codemirror/state';
import { EditorView, keymap, drawSelection, placeholder, type KeyBinding } from '@codemirror/view';
import { errorText } from '../../../base/async';
import { lastComponent } from '../../../base/paths';
import { revealLabelKey, t as uiText, useT, type TFunction } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { fileService, resolveVaultMarkdownName, capabilityMessage, isLinkRefused, isRevisionConflict } from '../../../platform/vault';
import { Icon, pruneFontStacks, Spinner, useDismiss } from '../../../ui';
import { writePersonaContent } from '../../../platform/settings';
import { editorExtensionsFor, DROP_PRIORITY, isDocumentSurface, mainEntryMode, showAssistantPanel, toggleAssistantPanel, useAssistantShown, nameWithoutExtension, openEditorInNewWindow, registerEditFlusher, requestAddToProject, personaWriteRoute, useAppStore, useEditorTypography, service, useDropZone, vaultEventBus, vaultManifest } from '../../../workbench';
import { frontmatterRange, outline, textStats } from '../logic/blocks';
import { documentWords } from '../logic/words';
import { leavesList, toggleComment, toggleLinePrefix, wordAt, wrap, type Edit } from '../logic/format';
import { buildNameIndex, findAnchorLine, parseWikilink, resolveWikilinkTarget } from '../logic/wikilink';
import { runTypewriter } from '../logic/typewriter';
import { textPosition } from '../logic/locator';
import { wikilinkCompletion, wikilinkHover } from '../preview/hover-complete';
import { livePreview, type PreviewHost } from '../preview/live-preview';
import { listVaultFiles, mediaKind, objectUrl, resolveEmbed } from '../preview/media';
import { externalLinkAllowed } from '../preview/render';
import { useEditorUi } from '../state';

import { vaultFs } from '../../../platform/vault/vault-files';
import { outsideFiles } from '../../../platform/vault/outside-files';

// The editor's own font stacks (editor.css), kept to installed families before a note is laid out.
const EDITOR_FONT_STACKS = ['--editor-font', '--editor-mono'];

const External = Annotation.define<boolean>();
const SAVE_DELAY = 1000;
// The workspace's copy of the text follows the editor once typing pauses this long
// (and at once when edits are flushed): making a string of a long note on every key
// would cost more than the key itself.
const PUBLISH_DELAY = 300;

function apply(view: EditorView, edit: Edit) {
  view.dispatch({ changes: edit.changes, selection: EditorSelection.range(edit.selection.from, edit.selection.to), userEvent: 'input' });
  view.focus();
  return true;
}
const wrapCmd = (p: string, s = p) => (v: EditorView) => apply(v, wrap(v.state.doc.toString(), v.state.selection.main, p, s));
const prefixCmd = (p: string) => (v: EditorView) => apply(v, toggleLinePrefix(v.state.doc.toString(), v.state.selection.main.head, p));
const insertCmd = (text: string, select = 0) => (v: EditorView) => {
  const { from, to } = v.state.selection.main;
  v.dispatch({ changes: { from, to, insert: text }, selection: { anchor: from + text.length - select }, userEvent: 'input' });
  v.focus();
  return true;
};

// The editor's find-and-replace panel in the interface language.
function searchPhrases(t: TFunction): Record<string, string> {
  return {
    Find: t('editor.search_find'), Replace: t('editor.search_replace'), next: t('editor.search_next'), previous: t('editor.search_previous'),
    all: t('editor.search_all'), 'match case': t('editor.search_match_case'), regexp: t('editor.search_regexp'), 'by word': t('editor.search_by_word'),
    replace: t('editor.search_replace_one'), 'replace all': t('editor.search_replace_all'), close: t('editor.search_close'),
  };
}

// Enter on the empty last item of a list: the marker goes and a blank line ends the list.
function leaveListCmd(view: EditorView): boolean {
  const sel = view.state.selection.main;
  if (!sel.empty) return false;
  const line = view.state.doc.lineAt(sel.head);
  const prev = line.number > 1 ? view.state.doc.line(line.number - 1).text : null;
  if (!leavesList(line.text, prev, sel.head === line.to)) return false;
  view.dispatch({ changes: { from: line.from, to: line.to, insert: '\n' }, selection: { anchor: line.from + 1 }, userEvent: 'input' });
  return true;
}

function moveLine(view: EditorView, dir: -1 | 1): boolean {
  const { state } = view;
  const line = state.doc.lineAt(state.selection.main.head);
  const other = line.number + dir;
  if (other < 1 || other > state.doc.lines) return true;
  const o = state.doc.line(other);
  const col = state.selection.main.head - line.from;
  const [a, b] = dir < 0 ? [o, line] : [line, o];
  view.dispatch({
    changes: { from: a.from, to: b.to, insert: dir < 0 ? `${line.text}\n${o.text}` : `${o.text}\n${line.text}` },
    selection: { anchor: (dir < 0 ? a.from : a.from + o.text.length + 1) + col },
    userEvent: 'move.line',
  });
  return true;
}

function indentLines(view: EditorView, add: boolean): boolean {
  const { state } = view;
  const changes = [];
  const seen = new Set<number>();
  for (const r of state.selection.ranges) {
    for (let n = state.doc.lineAt(r.from).number; n <= state.doc.lineAt(r.to).number; n++) {
      if (seen.has(n)) continue;
      seen.add(n);
      const l = state.doc.line(n);
      if (add) changes.push({ from: l.from, insert: '  ' });
      else {
        const lead = /^ {0,2}/.exec(l.text)![0].length;
        if (lead) changes.push({ from: l.from, to: l.from + lead });
      }
    }
  }
  view.dispatch({ changes, userEvent: add ? 'input.indent' : 'delete.dedent' });
  return true;
}

export function editorKeymap(): KeyBinding[] {
  return [
    { key: 'Mod-b', run: wrapCmd('**') },
    { key: 'Mod-i', run: wrapCmd('*') },
    { key: 'Mod-k', run: wrapCmd('[', '](url)') },
    { key: 'Mod-Shift-k', run: wrapCmd('[[', ']]') },
    { key: 'Mod-e', run: wrapCmd('`') },
    { key: 'Mod-Shift-x', run: wrapCmd('~~') },
    { key: 'Mod-d', run: (v) => { const w = wordAt(v.state.doc.toString(), v.state.selection.main.head); v.dispatch({ selection: EditorSelection.range(w.from, w.to) }); return true; } },
    { key: 'Mod-l', run: (v) => { const l = v.state.doc.lineAt(v.state.selection.main.head); v.dispatch({ selection: EditorSelection.range(l.from, l.to) }); return true; } },
    { key: 'Mod-/', run: (v) => apply(v, toggleComment(v.state.doc.toString(), v.state.selection.main)) },
    { key: 'Mod-Enter', run: (v) => { const l = v.state.doc.lineAt(v.state.selection.main.head); v.dispatch({ changes: { from: l.to, insert: '\n' }, selection: { anchor: l.to + 1 } }); return true; } },
    { key: 'Shift-Mod-Enter', run: (v) => { const l = v.state.doc.lineAt(v.state.selection.main.head); v.dispatch({ changes: { from: l.from, insert: '\n' }, selection: { anchor: l.from } }); return true; } },
    { key: 'Alt-ArrowUp', run: (v) => moveLine(v, -1) },
    { key: 'Alt-ArrowDown', run: (v) => moveLine(v, 1) },
    { key: 'Mod-]', run: (v) => indentLines(v, true) },
    { key: 'Mod-[', run: (v) => indentLines(v, false) },
    { key: 'Mod-Alt-ArrowLeft', run: () => { useAppStore.getState().goBack(); return true; } },
    { key: 'Mod-Alt-ArrowRight', run: () => { useAppStore.getState().goForward(); return true; } },
    { key: 'Mod-Shift-o', run: () => { useEditorUi.getState().toggleOutline(); return true; } },
  ];
}

// The "More formatting" entries: text key and command.
const MORE: [string, (v: EditorView) => boolean][] = [
  ['editor.fmt_heading_1', prefixCmd('# ')], ['editor.fmt_heading_2', prefixCmd('## ')], ['editor.fmt_heading_3', prefixCmd('### ')],
  ['editor.fmt_italic', wrapCmd('*')], ['editor.fmt_strikethrough', wrapCmd('~~')], ['editor.fmt_highlight', wrapCmd('==')], ['editor.fmt_code_inline', wrapCmd('`')],
  ['editor.fmt_code_block', insertCmd('```\n\n```\n', 5)], ['editor.fmt_blockquote', prefixCmd('> ')], ['editor.fmt_bullet_list', prefixCmd('- ')],
  ['editor.fmt_numbered_list', prefixCmd('1. ')], ['editor.fmt_checkbox', prefixCmd('- [ ] ')], ['editor.fmt_wikilink', wrapCmd('[[', ']]')], ['editor.fmt_image', insertCmd('![[]]', 2)],
  ['editor.fmt_table', insertCmd('| Column 1 | Column 2 | Column 3 |\n| -------- | -------- | -------- |\n| Cell | Cell | Cell |\n')],
  ['editor.fmt_divider', insertCmd('\n---\n')], ['editor.fmt_footnote', insertCmd('[^1]')], ['editor.fmt_math', insertCmd('$$\n\n$$', 3)],
  ['editor.fmt_comment', (v) => apply(v, toggleComment(v.state.doc.toString(), v.state.selection.main))],
];

// 'conflict': the note changed on disk since it was read, nothing was written;
// 'refused': the note is a link or has a second name, nothing was written.
type SaveState = 'idle' | 'saving' | 'saved' | 'failed' | 'conflict' | 'refused';
// What a rebuilt editor takes over from the one it replaces.
interface Carried {
  text: string;
  anchor: number;
  scroll: number;
}

// The text of an editor document, made once: the workspace's copy (when typing
// pauses) and the save a moment later share the string of a long note.
const texts = new WeakMap<Text, string>();
// A save the persona files refuse (the memory persona changes them through its operations).
class PersonaFileRefused extends Error {}

function textOf(doc: Text | string): string {
  if (typeof doc === 'string') return doc;
  let text = texts.get(doc);
  if (text === undefined) {
    text = doc.toString();
    texts.set(doc, text);
  }
  return text;
}

// One save pipeline per open document: the revision of the bytes it last read or
// wrote, the pending text and timer. The pending text is kept as the editor's
// document (made a string only when written). Its status goes to the status line
// and the notice alone (`watch`), not to the editor around it. While a conflict
// stands nothing is written; the user's text waits as the pending one.
class Saver {
  timer: ReturnType<typeof setTimeout> | undefined;
  pending: Text | string | null = null;
  inFlight: Promise<void> = Promise.resolve();
  state: SaveState = 'idle';
  revision: string | null = null;
  private listeners = new Set<(s: SaveState) => void>();
  constructor(readonly path: string) {}
  private status(s: SaveState) {
    this.state = s;
    for (const f of this.listeners) f(s);
  }
  get blocked(): boolean {
    return this.state === 'conflict' || this.state === 'refused';
  }
  watch(f: (s: SaveState) => void): () => void {
    this.listeners.add(f);
    return () => {
      this.listeners.delete(f);
    };
  }
  // The note as now read from disk replaces the pending text (a reload).
  adopt(revision: string) {
    clearTimeout(this.timer);
    this.pending = null;
    this.revision = revision;
    this.status('idle');
    if (useAppStore.getState().activeFile === this.path) useEditorUi.getState().setDirty(false);
  }
  // Saves the pending text over whatever the note now holds (the user chose to).
  async overwrite(): Promise<void> {
    await this.inFlight;
    try {
      this.revision = (await fileService.readWithRevision(this.path)).revision;
    } catch {
      this.revision = null; // gone: the save creates it again
    }
    this.status('idle');
    return this.flush();
  }
  schedule(doc: Text) {
    this.pending = doc;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), SAVE_DELAY);
  }
  flush(): Promise<void> {
    clearTimeout(this.timer);
    if (this.pending === null || this.blocked) return this.inFlight;
    const text = textOf(this.pending);
    this.pending = null;
    this.inFlight = this.inFlight.then(async () => {
      if (this.blocked) {
        if (this.pending === null) this.pending = text;
        return;
      }
      this.status('saving');
      try {
        const vault = useAppStore.getState().vaultPath;
        const route = vault ? personaWriteRoute(vault, this.path) : { route: 'general' as const };
        if (route.route === 'refused') throw new PersonaFileRefused();
        if (route.route === 'persona') {
          // A persona file is saved through the persona operations while they are in charge.
          const r = await writePersonaContent(vault!, route.name, text);
          if (!r.ok) throw new Error(r.error);
        } else {
          const written = await fileService.writeText(this.path, text, this.revision);
          this.revision = written.revision;
        }
        if (this.pending === null) {
          this.status('saved');
          if (useAppStore.getState().activeFile === this.path) useEditorUi.getState().setDirty(false);
        } else {
          this.status('idle');
        }
      } catch (e) {
        if (this.pending === null) this.pending = text;
        if (isRevisionConflict(e)) {
          console.warn('[Editor] Not saved: the note changed on disk:', this.path);
          this.status('conflict');
        } else if (isLinkRefused(e) || e instanceof PersonaFileRefused) {
          console.warn('[Editor] Not saved: the note is a link or has a second name:', this.path);
          this.status('refused');
        } else {
          console.warn('[Editor] Auto-save failed:', errorText(e));
          this.status('failed');
        }
      }
    });
    return this.inFlight;
  }
}

export function MarkdownEditor({ path }: { path: string }) {
  const t = useT();
  const host = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  const [loadState, setLoadState] = useState<'loading' | 'ready' | 'failed' | 'refused'>('loading');
  const words = useRef<WordSink>({ count: 0, show: null });
  const [menu, setMenu] = useState<'more' | 'commands' | 'stats' | null>(null);
  const reading = useAppStore((s) => s.isReadingMode);
  const theme = useAppStore((s) => s.resolvedTheme);
  const fontSize = useEditorTypography((s) => s.editorFontSize);
  const lineHeight = useEditorTypography((s) => s.editorLineHeight);
  const spellCheck = useEditorTypography((s) => s.editorSpellCheck);
  const uiLocale = useAppStore((s) => s.settings.uiLocale);
  const carried = useRef<Carried | null>(null);
  const outlineOpen = useEditorUi((s) => s.outlineOpen);
  const queue = useEditorUi((s) => s.typewriterQueue);
  const [writing, setWriting] = useState(false);
  const typing = useRef<(() => void) | null>(null);
  const saver = useMemo(() => new Saver(path), [path]);
  const reloadRef = useRef<(() => void) | null>(null);
  const readOnly = useMemo(() => new Compartment(), []);
  const body = useRef<HTMLDivElement>(null);
  const lastDrop = useRef(0);
  useDropZone({
    ref: body,
    priority: DROP_PRIORITY.editor,
    onDrop: (paths) => {
      const now = Date.now();
      if (now - lastDrop.current < 500 || !viewRef.current) return;
      lastDrop.current = now;
      void dropFiles(viewRef.current, path, paths);
    },
  });

  useEffect(() => {
    let live = true;
    setLoadState('loading');
    // the workspace's copy of the text, handed over when typing pauses
    let publishTimer: ReturnType<typeof setTimeout> | undefined;
    let unpublished: Text | null = null;
    const publish = () => {
      clearTimeout(publishTimer);
      if (unpublished === null) return;
      if (useAppStore.getState().activeFile === path) useEditorUi.getState().setActiveFileContent(textOf(unpublished));
      unpublished = null;
    };
    const countWords = (doc: Text) => updateWords(words.current, documentWords(doc));
    const previewHost: PreviewHost = {
      theme: () => useAppStore.getState().resolvedTheme,
      openWikilink: (inner, withMod) => void openWikilink(inner, withMod, path),
      openUrl: (url) => {
        if (externalLinkAllowed(url, useAppStore.getState().vaultPath)) void plugins.opener.openUrl(url).catch((e) => console.warn('[Editor] open failed:', errorText(e)));
      },
      openTag: (tag) => service('files-search')?.(`#${tag}`),
      embedUrl: async (name) => {
        const vault = useAppStore.getState().vaultPath ?? '';
        const p = await resolveEmbed(name, path, vault);
        return { path: p, url: await objectUrl(p) };
      },
      showImage: (url) => useEditorUi.getState().set({ lightbox: url }),
      notice: (text) => useEditorUi.getState().showToast(text, 2800),
    };
    const linkHost = {
      previewText: async (inner: string) => {
        const target = await resolveLink(inner);
        if (!target) return null;
        try {
          let text = await fileService.readFile(target);
          const lines = text.split('\n');
          const fm = frontmatterRange(lines);
          if (fm) text = lines.slice(fm.to + 1).join('\n');
          return text.length > 600 ? text.slice(0, 600) + '…' : text;
        } catch {
          return null;
        }
      },
      files: async () => {
        const vault = useAppStore.getState().vaultPath;
        if (!vault) return [];
        return (await cachedFiles(vault)).map((p) => ({ path: p, rel: p.slice(vault.length + 1) }));
      },
    };
    // The note as it now is on disk, over the editor's text: reloads keep the cursor
    // (mapped through the change) and the scroll position.
    const reload = async () => {
      const view = viewRef.current;
      if (!view) return;
      const now = await fileService.readWithRevision(path);
      if (!live || viewRef.current !== view) return;
      replaceKeeping(view, now.content);
      saver.adopt(now.revision);
      unpublished = null;
      if (useAppStore.getState().activeFile === path) useEditorUi.getState().setActiveFileContent(now.content);
      countWords(view.state.doc);
    };
    reloadRef.current = () => void reload().catch((e) => console.warn('[Editor] Reload failed:', errorText(e)));
    // A change on disk: followed at once when nothing is unsaved; with unsaved
    // edits the next save finds the change and stops at the notice. The text on
    // screen is replaced only when it is still the text the read began on and no
    // save started meanwhile: the user's unsaved text is never merged with the disk.
    const follow = async () => {
      await saver.inFlight;
      if (!live || saver.pending !== null || saver.blocked || typing.current) return;
      const flight = saver.inFlight;
      const shown = viewRef.current?.state.doc;
      const now = await fileService.readWithRevision(path).catch(() => null);
      if (!now || !live || now.revision === saver.revision) return;
      if (saver.pending !== null || saver.blocked || typing.current || !viewRef.current) return;
      if (saver.inFlight !== flight || viewRef.current.state.doc !== shown) return;
      replaceKeeping(viewRef.current, now.content);
      saver.adopt(now.revision);
      if (useAppStore.getState().activeFile === path) useEditorUi.getState().setActiveFileContent(now.content);
      countWords(viewRef.current.state.doc);
    };
    const unfollow = vaultEventBus.subscribe({ id: 'editor-follow-disk', match: (p) => p === path, onEvent: () => void follow() });
    const build = (text: string, carry: Carried | null) => {
        if (!live || !host.current) return;
        if (!carry) {
          // a queued "new" typing starts from an empty note
          const job = useEditorUi.getState().typewriterQueue;
          if (job?.path === path && job.mode === 'new') text = '';
          useEditorUi.getState().setActiveFileContent(text);
        }
        const fm = frontmatterRange(text.split('\n'));
        const start = carry ? Math.min(carry.anchor, text.length)
          : fm ? Math.min(text.length, text.split('\n').slice(0, fm.to + 1).join('\n').length + 1) : 0;
        const state = EditorState.create({
          doc: text,
          selection: { anchor: start },
          extensions: [
            history(),
            drawSelection(),
            closeBrackets(),
            search({ top: true }),
            EditorState.phrases.of(searchPhrases(t)),
            keymap.of([...editorKeymap(), ...searchKeymap, ...historyKeymap, ...defaultKeymap, indentWithTab]),
            Prec.highest(keymap.of([{ key: 'Enter', run: leaveListCmd }])),
            markdown({ base: markdownLanguage }),
            syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
            EditorView.lineWrapping,
            // the component's own defaults (panels, tooltips, fields) follow the page's theme
            EditorView.theme({}, { dark: theme === 'dark' }),
            placeholder(t('editor.placeholder')),
            readOnly.of(EditorState.readOnly.of(useAppStore.getState().isReadingMode)),
            livePreview(previewHost),
            wikilinkHover(linkHost),
            wikilinkCompletion(linkHost),
            ...editorExtensionsFor(path),
            EditorView.contentAttributes.of({ spellcheck: String(spellCheck), 'aria-label': lastComponent(path) }),
            EditorView.updateListener.of((u) => {
              if (!u.docChanged || u.transactions.every((tr: Transaction) => tr.annotation(External))) return;
              const doc = u.state.doc;
              if (!useEditorUi.getState().isDirty) useEditorUi.getState().setDirty(true);
              unpublished = doc;
              clearTimeout(publishTimer);
              publishTimer = setTimeout(publish, PUBLISH_DELAY);
              countWords(doc);
              saver.schedule(doc);
            }),
          ],
        });
        pruneFontStacks(EDITOR_FONT_STACKS);
        const view = new EditorView({ state, parent: host.current });
        viewRef.current = view;
        countWords(view.state.doc);
        setLoadState('ready');
        if (carry) {
          view.scrollDOM.scrollTop = carry.scroll;
          return;
        }
        const at = textPosition(useAppStore.getState().consumePendingLocator(path), view.state.doc.length);
        if (at && 'line' in at) scrollToLine(view, at.line - 1);
        else if (at) {
          view.dispatch({ selection: { anchor: at.from, head: at.to }, effects: EditorView.scrollIntoView(at.from, { y: 'center' }) });
          view.focus();
        } else if (!jumpToPendingAnchor(view, path)) {
          // neither a locator nor an anchor: where this note was when it was left
          const top = useEditorUi.getState().getScrollPosition(path);
          if (top > 0) view.scrollDOM.scrollTop = top;
        }
    };
    // Built anew for a changed setting: the text on screen (its edits already
    // handed to the save) carries over; the file is read only on the first build.
    const carry = carried.current;
    carried.current = null;
    if (carry) build(carry.text, carry);
    else {
      fileService.readWithRevision(path).then(
        ({ content, revision }) => {
          if (!live) return;
          saver.revision = revision;
          build(content, null);
        },
        (e) => {
          console.warn('[Editor] Failed to load file:', errorText(e));
          if (live) setLoadState(isLinkRefused(e) ? 'refused' : 'failed');
        },
      );
    }
    const unregister = registerEditFlusher(() => {
      typing.current?.();
      publish();
      return saver.flush();
    });
    const onHide = () => {
      publish();
      void saver.flush();
    };
    window.addEventListener('pagehide', onHide);
    window.addEventListener('beforeunload', onHide);
    return () => {
      live = false;
      unfollow();
      reloadRef.current = null;
      unregister();
      window.removeEventListener('pagehide', onHide);
      window.removeEventListener('beforeunload', onHide);
      typing.current?.(); // the surface changes: the rest of a typing lands at once
      publish();
      void saver.flush();
      const view = viewRef.current;
      if (view) {
        carried.current = { text: textOf(view.state.doc), anchor: view.state.selection.main.head, scroll: view.scrollDOM.scrollTop };
        useEditorUi.getState().saveScrollPosition(path, view.scrollDOM.scrollTop);
      }
      view?.destroy();
      viewRef.current = null;
    };
    // The editor is built anew when the theme, the typography, spell check or the
    // interface language changes (pending edits are flushed by the cleanup first).
  }, [path, saver, readOnly, theme, fontSize, lineHeight, spellCheck, uiLocale, t]);

  useEffect(() => {
    viewRef.current?.dispatch({ effects: readOnly.reconfigure(EditorState.readOnly.of(reading)) });
  }, [reading, readOnly]);

  // The typewriter queue names this note: its text is typed in, then stored.
  useEffect(() => {
    const view = viewRef.current;
    if (!view || loadState !== 'ready' || !queue || queue.path !== path || typing.current) return;
    setWriting(true);
    typing.current = runTypewriter(view, queue.text, queue.mode, () => {
      typing.current = null;
      setWriting(false);
      if (useEditorUi.getState().typewriterQueue === queue) useEditorUi.getState().setTypewriterQueue(null);
      void saver.flush();
    });
  }, [queue, loadState, path, saver]);

  const run = (f: (v: EditorView) => boolean) => {
    setMenu(null);
    if (viewRef.current) f(viewRef.current);
  };
  const header = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  useDismiss(header, menu !== null, closeMenu);
  const detached = mainEntryMode() !== 'main';
  const aiOpen = useAssistantShown((s) => s.shown);
  if (loadState === 'failed' || loadState === 'refused') {
    return (
      <div className="md md--failed" id="markdown-editor" data-theme={theme}>
        <div className="md__header">
          <div className="md__name" id="editor-file-name">{nameWithoutExtension(lastComponent(path))}</div>
        </div>
        <div className="md__body">
          {loadState === 'refused'
            ? <div className="doc__notice md__notice" id="editor-refused" role="status">{t('editor.linked_refused')}</div>
            : <div className="doc__notice md__notice" id="read-failed-notice" role="status">{t('editor.read_failed')}</div>}
          <div className="md__cm" ref={host} hidden />
        </div>
      </div>
    );
  }
  const stats = menu === 'stats' ? textStats(viewRef.current?.state.doc.toString() ?? '') : null;
  return (
    <div className="md" id="markdown-editor" data-theme={theme}>
      <div className="md__header" ref={header}>
        <div className="md__name" id="editor-file-name">{nameWithoutExtension(lastComponent(path))}</div>
        <SaveStatus saver={saver} writing={writing} t={t} />
        <div className="md__spacer" />
        {!reading && (
          <div className="md__toolbar" role="toolbar">
            <button className="icon-btn" title={t('editor.bold')} aria-label={t('editor.bold')} onClick={() => run(wrapCmd('**'))}><Icon name="bold" size={16} /></button>
            <button className="icon-btn" title={t('editor.link')} aria-label={t('editor.link')} onClick={() => run(wrapCmd('[', '](url)'))}><Icon name="link" size={16} /></button>
            <button className="icon-btn" title={t('editor.comment')} aria-label={t('editor.comment')} onClick={() => run((v) => apply(v, toggleComment(v.state.doc.toString(), v.state.selection.main)))}><Icon name="comment" size={16} /></button>
            <button className="icon-btn" title={t('editor.more_formatting')} aria-label={t('editor.more_formatting')} onClick={() => setMenu(menu === 'more' ? null : 'more')}><Icon name="more" size={16} /></button>
            <WordCount sink={words.current} t={t} onClick={() => setMenu(menu === 'stats' ? null : 'stats')} />
          </div>
        )}
        <button className={`icon-btn${reading ? ' icon-btn--on' : ''}`} title={reading ? t('editor.exit_reading') : t('editor.reading')} aria-label={t('editor.reading')} onClick={() => useAppStore.getState().toggleReadingMode()}><Icon name="book" size={16} /></button>
        <button className="icon-btn" title={t('editor.commands')} aria-label={t('editor.commands')} id="editor-commands" onClick={() => setMenu(menu === 'commands' ? null : 'commands')}><Icon name="list" size={16} /></button>
        {!detached && (
          <button className={`icon-btn${aiOpen ? ' icon-btn--on' : ''}`} id="editor-ai-toggle" title={aiOpen ? t('editor.close_ai_panel') : t('editor.open_ai_panel')}
            aria-label={aiOpen ? t('editor.close_ai_panel') : t('editor.open_ai_panel')} onClick={toggleAssistantPanel}>
            <Icon name="panel" size={16} />
          </button>
        )}
        {menu === 'more' && (
          <div className="menu md__menu">
            {MORE.map(([key, f]) => <button key={key} className="menu__item" onClick={() => run(f)}>{t(key)}</button>)}
          </div>
        )}
        {menu === 'commands' && (
          <div className="menu md__menu md__menu--right">
            <button className="menu__item" onClick={() => run((v) => openSearchPanel(v))}>{t('editor.find_replace')}</button>
            <button className="menu__item" onClick={() => { setMenu(null); useEditorUi.getState().toggleOutline(); }}>{t('editor.outline')}</button>
            <button className="menu__item" onClick={() => { setMenu(null); void plugins.opener.revealItemInDir(path).catch(() => undefined); }}>{t(revealLabelKey())}</button>
            {!detached && <button className="menu__item" data-action="move" onClick={() => { setMenu(null); service('files-move')?.(path); }}>{t('editor.move_to')}</button>}
            <button className="menu__item" onClick={() => { setMenu(null); addToProject(path); }}>{t('sidebar.add_to_project')}</button>
            <button className="menu__item" id="editor-export" onClick={() => { setMenu(null); service('document-export-dialog')?.({ markdown: viewRef.current?.state.doc.toString() ?? '', path }); }}>{t('editor.export_document')}</button>
            {!detached && <button className="menu__item" data-action="open-window" onClick={() => { setMenu(null); void openEditorInNewWindow(path); }}>{t('sidebar.open_in_new_window')}</button>}
            <button className="menu__item" onClick={() => { setMenu(null); useAppStore.getState().toggleReadingMode(); }}>{reading ? t('editor.exit_reading') : t('editor.reading')}</button>
          </div>
        )}
        {stats && (
          <div className="menu md__menu md__menu--right md__stats">
            <div><span>{t('editor.characters')}</span><b>{stats.characters}</b></div>
            <div><span>{t('editor.words_label')}</span><b>{stats.words}</b></div>
            <div><span>{t('editor.paragraphs')}</span><b>{stats.paragraphs}</b></div>
            <div><span>{t('editor.reading_time')}</span><b>{stats.words < 250 && stats.words > 0 ? t('editor.reading_under_minute') : t('editor.reading_minutes', { n: stats.readingMinutes })}</b></div>
          </div>
        )}
      </div>
      <SaveNotice saver={saver} t={t} onReload={() => reloadRef.current?.()} />
      <div className="md__body" ref={body} onMouseDown={() => menu && setMenu(null)}>
        {loadState === 'loading' && <div className="doc doc--loading"><Spinner /> {t('common.loading')}</div>}
        <div className="md__cm" ref={host} style={{ fontSize, lineHeight }} />
        {outlineOpen && viewRef.current && <Outline view={viewRef.current} />}
        {!detached && !aiOpen && !reading && (
          <button className="md__chat-fab" id="editor-chat-fab" title={t('editor.open_chat')} aria-label={t('editor.open_chat')}
            onClick={() => showAssistantPanel('chat')}>
            <Icon name="spark" size={18} />
          </button>
        )}
      </div>
      <Lightbox />
      <EditorToast />
    </div>
  );
}

// The save status ("Saving...", then "✓" for 2 s): its own component, so that a
// save renders only it, not the toolbar and the rest of the editor's frame.
function SaveStatus({ saver, writing, t }: { saver: Saver; writing: boolean; t: TFunction }) {
  const [save, setSave] = useState<SaveState>(saver.state);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const show = (s: SaveState) => {
      clearTimeout(timer);
      setSave(s);
      if (s === 'saved') timer = setTimeout(() => setSave('idle'), 2000);
    };
    show(saver.state);
    const off = saver.watch(show);
    return () => {
      off();
      clearTimeout(timer);
    };
  }, [saver]);
  const status = writing
    ? t('editor.writing')
    : save === 'saving'
      ? t('editor.saving')
      : save === 'saved'
        ? '✓'
        : save === 'failed' || save === 'conflict' || save === 'refused'
          ? t('editor.save_failed')
          : '';
  return <div className={`md__status md__status--${save}`} id="save-status">{status}</div>;
}

// The notice of a save that wrote nothing: the note changed on disk (reload it,
// or save the user's text over it), or it is a link or has a second name.
function SaveNotice({ saver, t, onReload }: { saver: Saver; t: TFunction; onReload: () => void }) {
  const [save, setSave] = useState<SaveState>(saver.state);
  useEffect(() => {
    setSave(saver.state);
    return saver.watch(setSave);
  }, [saver]);
  if (save === 'refused') return <div className="md__conflict" id="editor-refused" role="alert">{t('editor.linked_refused')}</div>;
  if (save !== 'conflict') return null;
  return (
    <div className="md__conflict" id="editor-conflict" role="alert">
      <span className="md__conflict-text">{t('editor.conflict_notice')}</span>
      <button className="btn btn--ghost" id="editor-conflict-reload" onClick={onReload}>{t('editor.conflict_reload')}</button>
      <button className="btn btn--primary" id="editor-conflict-overwrite" onClick={() => void saver.overwrite()}>{t('editor.conflict_overwrite')}</button>
    </div>
  );
}

// Replaces the editor's text with `text` by one change over the part that differs,
// so the selection maps through it; the scroll position is kept. Not an undo step.
function replaceKeeping(view: EditorView, text: string) {
  const old = view.state.doc.toString();
  if (old === text) return;
  let a = 0;
  while (a < old.length && a < text.length && old.charCodeAt(a) === text.charCodeAt(a)) a++;
  let b = 0;
  while (b < old.length - a && b < text.length - a && old.charCodeAt(old.length - 1 - b) === text.charCodeAt(text.length - 1 - b)) b++;
  const top = view.scrollDOM.scrollTop;
  view.dispatch({
    changes: { from: a, to: old.length - b, insert: text.slice(a, text.length - b) },
    annotations: [External.of(true), Transaction.addToHistory.of(false)],
  });
  view.scrollDOM.scrollTop = top;
}

// The "{count} words" button: its own component, so that a new count renders only
// it. The count is shown at most every WORDS_DELAY ms, rendered at once rather than
// through React's scheduler (whose messages WebKit carries through another process),
// and the button schedules no effects, so typing leaves React alone.
const WORDS_DELAY = 250;
interface WordSink {
  count: number;
  show: ((n: number) => void) | null;
  timer?: ReturnType<typeof setTimeout>;
}
function updateWords(sink: WordSink, n: number) {
  sink.count = n;
  if (sink.timer !== undefined || !sink.show) return;
  sink.timer = setTimeout(() => {
    sink.timer = undefined;
    const show = sink.show;
    if (show) flushSync(() => show(sink.count));
  }, WORDS_DELAY);
}
function WordCount({ sink, onClick, t }: { sink: WordSink; onClick: () => void; t: TFunction }) {
  const [count, setCount] = useState(sink.count);
  useLayoutEffect(() => {
    sink.show = setCount;
    setCount(sink.count);
    return () => {
      sink.show = null;
      clearTimeout(sink.timer);
      sink.timer = undefined;
    };
  }, [sink]);
  return <button className="md__words" id="word-count" onClick={onClick}>{t('editor.words', { count })}</button>;
}

const closeOutline = () => useEditorUi.getState().set({ outlineOpen: false });

// The outline closes on Escape and on a press anywhere outside it.
function Outline({ view }: { view: EditorView }) {
  const t = useT();
  const [filter, setFilter] = useState('');
  const [sel, setSel] = useState(0);
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, true, closeOutline);
  const items = outline(view.state.doc.toString().split('\n')).filter((h) => h.text.toLowerCase().includes(filter.toLowerCase()));
  const jump = (line: number) => {
    scrollToLine(view, line);
    closeOutline();
  };
  const all = outline(view.state.doc.toString().split('\n'));
  return (
    <div className="md__outline" id="outline" ref={ref}>
      <input
        className="input"
        autoFocus
        placeholder={t('editor.outline_filter')}
        value={filter}
        onChange={(e) => { setFilter(e.target.value); setSel(0); }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') setSel(Math.min(items.length - 1, sel + 1));
          if (e.key === 'ArrowUp') setSel(Math.max(0, sel - 1));
          if (e.key === 'Enter' && items[sel]) jump(items[sel].line);
          if (e.key === 'Escape') closeOutline();
        }}
      />
      {all.length === 0 ? <div className="md__outline-empty">{t('editor.outline_none')}</div>
        : items.length === 0 ? <div className="md__outline-empty">{t('editor.outline_no_match')}</div>
          : items.map((h, i) => (
            <button key={h.line} className={`md__outline-item${i === sel ? ' md__outline-item--sel' : ''}`} style={{ paddingLeft: 10 + (h.level - 1) * 12 }} onClick={() => jump(h.line)}>{h.text}</button>
          ))}
    </div>
  );
}

function Lightbox() {
  const url = useEditorUi((s) => s.lightbox);
  useEffect(() => {
    if (!url) return;
    const k = (e: KeyboardEvent) => { if (e.key === 'Escape') useEditorUi.getState().set({ lightbox: null }); };
    window.addEventListener('keydown', k);
    return () => window.removeEventListener('keydown', k);
  }, [url]);
  if (!url) return null;
  return <div className="md__lightbox" onClick={() => useEditorUi.getState().set({ lightbox: null })}><img src={url} alt="" /></div>;
}

function EditorToast() {
  const t = useT();
  const toast = useEditorUi((s) => s.toast);
  const confirm = useEditorUi((s) => s.confirmCreate);
  if (confirm) {
    return (
      <div className="dlg">
        <div className="dlg__card" role="dialog" id="create-note-dialog">
          <p className="dlg__text">{t('editor.wikilink_create_prompt', { name: confirm.name })}</p>
          <div className="dlg__actions">
            <button className="btn btn--ghost" onClick={() => useEditorUi.getState().set({ confirmCreate: null })}>{t('common.cancel')}</button>
            <button className="btn btn--primary" id="create-note" onClick={() => { useEditorUi.getState().set({ confirmCreate: null }); void createNote(confirm.name); }}>{t('common.create')}</button>
          </div>
        </div>
      </div>
    );
  }
  return toast ? <div className="ft-toast md__toast" role="status">{toast}</div> : null;
}

function addToProject(path: string) {
  const vault = useAppStore.getState().vaultPath;
  const rel = vault && path.startsWith(`${vault}/`) ? path.slice(vault.length + 1) : path;
  if (!requestAddToProject([rel], 'pick')) useEditorUi.getState().showToast(useEditorUi.getState().t('sidebar.projects_unavailable'), 2500);
}

// ---- wiki-links ---------------------------------------------------------------------------

let filesCache: { vault: string; at: number; files: Promise<string[]> } | null = null;
function cachedFiles(vault: string): Promise<string[]> {
  if (!filesCache || filesCache.vault !== vault || Date.now() - filesCache.at > 30_000) {
    filesCache = { vault, at: Date.now(), files: fileService.listFiles(vault) };
  }
  return filesCache.files;
}

async function resolveLink(inner: string): Promise<string | null> {
  const s = useAppStore.getState();
  const vault = s.vaultPath;
  if (!vault) return null;
  const link = parseWikilink(inner);
  if (!link.target) return s.activeFile;
  const manifestFiles = vaultManifest().filter((e) => !e.isDir).map((e) => e.path);
  const files = manifestFiles.length ? manifestFiles : await listVaultFiles(vault);
  return resolveWikilinkTarget(link.target, buildNameIndex(files), vault, (p) => fileService.exists(p));
}

const pendingAnchor = new Map<string, { heading: string | null; block: string | null }>();

function scrollToLine(view: EditorView, line: number) {
  const l = view.state.doc.line(Math.min(view.state.doc.lines, line + 1));
  view.dispatch({ selection: { anchor: l.from }, effects: EditorView.scrollIntoView(l.from, { y: 'start', yMargin: 80 }) });
  view.focus();
}

// Jumps to the wiki-link anchor remembered for this note; false when there is none.
function jumpToPendingAnchor(view: EditorView, path: string): boolean {
  const a = pendingAnchor.get(path);
  if (!a) return false;
  pendingAnchor.delete(path);
  const text = view.state.doc.toString();
  const fm = frontmatterRange(text.split('\n'));
  const line = findAnchorLine(text, a, fm ? fm.to + 1 : 0);
  if (line < 0) useEditorUi.getState().showToast(uiText('editor.block_not_found', { name: a.block ?? a.heading }), 2800);
  else scrollToLine(view, line);
  return true;
}

async function openWikilink(inner: string, withMod: boolean, fromPath: string) {
  const link = parseWikilink(inner);
  const target = await resolveLink(inner);
  if (!target) {
    if (withMod) useEditorUi.getState().set({ confirmCreate: { name: link.target } });
    else useEditorUi.getState().showToast(useEditorUi.getState().t('editor.wikilink_file_not_found', { name: link.target }), 2500);
    return;
  }
  if (link.heading || link.block) pendingAnchor.set(target, { heading: link.heading, block: link.block });
  if (target === fromPath) {
    document.dispatchEvent(new CustomEvent('sarvoketra:editor-anchor', { detail: target }));
  } else if (isDocumentSurface(target)) {
    useAppStore.getState().openFile(target);
  }
}

async function createNote(name: string) {
  const s = useAppStore.getState();
  const vault = s.vaultPath;
  if (!vault) return;
  try {
    const { resolved_name } = await resolveVaultMarkdownName(vault, `${name}.md`, 'fail');
    const d = new Date();
    const today = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    const path = `${vault}/${resolved_name}`;
    await fileService.writeFile(path, `---\ntype: note\ncreated: ${today}\n---\n\n# ${name}\n`);
    filesCache = null;
    useAppStore.getState().openFile(path);
  } catch (e) {
    console.warn('[Editor] Create note failed:', capabilityMessage(e));
    useEditorUi.getState().showToast(capabilityMessage(e), 2500);
  }
}

document.addEventListener('sarvoketra:editor-anchor', () => {
  // the same document: the mounted editor jumps on its next frame
  requestAnimationFrame(() => {
    const el = document.querySelector('#markdown-editor .cm-editor');
    const view = el ? EditorView.findFromDOM(el as HTMLElement) : null;
    const path = useAppStore.getState().activeFile;
    if (view && path) jumpToPendingAnchor(view, path);
  });
});

// Files dropped from the operating system: media into "assets" beside the note,
// other files beside it; each gets an embed line at the cursor.
async function dropFiles(view: EditorView, notePath: string, paths: string[]) {
  const dir = notePath.slice(0, notePath.lastIndexOf('/'));
  let insert = '';
  for (const src of paths) {
    const name = lastComponent(src);
    const folder = mediaKind(name) ? `${dir}/assets` : dir;
    try {
      if (!(await fileService.exists(folder))) await vaultFs.mkdir(folder, true);
      let target = `${folder}/${name}`;
      for (let n = 1; await fileService.exists(target); n++) {
        const dot = name.lastIndexOf('.');
        target = dot > 0 ? `${folder}/${name.slice(0, dot)} (${n})${name.slice(dot)}` : `${folder}/${name} (${n})`;
      }
      await outsideFiles.copyIntoVault(src, target);
      insert += `![[${lastComponent(target)}]]\n`;
    } catch (e) {
      console.warn('[Editor] Drop failed:', errorText(e));
    }
  }
  if (!insert) return;
  const at = view.state.selection.main.head;
  view.dispatch({ changes: { from: at, insert }, selection: { anchor: at + insert.length }, userEvent: 'input.drop' });
}
