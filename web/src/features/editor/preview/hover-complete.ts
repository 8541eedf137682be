// Wiki-link hover previews and "[[" completion.
import { acceptCompletion, autocompletion, type CompletionContext, type CompletionResult } from '@codemirror/autocomplete';
import { keymap, showTooltip, ViewPlugin, type EditorView, type Tooltip, type TooltipView, type ViewUpdate } from '@codemirror/view';
import { Prec, StateEffect, StateField, type Extension } from '@codemirror/state';
import { compareByLocale } from '../../../platform/i18n';
import { markdownToHtml } from './render';
import { mediaKind } from './media';

export interface LinkHost {
  previewText(inner: string): Promise<string | null>;
  files(): Promise<{ path: string; rel: string }[]>;
}

// How long the pointer rests on a link before its preview shows, and how long the
// preview stays once the pointer has left the link or the preview itself.
export const PREVIEW_SHOW_MS = 350;
export const HIDE_AFTER_LINK_MS = 300;
export const HIDE_AFTER_PREVIEW_MS = 200;

// The timing of one editor's link preview, apart from the editor: which link is
// shown, which is waiting to show, and the timers between them.
export class HoverDelays {
  private shownKey: string | null = null;
  private pendingKey: string | null = null;
  private inPreview = false;
  private showTimer: ReturnType<typeof setTimeout> | undefined;
  private hideTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly onShow: (key: string) => void, private readonly onHide: () => void) {}

  get shown(): string | null {
    return this.shownKey;
  }

  overLink(key: string): void {
    if (this.shownKey === key) {
      this.cancelHide();
      return;
    }
    if (this.shownKey !== null) this.hideIn(HIDE_AFTER_LINK_MS, false);
    if (this.pendingKey === key) return;
    clearTimeout(this.showTimer);
    this.pendingKey = key;
    this.showTimer = setTimeout(() => {
      this.pendingKey = null;
      this.cancelHide();
      this.shownKey = key;
      this.onShow(key);
    }, PREVIEW_SHOW_MS);
  }

  offLink(): void {
    clearTimeout(this.showTimer);
    this.pendingKey = null;
    if (this.shownKey !== null && !this.inPreview) this.hideIn(HIDE_AFTER_LINK_MS, false);
  }

  enterPreview(): void {
    this.inPreview = true;
    clearTimeout(this.showTimer);
    this.pendingKey = null;
    this.cancelHide();
  }

  leavePreview(): void {
    this.inPreview = false;
    if (this.shownKey !== null) this.hideIn(HIDE_AFTER_PREVIEW_MS, true);
  }

  // The preview went away by itself (an edit, a selection change, the editor closing).
  reset(): void {
    clearTimeout(this.showTimer);
    this.cancelHide();
    this.shownKey = this.pendingKey = null;
    this.inPreview = false;
  }

  private hideIn(ms: number, restart: boolean): void {
    if (this.hideTimer !== undefined && !restart) return;
    this.cancelHide();
    this.hideTimer = setTimeout(() => {
      this.hideTimer = undefined;
      this.shownKey = null;
      this.inPreview = false;
      this.onHide();
    }, ms);
  }

  private cancelHide(): void {
    clearTimeout(this.hideTimer);
    this.hideTimer = undefined;
  }
}

// The wiki-link under a document position: its range and its inner text.
export function wikilinkAt(lineText: string, lineFrom: number, pos: number): { from: number; to: number; inner: string } | null {
  for (const m of lineText.matchAll(/(?<!!)\[\[([^\][\n]+?)\]\]/g)) {
    const from = lineFrom + m.index!;
    const to = from + m[0].length;
    if (pos >= from && pos <= to) return { from, to, inner: m[1] };
  }
  return null;
}

// The preview's tooltip: a bare frame (the tooltip's own background and border stay
// out of sight) holding the card, which draws itself in the interface's colours.
export function previewCard(markdown: string, delays: Pick<HoverDelays, 'enterPreview' | 'leavePreview'>): TooltipView {
  const dom = document.createElement('div');
  dom.className = 'cm-tooltip-hover';
  const card = dom.appendChild(document.createElement('div'));
  card.className = 'cm-wikihover';
  card.innerHTML = markdownToHtml(markdown);
  dom.addEventListener('mouseenter', () => delays.enterPreview());
  dom.addEventListener('mouseleave', (e) => {
    if (!(e.relatedTarget instanceof Node && dom.contains(e.relatedTarget))) delays.leavePreview();
  });
  return { dom };
}

const setPreview = StateEffect.define<Tooltip | null>();

const previewField = StateField.define<Tooltip | null>({
  create: () => null,
  update(value, tr) {
    if (value && (tr.docChanged || tr.selection)) value = null;
    for (const e of tr.effects) if (e.is(setPreview)) value = e.value;
    return value;
  },
  provide: (f) => showTooltip.from(f),
});

export function wikilinkHover(host: LinkHost): Extension {
  const plugin = ViewPlugin.fromClass(
    class {
      readonly delays: HoverDelays;
      // The link last under the pointer: the one a preview that comes due is for.
      private hovered: { key: string; from: number; to: number; inner: string } | null = null;
      private ask = 0;

      constructor(readonly view: EditorView) {
        this.delays = new HoverDelays((key) => void this.show(key), () => this.dispatch(null));
        view.dom.addEventListener('mousemove', this.move);
        view.dom.addEventListener('mouseleave', this.leave);
      }

      update(u: ViewUpdate): void {
        if (u.startState.field(previewField) && !u.state.field(previewField) && this.delays.shown !== null) this.delays.reset();
      }

      destroy(): void {
        this.delays.reset();
        this.view.dom.removeEventListener('mousemove', this.move);
        this.view.dom.removeEventListener('mouseleave', this.leave);
      }

      private move = (e: MouseEvent): void => {
        if (e.target instanceof Element && e.target.closest('.cm-wikihover')) {
          this.delays.enterPreview();
          return;
        }
        const link = this.linkAt(e.clientX, e.clientY);
        if (!link) {
          this.delays.offLink();
          return;
        }
        const key = `${link.from}:${link.to}`;
        this.hovered = { key, ...link };
        this.delays.overLink(key);
      };

      private leave = (e: MouseEvent): void => {
        if (e.relatedTarget instanceof Element && e.relatedTarget.closest('.cm-wikihover')) this.delays.enterPreview();
        else this.delays.offLink();
      };

      private linkAt(x: number, y: number): { from: number; to: number; inner: string } | null {
        const { view } = this;
        const pos = view.posAtCoords({ x, y });
        if (pos == null) return null;
        const at = view.coordsAtPos(pos);
        if (!at || y < at.top || y > at.bottom) return null;
        if (x < at.left - 2 * view.defaultCharacterWidth || x > at.right + 2 * view.defaultCharacterWidth) return null;
        const line = view.state.doc.lineAt(pos);
        return wikilinkAt(line.text, line.from, pos);
      }

      private async show(key: string): Promise<void> {
        const link = this.hovered;
        if (!link || link.key !== key) return;
        const ask = ++this.ask;
        const text = await host.previewText(link.inner);
        if (ask !== this.ask || this.delays.shown !== key) return;
        if (text === null) {
          this.delays.reset();
          return;
        }
        const delays = this.delays;
        this.dispatch({ pos: link.from, end: link.to, above: false, create: () => previewCard(text, delays) });
      }

      private dispatch(tip: Tooltip | null): void {
        if (tip === null && !this.view.state.field(previewField)) return;
        this.view.dispatch({ effects: setPreview.of(tip) });
      }
    },
  );
  return [previewField, plugin];
}

// Vault files whose name or relative path contains the typed text; names starting
// with it first, then in locale order; at most 20.
export function rankCompletions(files: { path: string; rel: string }[], typed: string): { path: string; rel: string; name: string }[] {
  const q = typed.toLowerCase();
  const hits = files
    .map((f) => ({ ...f, name: f.path.slice(f.path.lastIndexOf('/') + 1) }))
    .filter((f) => f.name.toLowerCase().includes(q) || f.rel.toLowerCase().includes(q));
  hits.sort((a, b) => {
    const sa = a.name.toLowerCase().startsWith(q) ? 0 : 1;
    const sb = b.name.toLowerCase().startsWith(q) ? 0 : 1;
    return sa - sb || compareByLocale(a.name, b.name);
  });
  return hits.slice(0, 20);
}

export function wikilinkCompletion(host: LinkHost): Extension {
  const source = async (ctx: CompletionContext): Promise<CompletionResult | null> => {
    const line = ctx.state.doc.lineAt(ctx.pos);
    const before = line.text.slice(0, ctx.pos - line.from);
    const open = before.lastIndexOf('[[');
    if (open < 0 || before.slice(open).includes(']]')) return null;
    const typed = before.slice(open + 2);
    const from = line.from + open + 2;
    const bang = open > 0 && before[open - 1] === '!';
    const options = rankCompletions(await host.files(), typed).map((f) => {
      const isMd = f.name.toLowerCase().endsWith('.md');
      const label = isMd ? f.name.slice(0, -3) : f.name;
      const folder = f.rel.includes('/') ? f.rel.slice(0, f.rel.lastIndexOf('/')) : '';
      return {
        label,
        detail: folder,
        apply: (view: EditorView, _c: unknown, a: number, b: number) => {
          const media = !!mediaKind(f.name) && !bang;
          const after = view.state.sliceDoc(b, b + 2) === ']]' ? 2 : 0;
          view.dispatch({
            changes: [
              ...(media ? [{ from: a - 2, to: a - 2, insert: '!' }] : []),
              { from: a, to: b + after, insert: `${label}]]` },
            ],
            selection: { anchor: a + (media ? 1 : 0) + label.length + 2 },
          });
        },
      };
    });
    return { from, options, filter: false };
  };
  // Enter (the component's own binding) or Tab accepts; Tab indents while no list is open.
  return [autocompletion({ override: [source], icons: false }), Prec.highest(keymap.of([{ key: 'Tab', run: acceptCompletion }]))];
}
