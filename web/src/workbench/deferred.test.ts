import { afterEach, describe, expect, it, vi } from 'vitest';
import { afterFirstScreen, editorExtensionsFor, firstScreenShown, loadEditorExtensions, registerLazyEditorExtension } from './registry';

describe('work that waits for the first screen', () => {
  afterEach(() => vi.useRealTimers());

  it('runs only once the first screen is shown, each task once, and a failing task does not stop the others', async () => {
    vi.useFakeTimers();
    const ran: string[] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    afterFirstScreen(() => ran.push('a'));
    afterFirstScreen(() => Promise.reject(new Error('boom')));
    afterFirstScreen(() => ran.push('b'));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(ran).toEqual([]);
    firstScreenShown();
    firstScreenShown();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(ran).toEqual(['a', 'b']);
    expect(warn).toHaveBeenCalledWith('[App] deferred start-up work failed:', expect.any(Error));
    // Later tasks run at once (when the page is idle).
    afterFirstScreen(() => ran.push('c'));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(ran).toEqual(['a', 'b', 'c']);
    warn.mockRestore();
  });
});

describe('editor extensions that load with the editor', () => {
  it('join every editor after loading, in order of registration; one that fails to load is left out', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const before = editorExtensionsFor('/v/a.md').length;
    registerLazyEditorExtension(async () => (path: string) => ({ first: path }) as never);
    registerLazyEditorExtension(() => Promise.reject(new Error('chunk missing')));
    registerLazyEditorExtension(async () => () => ({ second: true }) as never);
    expect(editorExtensionsFor('/v/a.md')).toHaveLength(before);
    await Promise.all([loadEditorExtensions(), loadEditorExtensions()]);
    expect(editorExtensionsFor('/v/a.md').slice(before)).toEqual([{ first: '/v/a.md' }, { second: true }]);
    expect(warn).toHaveBeenCalledWith('[Editor] an editor extension failed to load:', expect.any(Error));
    await loadEditorExtensions();
    expect(editorExtensionsFor('/v/a.md')).toHaveLength(before + 2);
    warn.mockRestore();
  });
});
