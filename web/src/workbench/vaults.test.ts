import { beforeEach, describe, expect, it } from 'vitest';
import { MemoryStore, setSettingsBackend } from '../platform/storage';
import { addOpenVaultToLibrary } from './vaults';
import { useAppStore } from './workspace';

describe('the open Vault in the library', () => {
  let store: MemoryStore;
  beforeEach(() => {
    store = new MemoryStore();
    setSettingsBackend(store);
  });

  const listed = [{ path: '/v/Work', name: 'Work notes' }];
  it.each<[string, string | null, { path: string; name: string }[] | undefined]>([
    ['a saved Vault missing from the library is added under its folder name', '/home/u/Notes', [...listed, { path: '/home/u/Notes', name: 'Notes' }]],
    ['a listed Vault keeps its entry and name, and nothing is written', '/v/Work', undefined],
    ['no open Vault writes nothing', null, undefined],
  ])('%s', async (_name, vaultPath, saved) => {
    useAppStore.setState({ vaultPath, vaultList: listed });
    await addOpenVaultToLibrary();
    expect(store.values.get('vaultList')).toEqual(saved);
    expect(store.saves).toBe(saved ? 1 : 0);
    expect(useAppStore.getState().vaultList).toEqual(saved ?? listed);
  });
});
