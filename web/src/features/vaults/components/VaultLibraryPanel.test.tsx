import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { useAppStore } from '../../../workbench';
import { VaultLibraryPanel } from './VaultLibraryPanel';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('the library entry menu', () => {
  let root: Root;
  let host: HTMLDivElement;
  const onClose = vi.fn();
  beforeEach(() => {
    onClose.mockClear();
    useAppStore.getState().setVaultList([{ path: '/v/Notes', name: 'Notes' }, { path: '/v/Work', name: 'Work' }]);
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    act(() => root.render(<VaultLibraryPanel isOpen onClose={onClose} />));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const openMenuOn = (path: string) =>
    act(() => host.querySelector(`.library__row[data-path="${path}"]`)!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 40, clientY: 40 })));
  const menuLabels = () => [...document.querySelectorAll('#library-menu [role="menuitem"], #library-menu button')].map((b) => b.textContent);

  it('offers the entry actions in order and renames through the prompt, leaving other entries alone', () => {
    openMenuOn('/v/Work');
    expect(menuLabels()).toEqual(['Rename Display Name…', 'Show in Files', 'Copy Path', 'Remove from Library']);
    act(() => (document.querySelector('#library-menu button') as HTMLButtonElement).click());
    expect(host.querySelector('#library-rename')?.textContent).toContain('Rename vault display name:');
    const input = host.querySelector('#library-rename-input') as HTMLInputElement;
    expect(input.value).toBe('Work');
    input.value = '  Office ';
    act(() => (host.querySelector('#library-rename button[type="submit"]') as HTMLButtonElement).click());
    expect(useAppStore.getState().vaultList).toEqual([{ path: '/v/Notes', name: 'Notes' }, { path: '/v/Work', name: 'Office' }]);
    expect(host.querySelector('#library-rename')).toBeNull();
  });

  it.each([
    ['Linux x86_64', 'Show in Files'],
    ['MacIntel', 'Reveal in Finder'],
    ['Win32', 'Show in File Explorer'],
  ])('names the reveal entry after the file manager of %s', (platform, label) => {
    const spy = vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform);
    try {
      openMenuOn('/v/Work');
      expect(menuLabels()[1]).toBe(label);
    } finally {
      spy.mockRestore();
    }
  });

  it('keeps the name on Escape or Cancel, and the panel stays open', () => {
    for (const leave of ['escape', 'cancel']) {
      openMenuOn('/v/Notes');
      act(() => (document.querySelector('#library-menu button') as HTMLButtonElement).click());
      const input = host.querySelector('#library-rename-input') as HTMLInputElement;
      input.value = 'Changed';
      if (leave === 'escape') act(() => input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
      else act(() => (host.querySelector('#library-rename button[type="button"]') as HTMLButtonElement).click());
      expect(host.querySelector('#library-rename')).toBeNull();
      expect(useAppStore.getState().vaultList[0]).toEqual({ path: '/v/Notes', name: 'Notes' });
      expect(onClose).not.toHaveBeenCalled();
    }
  });
});
