// A bare CodeMirror Markdown editor for the keystroke benchmark
// (bench/app/web_figures.py). Loaded only on the "#bench-editor" address, it
// puts `__sarvoketra_bareEditor` on the window: mount(path) reads a Vault file
// into a plain CodeMirror view laid over the open note's editor (same place,
// width and font), show(on) shows or hides it, unmount() removes it.
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { defaultHighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { EditorState } from '@codemirror/state';
import { drawSelection, EditorView, keymap } from '@codemirror/view';
import { fileService } from '../../platform/vault';

export function installBareEditor(): void {
  let view: EditorView | null = null;
  let host: HTMLDivElement | null = null;
  const unmount = () => {
    view?.destroy();
    host?.remove();
    view = null;
    host = null;
  };
  Object.assign(window, {
    __sarvoketra_bareEditor: {
      async mount(path: string): Promise<boolean> {
        unmount();
        const over = document.querySelector<HTMLElement>('#markdown-editor .md__cm');
        const r = over?.getBoundingClientRect() ?? { left: 0, top: 0, width: window.innerWidth, height: window.innerHeight };
        const cs = over ? getComputedStyle(over) : null;
        host = document.createElement('div');
        host.id = 'bare-editor';
        host.className = 'md__cm'; // the same column width and type as the note's editor
        host.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;z-index:9999;`
          + `background:var(--bg, #fff);display:flex;font-size:${cs?.fontSize ?? '16px'};line-height:${cs?.lineHeight ?? '1.6'}`;
        document.body.appendChild(host);
        const doc = await fileService.readFile(path);
        view = new EditorView({
          parent: host,
          state: EditorState.create({
            doc,
            extensions: [
              history(),
              drawSelection(),
              keymap.of([...historyKeymap, ...defaultKeymap]),
              markdown({ base: markdownLanguage }),
              syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
              EditorView.lineWrapping,
              EditorView.theme({ '&': { flex: '1', minWidth: '0' }, '.cm-scroller': { overflow: 'auto' } }),
            ],
          }),
        });
        return true;
      },
      show(on: boolean) {
        if (host) host.style.display = on ? 'flex' : 'none';
      },
      unmount,
    },
  });
}
