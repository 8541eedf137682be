// The Vault's display name edited in place: Enter saves it, Shift+Enter does not.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryStore, setSettingsBackend } from '../../../platform/storage';
import { useAppStore } from '../../../workbench';
import { VaultHeader } from './VaultHeader';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('the Vault display name', () => {
  let root: Root;
  let host: HTMLDivElement;
  beforeEach(() => {
    setSettingsBackend(new MemoryStore());
    useAppStore.setState({ vaultPath: '/v/Notes', vaultList: [{ path: '/v/Notes', name: 'Notes' }] });
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    act(() => root.render(<VaultHeader />));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    setSettingsBackend(null);
  });

  it('is saved by Enter, not by Shift+Enter', () => {
    act(() => { document.querySelector('#vault-header')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true })); });
    act(() => document.querySelector<HTMLButtonElement>('[data-action="rename-display"]')!.click());
    const input = document.querySelector<HTMLInputElement>('#vault-display-input')!;
    input.value = 'Garden';
    const press = (shiftKey: boolean) => act(() => { input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey, bubbles: true })); });
    press(true);
    expect(document.querySelector('#vault-display-input')).not.toBeNull();
    expect(useAppStore.getState().vaultList[0].name).toBe('Notes');
    press(false);
    expect(document.querySelector('#vault-display-input')).toBeNull();
    expect(useAppStore.getState().vaultList[0].name).toBe('Garden');
  });
});
