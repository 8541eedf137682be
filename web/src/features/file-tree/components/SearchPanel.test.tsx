// The search panel's recent searches are the search service's: shown for an empty
// query, removable, recorded when something is opened, and the panel opens again on
// the last query.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { useAppStore, useVaultManifest } from '../../../workbench';
import { useSearchStore } from '../../../workbench/retrieval';
import { useFileTreeUi } from '../state';
import { SearchPanel } from './SearchPanel';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const entry = (path: string) => {
  const nameWithExt = path.split('/').pop()!;
  return { path, relativePath: path.slice(3), name: nameWithExt.replace(/\.[^.]+$/, ''), nameWithExt, ext: 'md', isDir: false, tags: [] };
};

describe('the search panel', () => {
  let root: Root;
  let host: HTMLDivElement;
  const rows = () => [...document.querySelectorAll('#search-panel .search__row--history')].map((r) => (r as HTMLElement).dataset.query);
  const input = () => document.querySelector<HTMLInputElement>('#search-panel input')!;
  const flush = () => act(() => new Promise((r) => setTimeout(r, 20)));
  beforeEach(async () => {
    useAppStore.setState({ vaultPath: '/v' });
    useVaultManifest.setState({ entries: [entry('/v/Plan.md'), entry('/v/Planet.md')] });
    useAppStore.getState().updateSettings({ uiLocale: 'en' });
    useSearchStore.setState({ query: '' });
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    act(() => root.render(<SearchPanel />));
    act(() => useFileTreeUi.getState().openSearch());
    await flush();
    act(() => useSearchStore.setState({ searchHistory: ['alpha', 'beta'] }));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it('lists, forgets and records recent searches, and opens again on the last query', async () => {
    expect(document.querySelector('#search-panel .search__group')?.textContent).toBe('Recent searches');
    expect(rows()).toEqual(['alpha', 'beta']);
    act(() => document.querySelector<HTMLButtonElement>('[data-query="alpha"] .search__history-remove')!.click());
    expect(rows()).toEqual(['beta']);

    act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input(), 'Plan');
      input().dispatchEvent(new Event('input', { bubbles: true }));
    });
    // Shift+Enter confirms nothing; Enter opens the first hit
    act(() => { input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true })); });
    await flush();
    expect(document.querySelector('#search-panel')).not.toBeNull();
    act(() => { input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); });
    await flush();
    expect(useAppStore.getState().activeFile).toBe('/v/Plan.md');
    expect(useSearchStore.getState().searchHistory).toEqual(['Plan', 'beta']);
    expect(document.querySelector('#search-panel')).toBeNull();

    act(() => useFileTreeUi.getState().openSearch());
    await flush();
    expect(input().value).toBe('Plan');
  });
});
