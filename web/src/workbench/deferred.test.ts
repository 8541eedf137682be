import { afterEach, describe, expect, it, vi } from 'vitest';
import { afterFirstScreen, editorExtensionsFor, firstScreenShown, loadEditorExtensions, registerLazyEditorExtension } from './registry';

// A fresh registry (its first-screen state starts again) with one lazily loaded
// component of `kind` drawn in a new root; `loads()` counts its loader's calls.
async function mountLazy(kind: 'lazyComponent' | 'lazyPanel', id: string, text: string) {
  vi.resetModules();
  const fresh = await import('./registry');
  const { createElement, act } = await import('react');
  const { createRoot } = await import('react-dom/client');
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  fresh.expectFirstScreen();
  let loaded = 0;
  const Panel = fresh[kind](async () => {
    loaded++;
    return () => createElement('p', { id }, text);
  });
  const host = document.body.appendChild(document.createElement('div'));
  const root = createRoot(host);
  await act(async () => root.render(createElement(Panel)));
  return { fresh, act, host, root, loads: () => loaded };
}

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

describe('code that loads once the main window has drawn its first screen', () => {
  it('waits in the main window only, until the first screen is shown, or a few seconds when none is drawn', async () => {
    vi.resetModules();
    const fresh = await import('./registry');
    // A page that expects no first screen (a detached window, a test) waits for nothing.
    await fresh.firstScreenDrawn();
    fresh.expectFirstScreen();
    const order: string[] = [];
    const waiting = fresh.firstScreenDrawn().then(() => order.push('drawn'));
    await Promise.resolve();
    order.push('before');
    fresh.firstScreenShown();
    await waiting;
    expect(order).toEqual(['before', 'drawn']);
    await fresh.firstScreenDrawn();

    vi.resetModules();
    vi.useFakeTimers();
    const stuck = await import('./registry');
    stuck.expectFirstScreen();
    let drawn = false;
    void stuck.firstScreenDrawn().then(() => (drawn = true));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(drawn).toBe(false);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(drawn).toBe(true);
  });

  it('loads a lazy component only after the first screen, then draws it', async () => {
    const { fresh, act, host, root, loads } = await mountLazy('lazyComponent', 'late', 'panel');
    expect(loads()).toBe(0);
    expect(host.querySelector('#late')).toBeNull();
    await act(async () => fresh.firstScreenShown());
    expect(loads()).toBe(1);
    expect(host.querySelector('#late')?.textContent).toBe('panel');
    act(() => root.unmount());
  });

  it('draws a preloaded lazy component in the commit that mounts it, and keeps a mounted one mounted', async () => {
    vi.resetModules();
    const fresh = await import('./registry');
    const { createElement, act, useState } = await import('react');
    const { createRoot } = await import('react-dom/client');
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    let loads = 0;
    let mounts = 0;
    const Counter = ({ label }: { label: string }) => {
      const [id] = useState(() => ++mounts);
      return createElement('p', { id: 'view' }, `${label} ${id}`);
    };
    const View = fresh.lazyComponent(async () => {
      loads++;
      return Counter;
    });
    const host = document.body.appendChild(document.createElement('div'));
    const root = createRoot(host);
    // Mounted before its code is there: drawn once it loads, and not mounted again after.
    await act(async () => root.render(createElement(View, { label: 'a' })));
    expect(host.textContent).toBe('a 1');
    await act(async () => root.render(createElement(View, { label: 'b' })));
    expect(host.textContent).toBe('b 1');
    act(() => root.render(null));
    // Mounted again with its code there: in the same commit, with no fallback between.
    await View.preload();
    act(() => root.render(createElement(View, { label: 'c' })));
    expect(host.textContent).toBe('c 2');
    expect(loads).toBe(1);

    const Other = fresh.lazyComponent(async () => Counter);
    await Other.preload();
    act(() => root.render(createElement(Other, { label: 'd' })));
    expect(host.textContent).toBe('d 3');
    act(() => root.unmount());
  });
});

describe('work that waits for the page to be quiet after the first screen', () => {
  // Animation frames driven by the test: each call of `frame(at)` runs the one waiting.
  let waiting: Array<(now: number) => void> = [];
  const frame = (at: number) => waiting.splice(0).forEach((cb) => cb(at));
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it.each([
    ['three frames in a row on time', [0, 16, 33, 50], 3],
    ['a late frame starts the count again', [0, 16, 80, 96, 113, 130], 5],
    ['frames on time only after slow ones', [0, 40, 90, 140, 156, 172, 188], 6],
  ])('runs once %s', async (_, times, quietAt) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    waiting = [];
    vi.stubGlobal('requestAnimationFrame', (cb: (now: number) => void) => waiting.push(cb));
    vi.resetModules();
    const fresh = await import('./registry');
    let ran = false;
    fresh.afterFirstScreen(() => (ran = true));
    fresh.firstScreenShown();
    for (const [i, at] of times.entries()) {
      frame(at);
      await vi.advanceTimersByTimeAsync(0);
      expect(ran).toBe(i >= quietAt);
    }
  });

  it('runs after a short while where frames never come on time, or none come at all', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    waiting = [];
    vi.stubGlobal('requestAnimationFrame', (cb: (now: number) => void) => waiting.push(cb));
    vi.resetModules();
    const fresh = await import('./registry');
    let ran = 0;
    fresh.afterFirstScreen(() => ran++);
    fresh.firstScreenShown();
    for (let at = 0; at < 700; at += 50) frame(at);
    await vi.advanceTimersByTimeAsync(700);
    expect(ran).toBe(0);
    await vi.advanceTimersByTimeAsync(150);
    expect(ran).toBe(1);
    fresh.afterFirstScreen(() => ran++); // no frame comes at all
    await vi.advanceTimersByTimeAsync(850);
    expect(ran).toBe(2);
  });

  it.each([
    ['the main window, once the page is quiet after the first screen', true],
    ['a page that draws no first screen, at once', false],
  ])('pulses the side panel\'s loading mark in %s', async (_, main) => {
    vi.useFakeTimers();
    vi.resetModules();
    const fresh = await import('./registry');
    const { SidePanelLoading } = await import('./layout/SidePanel');
    const { createElement, act } = await import('react');
    const { createRoot } = await import('react-dom/client');
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    if (main) fresh.expectFirstScreen();
    const host = document.body.appendChild(document.createElement('div'));
    const root = createRoot(host);
    const pulsing = () => host.querySelector('.side-panel__glyph')!.classList.contains('side-panel__glyph--pulse');
    await act(async () => root.render(createElement(SidePanelLoading)));
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(host.querySelector('.side-panel__glyph')?.textContent).toBe('⬡');
    expect(pulsing()).toBe(!main);
    if (main) {
      await act(async () => void (await vi.advanceTimersByTimeAsync(1_000)));
      expect(pulsing()).toBe(false);
      await act(async () => fresh.firstScreenShown());
      await act(async () => void (await vi.advanceTimersByTimeAsync(1_000)));
      expect(pulsing()).toBe(true);
    }
    act(() => root.unmount());
  });

  it.each([
    ['the page is quiet', async () => void (await vi.advanceTimersByTimeAsync(200))],
    ['a key is pressed before that', async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }))],
    ['a click comes before that', async () => void window.dispatchEvent(new Event('pointerup'))],
  ])('loads a closed panel once the first screen is drawn and %s', async (_, trigger) => {
    vi.useFakeTimers();
    const { fresh, act, host, root, loads } = await mountLazy('lazyPanel', 'panel', 'closed');
    await act(async () => fresh.firstScreenShown());
    expect(loads()).toBe(0);
    await act(trigger);
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(loads()).toBe(1);
    expect(host.querySelector('#panel')?.textContent).toBe('closed');
    act(() => root.unmount());
  });

  it('mounts no closed panel between a first click\'s press and its release', async () => {
    vi.useFakeTimers();
    const { fresh, act, host, root, loads } = await mountLazy('lazyPanel', 'panel', 'closed');
    await act(async () => fresh.firstScreenShown());
    await act(async () => void window.dispatchEvent(new Event('pointerdown')));
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(loads()).toBe(0);
    expect(host.querySelector('#panel')).toBeNull();
    await act(async () => void window.dispatchEvent(new Event('pointerup')));
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(loads()).toBe(1);
    act(() => root.unmount());
  });
});
