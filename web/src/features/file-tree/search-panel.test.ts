// The search panel is drawn closed until it is opened: in the main window its code
// waits past the first screen for a quiet page (or the first key press), as the other
// closed panels' code does, instead of loading beside that screen's own code.
import { afterEach, describe, expect, it, vi } from 'vitest';

// Counts the panel's draws: it is drawn only once its code has loaded.
let loads = 0;
vi.mock('./components/SearchPanel', () => ({
  SearchPanel: () => {
    loads++;
    return null;
  },
}));

async function mountSearchPanel() {
  vi.resetModules();
  loads = 0;
  const registry = await import('../../workbench/registry');
  registry.expectFirstScreen();
  await import('./index');
  const { createElement, act } = await import('react');
  const { createRoot } = await import('react-dom/client');
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const Panel = registry.slot('search-panel')!;
  const root = createRoot(document.body.appendChild(document.createElement('div')));
  await act(async () => root.render(createElement(Panel)));
  return { registry, act, root };
}

describe('the search panel in the main window', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ['a quiet page', async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    }],
    ['the first key press', async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
      await vi.advanceTimersByTimeAsync(0);
    }],
  ])('loads its code after the first screen only at %s', async (_what, then) => {
    vi.useFakeTimers();
    const { registry, act, root } = await mountSearchPanel();
    await act(async () => {
      registry.firstScreenShown();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(loads).toBe(0);
    await act(then);
    await vi.waitFor(() => expect(loads).toBe(1));
    await act(async () => root.unmount());
  });
});
