// The update toast fades out showing the view it had, though the status has moved on.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { classifyError } from './classify';
import { resetUpdaterForTests, setUpdaterPort, useUpdaterStore, type UpdaterState } from './store';
import { UpdateToast } from './UpdateToast';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const host = document.createElement('div');
document.body.appendChild(host);
const root = createRoot(host);
afterAll(() => act(() => root.unmount()));

const toast = () => host.querySelector<HTMLElement>('#update-toast');
const button = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === text)!;

describe('the update toast fading out', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetUpdaterForTests();
    // A check that never answers keeps the status at "checking" after Retry.
    setUpdaterPort({
      check: () => new Promise(() => undefined),
      downloadAndInstall: async () => null,
      restart: async () => null,
      appVersion: async () => '1.0.1',
      showLatest: async () => undefined,
    });
  });
  afterEach(() => {
    act(() => root.render(null));
    vi.useRealTimers();
    setUpdaterPort(null);
  });

  it.each<[string, Partial<UpdaterState>, string, string]>([
    ['Later on an update', { status: 'available', updateInfo: { version: '1.2.0', notes: null, date: null, contentLength: null } }, 'Later', 'Update available'],
    ['Retry after a network failure', { status: 'error', error: classifyError(new Error('network down')) }, 'Retry', 'Network unavailable. Retrying shortly.'],
  ])('%s keeps its view for the 180 ms fade, then is gone', (_, state, action, text) => {
    act(() => useUpdaterStore.setState(state));
    act(() => root.render(<UpdateToast />));
    act(() => button(action).click());
    expect(useUpdaterStore.getState().status).not.toBe(state.status);
    expect(toast()!.className).toContain('toast--out');
    expect(toast()!.textContent).toContain(text);
    expect(toast()!.textContent).not.toContain('Update failed');
    act(() => vi.advanceTimersByTime(180));
    expect(toast()).toBeNull();
  });
});
