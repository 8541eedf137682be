// Zudavod's background duties in the main window: what follows the workspace's notes
// and the local-models host (the model manager, drawn closed, and the model service it
// starts) load once the first screen is drawn and the page is quiet, not beside that
// screen's own frames; the host also at the first key press.
import { afterEach, describe, expect, it, vi } from 'vitest';

let followed = 0;
let hosts = 0;
vi.mock('./follow', () => ({ followRecordings: () => void followed++ }));
vi.mock('./components/LocalModelsHost', () => ({
  LocalModelsHost: () => {
    hosts++;
    return null;
  },
}));

async function startMainWindow() {
  vi.resetModules();
  followed = 0;
  hosts = 0;
  const registry = await import('../../workbench/registry');
  registry.expectFirstScreen();
  await import('./index');
  const { createElement, Fragment, act } = await import('react');
  const { createRoot } = await import('react-dom/client');
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const root = createRoot(document.body.appendChild(document.createElement('div')));
  const overlays = registry.overlayComponents().map((c, i) => createElement(c, { key: i }));
  await act(async () => root.render(createElement(Fragment, null, overlays)));
  await act(async () => {
    registry.firstScreenShown();
    await vi.advanceTimersByTimeAsync(0);
  });
  return { act, root };
}

describe('Zudavod in the main window', () => {
  afterEach(() => vi.useRealTimers());

  it('follows the notes and starts the local-models host only once the page is quiet after the first screen', async () => {
    vi.useFakeTimers();
    const { act, root } = await startMainWindow();
    expect([followed, hosts]).toEqual([0, 0]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    await vi.waitFor(() => expect([followed, hosts]).toEqual([1, 1]));
    await act(async () => root.unmount());
  });

  it('loads the local-models host at the first key press, before the page is quiet', async () => {
    vi.useFakeTimers();
    const { act, root } = await startMainWindow();
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
      await vi.advanceTimersByTimeAsync(0);
    });
    await vi.waitFor(() => expect(hosts).toBe(1));
    expect(followed).toBe(0);
    await act(async () => root.unmount());
  });
});
