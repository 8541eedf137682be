// A Vault's opening lists its tree once: the switch builds the Files view's tree (the
// stored sort mode, the saved expansion) and the view takes it as its first build.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { MemoryStore, saveSetting, setSettingsBackend, treeExpansionKey } from '../../platform/storage';
import { vaultFiles } from '../../platform/vault';
import { service, useAppStore } from '../../workbench';
import { useFileTreeUi } from './state';
import './index';

import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../test-support/native-host';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

let top = '';
beforeAll(() => {
  top = realpathSync(mkdtempSync(join(tmpdir(), 'sv-opening-')));
  for (const v of ['A', 'B', 'C']) {
    for (const rel of ['Notes/Deep', 'Zeta']) mkdirSync(join(top, v, rel), { recursive: true });
    for (const rel of ['Notes/a.md', 'Notes/Deep/b.md', 'top.md', 'scratch.tmp']) writeFileSync(join(top, v, rel), '');
  }
  startNativeHost([top]);
  setSettingsBackend(new MemoryStore());
});
afterAll(async () => {
  setSettingsBackend(null);
  await stopNativeHost();
  rmSync(top, { recursive: true, force: true });
});
beforeEach(() => {
  useAppStore.setState({ vaultPath: null });
  useFileTreeUi.setState({ sortMode: 'name-asc', fileTree: [] });
});

const names = (nodes: { name: string; isDir: boolean; isExpanded?: boolean; children?: unknown[] }[] | undefined): unknown =>
  nodes?.map((n) => (n.isDir ? { [n.name]: n.isExpanded ? names(n.children as never) : 'collapsed' } : n.name));
const mirror = (root: string) => JSON.parse(localStorage.getItem(treeExpansionKey(root)) ?? 'null');
const settled = () => new Promise((r) => setTimeout(r, 50));

// What the switch does: build, hand the tree over, then commit the Vault path.
async function open(root: string) {
  const tree = await service('vault-tree-build')!(root);
  service('vault-tree')!(tree);
  useAppStore.getState().setVaultPath(root);
  await settled();
  return tree;
}

describe.skipIf(!nativeHostBinary())('a Vault opened by the switch', () => {
  it.each([
    ['nothing saved', 'A', null, true],
    ['saved as the tree comes back', 'B', ['Notes'], false],
    ['a saved folder gone', 'C', ['Notes', 'gone'], true],
  ])('with %s: one listing, the view shows the built tree, the expansion stored only when it changed', async (_what, name, saved, written) => {
    const root = join(top, name);
    localStorage.removeItem(treeExpansionKey(root));
    if (saved) localStorage.setItem(treeExpansionKey(root), JSON.stringify({ expandedPaths: saved.map((n) => join(root, n)), updatedAt: 1, vaultPath: root }));
    await saveSetting('sortMode', 'name-desc');
    const listings = vi.spyOn(vaultFiles, 'listFolders');
    const tree = await open(root);
    expect(listings).toHaveBeenCalledTimes(1);
    listings.mockRestore();
    expect(useFileTreeUi.getState().fileTree).toBe(tree);
    expect(useFileTreeUi.getState().sortMode).toBe('name-desc');
    const notes = saved ? { Notes: [{ Deep: 'collapsed' }, 'a.md'] } : { Notes: 'collapsed' };
    expect(names(tree)).toEqual([{ Zeta: 'collapsed' }, notes, 'top.md']);
    expect(mirror(root).expandedPaths).toEqual(saved ? [join(root, 'Notes')] : []);
    expect(mirror(root).updatedAt !== 1).toBe(written);
  });

  it('lists the Vault itself when the path changes without a tree built for it', async () => {
    await open(join(top, 'A'));
    const listings = vi.spyOn(vaultFiles, 'listFolders');
    useAppStore.getState().setVaultPath(join(top, 'B'));
    await settled();
    expect(listings).toHaveBeenCalledTimes(1);
    listings.mockRestore();
    expect(useFileTreeUi.getState().fileTree.map((n) => n.path).sort()).toEqual(['Notes', 'Zeta', 'top.md'].map((n) => join(top, 'B', n)));
  });

  it.each([['is missing', 'missing'], ['is a file', 'A/top.md']])('fails the build when the root %s', async (_what, rel) => {
    await expect(service('vault-tree-build')!(join(top, rel))).rejects.toThrow();
  });
});

describe('Ctrl+P', () => {
  it('opens the search panel, but not while the Vorir workstation covers the workspace', () => {
    useAppStore.setState({ vaultPath: join(top, 'A') });
    const press = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', ctrlKey: true }));
    // the mark the workstation overlay puts on the root while it is open
    document.documentElement.setAttribute('data-facet-workstation-open', '');
    press();
    expect(useFileTreeUi.getState().searchOpen).toBe(false);
    document.documentElement.removeAttribute('data-facet-workstation-open');
    press();
    expect(useFileTreeUi.getState().searchOpen).toBe(true);
    useFileTreeUi.getState().closeSearch();
  });
});
