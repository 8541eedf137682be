// The entry points other surfaces call reach the editor last focused.
import { describe, expect, it } from 'vitest';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { openZurerarPanel, rememberEditor, runZurerarAction, useZurerarStore } from './store';

describe('the inline AI panel from other surfaces', () => {
  it('opens on the editor last focused, and does nothing once that editor is gone', async () => {
    openZurerarPanel();
    expect(useZurerarStore.getState().face).toBe('idle');
    const parent = document.createElement('div');
    document.body.append(parent);
    const view = new EditorView({ state: EditorState.create({ doc: 'A note.' }), parent });
    rememberEditor(view, '/v/a.md');
    openZurerarPanel();
    expect(useZurerarStore.getState()).toMatchObject({ face: 'expanded', view, path: '/v/a.md' });
    useZurerarStore.getState().close();
    view.destroy();
    parent.remove();
    await runZurerarAction('refine');
    openZurerarPanel();
    expect(useZurerarStore.getState().face).toBe('idle');
  });
});
