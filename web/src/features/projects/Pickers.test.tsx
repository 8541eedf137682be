// An open folder picker follows the Vault's manifest: a folder that the manifest
// learns of while the picker is open joins its rows.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { clearSanctumRoots, setSanctumRoots } from '../../platform/private-domain';
import { useAppStore, useVaultManifest, type ManifestEntry } from '../../workbench';
import { VaultPicker } from './Pickers';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const V = '/v';
const entry = (rel: string, isDir: boolean): ManifestEntry => {
  const name = rel.split('/').pop()!;
  return { path: `${V}/${rel}`, relativePath: rel, name, nameWithExt: name, ext: isDir ? '' : 'md', isDir, tags: [] };
};
// The virtual list's full height is one 32-pixel row per folder listed.
const rowsListed = () => {
  const inner = document.querySelector<HTMLElement>('#project-folder-picker .pj-picker__inner');
  return inner ? Number.parseInt(inner.style.height, 10) / 32 : 0;
};
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});

describe('the folder picker', () => {
  let root: Root;
  let host: HTMLDivElement;
  beforeEach(() => {
    setSanctumRoots([`${V}/Private`], V);
    useAppStore.setState({ vaultPath: V });
    useVaultManifest.getState().setEntries([entry('Notes', true), entry('Notes/a.md', false)]);
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    useVaultManifest.getState().setEntries([]);
    clearSanctumRoots();
  });

  it('lists a folder the refreshed manifest brings while it is open', async () => {
    act(() => root.render(<VaultPicker vault={V} kind="folder" onPick={() => undefined} onCancel={() => undefined} />));
    await settle();
    expect(rowsListed()).toBe(1);
    act(() => useVaultManifest.getState().setEntries([entry('Notes', true), entry('Notes/a.md', false), entry('Research', true), entry('Research/m.md', false)]));
    await settle();
    expect(rowsListed()).toBe(2);
  });
});
