// Wiki-link hover previews and "[[" completion.
import { acceptCompletion, autocompletion, type CompletionContext, type CompletionResult } from '@codemirror/autocomplete';
import { hoverTooltip, keymap, type EditorView } from '@codemirror/view';
import { Prec, type Extension } from '@codemirror/state';
import { compareByLocale } from '../../../platform/i18n';
import { markdownToHtml } from './render';
import { mediaKind } from './media';

export interface LinkHost {
  previewText(inner: string): Promise<string | null>;
  files(): Promise<{ path: string; rel: string }[]>;
}

export function wikilinkHover(host: LinkHost): Extension {
  return hoverTooltip(
    async (view: EditorView, pos: number) => {
      const line = view.state.doc.lineAt(pos);
      for (const m of line.text.matchAll(/(?<!!)\[\[([^\][\n]+?)\]\]/g)) {
        const s = line.from + m.index!;
        const e = s + m[0].length;
        if (pos < s || pos > e) continue;
        const text = await host.previewText(m[1]);
        if (text === null) return null;
        return {
          pos: s,
          end: e,
          above: false,
          create: () => {
            const dom = document.createElement('div');
            dom.className = 'cm-wikihover';
            dom.innerHTML = markdownToHtml(text);
            return { dom };
          },
        };
      }
      return null;
    },
    { hoverTime: 350, hideOnChange: true },
  );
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
