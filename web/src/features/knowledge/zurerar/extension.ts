// Zurerar's hold on a Markdown editor: releasing the mouse over a selection shows the
// minibar, Ctrl+J (⌘J) expands or closes the panel, Escape closes it unless it is
// waiting for an answer.
import { Prec } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { rememberEditor, useZurerarStore } from './store';

export function zurerarExtension(path: string) {
  return [
    Prec.highest(keymap.of([
      { key: 'Mod-j', run: (view) => { useZurerarStore.getState().toggle(view, path); return true; } },
      {
        key: 'Escape',
        run: () => {
          const s = useZurerarStore.getState();
          if (s.face === 'idle' || s.face === 'forging') return false;
          s.close();
          return true;
        },
      },
    ])),
    EditorView.domEventHandlers({
      focus: (_e, view) => {
        rememberEditor(view, path);
        return false;
      },
      mouseup: (_e, view) => {
        setTimeout(() => {
          if (!view.state.selection.main.empty) useZurerarStore.getState().openMinibar(view, path);
        }, 0);
        return false;
      },
    }),
  ];
}
