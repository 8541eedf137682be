// The tree, the manifest and the tags of a real temporary Vault, listed and read
// by the native core's batch rows (one call for the walk, one for the saved
// expansion, one for many notes' tags).
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, statSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { FileNode } from '../../workbench';
import { extractTagsFromText } from './logic/tags';
import { MemoryStore, persistTreeExpansionState, setSettingsBackend, treeExpansionKey } from '../../platform/storage';
import { useAppStore } from '../../workbench';
import { expandAllChildren, loadVault, setSort } from './actions';
import { useFileTreeUi } from './state';
import { buildFileTreeWithExpandedPaths, buildFileTreeWithExpansionState, buildManifest, buildManifestWithTags, clearTagCache, enrichManifestWithTags, scanFileTree, sortTree } from './tree';

import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../test-support/native-host';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

let vault = '';
const put = (rel: string, text = '') => {
  mkdirSync(dirname(join(vault, rel)), { recursive: true });
  writeFileSync(join(vault, rel), text);
};
beforeAll(() => {
  vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-scan-')));
  for (const rel of ['Notes/a.md', 'Notes/Deep/b.md', 'Notes/~$draft.docx', 'Notes/scratch.tmp', 'Notes/Thumbs.db', 'Notes/desktop.ini',
    'Notes/photo.png', 'node_modules/x/i.js', '.git/config', '.hidden/n.md', 'Notes/.dot.md', 'SARVOKETRA/crystals/c.md', 'top.md']) put(rel, '#t');
  mkdirSync(join(vault, 'Empty'));
  symlinkSync(join(vault, 'Notes'), join(vault, 'Linked'));
  startNativeHost([vault]);
});
afterAll(async () => {
  await stopNativeHost();
  rmSync(vault, { recursive: true, force: true });
});

const names = (nodes: FileNode[] | undefined): unknown =>
  nodes?.map((n) => (n.isDir ? { [n.name]: n.isExpanded ? names(n.children) : 'collapsed' } : n.name));

describe.skipIf(!nativeHostBinary())('the Vault listed in one call', () => {
  it('walks the manifest under its names: hidden folders and files never, transient files still', async () => {
    const rels = (await buildManifest(vault)).map((e) => e.relativePath).sort();
    expect(rels).toEqual(['Empty', 'Notes', 'Notes/Deep', 'Notes/Deep/b.md', 'Notes/desktop.ini', 'Notes/photo.png', 'Notes/scratch.tmp',
      'Notes/~$draft.docx', 'Notes/a.md', 'SARVOKETRA', 'SARVOKETRA/crystals', 'SARVOKETRA/crystals/c.md', 'top.md'].sort());
  });

  it('restores the saved expansion, hiding what the tree hides, and loads a folder lazily', async () => {
    const tree = await buildFileTreeWithExpandedPaths(vault, new Set([join(vault, 'Notes'), join(vault, 'Notes/Deep'), join(vault, 'gone')]));
    // system folders first, then by name; Word lock files, "tmp" files and OS artifacts hidden
    expect(names(tree)).toEqual([{ SARVOKETRA: 'collapsed' }, { Empty: 'collapsed' }, { Notes: [{ Deep: ['b.md'] }, 'a.md', 'photo.png'] }, 'top.md']);
    const lazy = await scanFileTree(join(vault, 'SARVOKETRA'), 1);
    expect(names(lazy)).toEqual([{ crystals: 'collapsed' }]);
    const first = await scanFileTree(vault, 0, 5, { withTimes: true });
    expect(names(first)).toEqual([{ SARVOKETRA: [{ crystals: 'collapsed' }] }, { Empty: [] }, { Notes: [{ Deep: 'collapsed' }, 'a.md', 'photo.png'] }, 'top.md']);
    expect(first.every((n) => typeof n.modifiedAt === 'number' && n.modifiedAt > 1e12)).toBe(true);
    expect(await scanFileTree(join(vault, 'Linked'), 1)).toEqual([]);
    // ordered by a sort mode at once, the tree is the scan's tree sorted by it
    const saved = new Set([join(vault, 'Notes'), join(vault, 'Notes/Deep')]);
    for (const mode of ['name-desc', 'modified-new', 'created-old']) {
      const scanned = await buildFileTreeWithExpandedPaths(vault, saved, { withTimes: true });
      expect(await buildFileTreeWithExpandedPaths(vault, saved, { withTimes: true, sortMode: mode })).toEqual(sortTree(scanned, mode));
    }
  });

  it('builds the tree from the saved expansion of the Vault, and the root alone when none is saved', async () => {
    expect(names(await buildFileTreeWithExpansionState(vault))).toEqual([{ SARVOKETRA: 'collapsed' }, { Empty: 'collapsed' }, { Notes: 'collapsed' }, 'top.md']);
    const expanded = await buildFileTreeWithExpandedPaths(vault, new Set([join(vault, 'Notes')]));
    await persistTreeExpansionState(vault, expanded);
    expect(await buildFileTreeWithExpansionState(vault)).toEqual(expanded);
  });

  // The expansion as the browser-storage mirror holds it (every save writes it first).
  const mirror = (root: string) => JSON.parse(localStorage.getItem(treeExpansionKey(root)) ?? 'null');
  it.each([
    ['nothing saved', null, [], true],
    ['saved as the tree comes back', ['Deep'], ['Deep'], false],
    ['none expanded, as saved', [], [], false],
    ['a saved folder gone', ['Deep', 'gone'], ['Deep'], true],
  ])('opens a Vault with %s, saving the expansion back only when it changed', async (_what, saved, shown, written) => {
    const root = join(vault, 'Notes');
    const abs = (names: string[]) => names.map((n) => join(root, n));
    localStorage.removeItem(treeExpansionKey(root));
    if (saved) localStorage.setItem(treeExpansionKey(root), JSON.stringify({ expandedPaths: abs(saved), updatedAt: 1, vaultPath: root }));
    useAppStore.setState({ vaultPath: root });
    useFileTreeUi.setState({ sortMode: 'name-asc', fileTree: [] });
    await loadVault(root);
    const tree = useFileTreeUi.getState().fileTree;
    expect(tree.filter((n) => n.isExpanded).map((n) => n.path)).toEqual(abs(shown));
    expect(mirror(root).expandedPaths).toEqual(abs(shown));
    expect(mirror(root).updatedAt !== 1).toBe(written);
    useAppStore.setState({ vaultPath: null });
  });

  // Created in the order c, a, b; modified in the order b, c, a.
  it('sorts by the times of the listing, also after Expand All Children', async () => {
    const root = join(vault, 'Dated');
    for (const folder of [root, join(root, 'Sub')]) {
      for (const [name, mtime] of [['c.md', 1_700_000_200], ['a.md', 1_700_000_300], ['b.md', 1_700_000_100]] as const) {
        put(join(folder, name).slice(vault.length + 1));
        utimesSync(join(folder, name), mtime, mtime);
        await new Promise((r) => setTimeout(r, 15));
      }
    }
    // where the file system keeps no birth times every creation is unknown
    const births = statSync(join(root, 'a.md')).birthtimeMs > 0;
    setSettingsBackend(new MemoryStore());
    useAppStore.setState({ vaultPath: root });
    useFileTreeUi.setState({ sortMode: 'name-asc', fileTree: [] });
    await loadVault(root);
    const shown = (nodes: FileNode[]) => nodes.map((n) => n.name);
    expect(shown(useFileTreeUi.getState().fileTree)).toEqual(['Sub', 'a.md', 'b.md', 'c.md']);
    const orders: [string, string[]][] = [
      ['created-old', births ? ['c.md', 'a.md', 'b.md'] : ['a.md', 'b.md', 'c.md']],
      ['created-new', births ? ['b.md', 'a.md', 'c.md'] : ['a.md', 'b.md', 'c.md']],
      ['modified-new', ['a.md', 'c.md', 'b.md']],
    ];
    for (const [mode, files] of orders) {
      await setSort(mode);
      expect(shown(useFileTreeUi.getState().fileTree), mode).toEqual(['Sub', ...files]);
    }
    await expandAllChildren(join(root, 'Sub'));
    const sub = useFileTreeUi.getState().fileTree.find((n) => n.name === 'Sub')!;
    expect(sub.isExpanded).toBe(true);
    expect(shown(sub.children!)).toEqual(['a.md', 'c.md', 'b.md']);
    useAppStore.setState({ vaultPath: null });
    setSettingsBackend(null);
  });

  it('hands the walked manifest over before the tags are read, and reads nothing once stale', async () => {
    put('Tags/n.md', '#walked');
    clearTagCache();
    const seen: string[][] = [];
    const manifest = await buildManifestWithTags(vault, { walked: (m) => seen.push(m.find((e) => e.relativePath === 'Tags/n.md')!.tags) });
    expect(seen).toEqual([[]]);
    expect(manifest.find((e) => e.relativePath === 'Tags/n.md')?.tags).toEqual(['walked']);
    clearTagCache();
    let handed = false;
    const stale = await buildManifestWithTags(vault, { stale: () => true, walked: () => { handed = true; } });
    expect(handed).toBe(false);
    expect(stale.find((e) => e.relativePath === 'Tags/n.md')?.tags).toEqual([]);
  });

  // What the core hands back of a note is all the tag reader needs: the tags
  // equal those of the whole text.
  it.each([
    ['inline tags', 'text #alpha and #Beta-2, not a#b, not #-x\n#gamma'],
    ['a block list', '---\ntitle: x\ntags:\n  - "One"\n  - two\n---\nbody #three'],
    ['a flow list with CR LF', '---\r\ntags: [a, \'B\']\r\n---\r\n#c\r\n'],
    ['one value', '---\ntags: solo\n---'],
    ['no closing line', '---\ntags: [never]\n#seen'],
    ['a "---x" line inside', '---\na: 1\n---x #inside\ntags: [late]\n---\n#after'],
    ['wide spaces and CJK', '前\u3000#日本語 #한국어\u00a0#tab\t#中文标签'],
    ['a byte order mark', '\ufeff#bom ---\n#x'],
  ])('reads %s as the whole text reads', async (_what, text) => {
    put('Tags/n.md', text);
    clearTagCache();
    const [entry] = (await buildManifest(vault)).filter((e) => e.relativePath === 'Tags/n.md');
    await enrichManifestWithTags([entry]);
    expect(entry.tags.sort()).toEqual(extractTagsFromText(text).sort());
    expect(entry.tags.length).toBeGreaterThan(0);
  });
  it('gives each manifest entry its names, extension and path', async () => {
    for (const rel of ['Fields/Mixed.MD', 'Fields/trailing.', 'Fields/a.tar.GZ', 'Fields/Sub/plain']) put(rel);
    const fields = (await buildManifest(vault)).filter((e) => e.relativePath.startsWith('Fields'))
      .map(({ path, relativePath, name, nameWithExt, ext, isDir, tags }) => ({ path, relativePath, name, nameWithExt, ext, isDir, tags }))
      .sort((a, b) => (a.relativePath < b.relativePath ? -1 : 1));
    const entry = (relativePath: string, name: string, nameWithExt: string, ext: string, isDir = false) =>
      ({ path: join(vault, relativePath), relativePath, name, nameWithExt, ext, isDir, tags: [] });
    expect(fields).toEqual([
      entry('Fields', 'Fields', 'Fields', '', true),
      entry('Fields/Mixed.MD', 'Mixed', 'Mixed.MD', 'md'),
      entry('Fields/Sub', 'Sub', 'Sub', '', true),
      entry('Fields/Sub/plain', 'plain', 'plain', ''),
      entry('Fields/a.tar.GZ', 'a.tar', 'a.tar.GZ', 'gz'),
      entry('Fields/trailing.', 'trailing.', 'trailing.', ''),
    ]);
  });
});
