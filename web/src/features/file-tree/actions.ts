// Every file operation of the Files view, each ending with a refresh.
import { errorText } from '../../base/async';
import { joinPath, lastComponent, parentPath } from '../../base/paths';
import { t } from '../../platform/i18n';
import { plugins } from '../../platform/ipc';
import { loadSetting, persistTreeExpansionState } from '../../platform/storage';
import { capabilityMessage, fileService, resolveVaultMarkdownName } from '../../platform/vault';
import {
  engine, flushPendingEdits, followMovedPath, mainEntryMode, onVaultManifestStored, personaPlaceRefusesMove, personaWriteRoute, requestAddToProject, service,
  useAppStore, useVaultManifest, type FileNode, type ManifestEntry,
} from '../../workbench';
import { createPersona, renamePersona } from '../../platform/settings';
import { compareByLocale } from '../../platform/i18n';
import { extOf, isHiddenEntry } from './logic/filters';
import { crystalConnections, normalizeFolder, originSource, originSourceCandidates, parseRododSettings, RODOD_SETTINGS_FILE, withRododFolder } from './logic/crystal';
import { buildTagIndex } from './logic/tags';
import { duplicateName, isBlockingRenameDestination, isMarkdownName, nextNewFolderName, numberedName } from './logic/ops';
import { useFileTreeUi } from './state';
import { buildFileTreeWithExpandedPaths, buildManifestWithTags, enrichManifestWithTags, expandedPaths, hasTimes, restoreFileTree, scanFileTree, sortTree } from './tree';
import { loadMark } from './marks';

import { vaultFs } from '../../platform/vault/vault-files';
import { outsideFiles } from '../../platform/vault/outside-files';
const app = () => useAppStore.getState();
const manifestStore = () => useVaultManifest.getState();
const ft = () => useFileTreeUi.getState();
const ui = () => useFileTreeUi.getState();
const root = () => app().vaultPath;

let refreshSeq = 0;
let manifestSeq = 0;

const isDateSort = (m: string) => m.startsWith('modified') || m.startsWith('created');

// Rebuilds the tree with the current expansion (the last refresh to finish wins)
// and, unless told otherwise, the manifest with tags in the background.
// `restore` builds it with the Vault's saved expansion instead.
export async function refreshTree(opts: { expanded?: string[]; restore?: boolean; manifest?: boolean } = {}): Promise<void> {
  const vault = root();
  if (!vault) return;
  const seq = ++refreshSeq;
  const expanded = new Set(opts.expanded ?? expandedPaths(ft().fileTree));
  try {
    const mode = ft().sortMode;
    const scan = { withTimes: isDateSort(mode), sortMode: mode };
    // A restored tree: the expansion it was built from (null: none saved).
    let saved: string[] | null = null;
    let tree: FileNode[];
    if (opts.restore) ({ tree, saved } = await restoreFileTree(vault, scan));
    else tree = await buildFileTreeWithExpandedPaths(vault, expanded, scan);
    if (seq !== refreshSeq || root() !== vault) return;
    const sorted = ft().sortMode === mode ? tree : sortTree(tree, ft().sortMode);
    loadMark('files:tree');
    ft().setFileTree(sorted);
    storeExpansionIfChanged(vault, saved, ft().fileTree);
  } catch (e) {
    console.warn('[Sidebar] refresh failed:', errorText(e));
  }
  if (opts.manifest !== false) void refreshManifest();
}

// A tree that came back expanded just as it was saved (`saved`; null: none saved) is
// not saved again (a Vault opens without a write); one that lost a saved folder, or
// had none saved, is.
function storeExpansionIfChanged(vault: string, saved: string[] | null, tree: FileNode[]): void {
  if (!(saved && sameFolders(saved, expandedPaths(tree)))) void persistTreeExpansionState(vault, tree);
}

// Whether two lists of folders name the same folders (a saved list is unique and sorted).
function sameFolders(saved: readonly string[], now: readonly string[]): boolean {
  const set = new Set(now);
  return set.size === saved.length && saved.every((p) => set.has(p));
}

// The manifest is stored as soon as it is walked (with the tags already known
// for its paths); the tags of new and changed notes are read afterwards.
export async function refreshManifest(): Promise<void> {
  const vault = root();
  if (!vault) return;
  const seq = ++manifestSeq;
  const stale = () => seq !== manifestSeq || root() !== vault;
  try {
    const manifest = await buildManifestWithTags(vault, {
      stale,
      walked: (walked) => {
        manifestStore().setEntries(walked);
        loadMark('files:manifest');
      },
    });
    if (!stale()) tagsRead(manifest);
  } catch (e) {
    console.warn('[Sidebar] manifest failed:', errorText(e));
  }
}

// Reads the tags of a stored manifest in the background, then stores it again
// with them and rebuilds the tag index; a newer manifest or Vault ends it.
async function readTags(vault: string, manifest: ManifestEntry[], seq: number): Promise<void> {
  const stale = () => seq !== manifestSeq || root() !== vault;
  await enrichManifestWithTags(manifest, stale);
  if (!stale()) tagsRead(manifest);
}

function tagsRead(manifest: ManifestEntry[]): void {
  loadMark('files:tags');
  manifestStore().setEntries([...manifest]);
  ui().set({ tags: buildTagIndex(manifest) });
}

// At a Vault's opening the index drive walks the Vault and stores the manifest;
// its tags follow here.
onVaultManifestStored((vault, manifest) => {
  if (root() !== vault) return;
  const seq = ++manifestSeq;
  loadMark('files:manifest');
  readTags(vault, manifest, seq).catch((e) => console.warn('[Sidebar] manifest tags failed:', errorText(e)));
});

// The tags of changed notes the manifest knows, when nothing else can have changed
// in the tree: each path is a file the manifest lists, and is a file still. Answers
// false (nothing done) otherwise, or with a date sort (the times order the tree).
export async function refreshChangedNotes(paths: readonly string[]): Promise<boolean> {
  const vault = root();
  if (!vault || paths.length === 0 || isDateSort(ft().sortMode)) return false;
  const manifest = manifestStore().entries;
  const byPath = new Map(manifest.map((e) => [e.path, e]));
  const entries = paths.map((p) => byPath.get(p));
  if (entries.some((e) => !e || e.isDir)) return false;
  try {
    const stats = await Promise.all(paths.map((p) => vaultFs.lstat(p)));
    if (!stats.every((st) => st.isFile)) return false;
  } catch {
    return false;
  }
  const seq = manifestSeq;
  const stale = () => seq !== manifestSeq || root() !== vault || manifestStore().entries !== manifest;
  await enrichManifestWithTags(entries as ManifestEntry[], stale);
  if (stale()) return true;
  manifestStore().setEntries([...manifest]);
  ui().set({ tags: buildTagIndex(manifest) });
  return true;
}

// The one build of the tree at a Vault's opening, made by the Vault switch: the
// stored sort mode, then the tree with the Vault's saved expansion; a root that cannot
// be listed fails it (and so the switch). When the switch commits that tree, the Files
// view takes it as its first build (`adoptOpenedTree`) instead of listing the Vault again.
let opened: { vault: string; tree: FileNode[]; saved: string[] | null; mode: string } | null = null;

export async function buildOpeningTree(vault: string): Promise<FileNode[]> {
  loadMark('files:load');
  const stored = await loadSetting<unknown>('sortMode', null);
  const mode = typeof stored === 'string' ? stored : ft().sortMode;
  const { tree, saved } = await restoreFileTree(vault, { withTimes: isDateSort(mode), sortMode: mode, rootRequired: true });
  opened = { vault, tree, saved, mode };
  return tree;
}

// Answers whether the tree the Files view holds is the one the switch built for
// `vault`; then it is the view's first build, its expansion stored only when it
// differs from what was saved, as `loadVault` does.
export function adoptOpenedTree(vault: string): boolean {
  const o = opened;
  opened = null;
  if (!o || o.vault !== vault || ft().fileTree !== o.tree) return false;
  ++refreshSeq;
  ft().setSortMode(o.mode);
  loadMark('files:tree');
  storeExpansionIfChanged(vault, o.saved, o.tree);
  if (mainEntryMode() !== 'main') void refreshManifest();
  return true;
}

export async function loadVault(vault: string): Promise<void> {
  loadMark('files:load');
  if (root() !== vault) return;
  // In the main window the index drive walks the Vault being opened and stores
  // the manifest (its tags follow above); other windows walk it here.
  await refreshTree({ restore: true, manifest: mainEntryMode() !== 'main' });
}

export async function setSort(mode: string): Promise<void> {
  ft().setSortMode(mode);
  const { saveSetting } = await import('../../platform/storage');
  void saveSetting('sortMode', mode);
  if (isDateSort(mode) && !hasTimes(ft().fileTree)) await refreshTree();
  else ft().setFileTree(sortTree(ft().fileTree, mode));
}

export async function toggleFolder(node: FileNode): Promise<void> {
  const s = ft();
  if (!node.isExpanded && !node.children) {
    ui().set({ loading: new Set(ui().loading).add(node.path) });
    try {
      const children = sortTree(await scanFileTree(node.path, 1, 64, { withTimes: isDateSort(s.sortMode) }), s.sortMode);
      ft().injectChildren(node.path, children);
    } catch (e) {
      console.warn('[Sidebar] Failed to load children:', errorText(e));
      ft().toggleFolder(node.path);
    } finally {
      const l = new Set(ui().loading);
      l.delete(node.path);
      ui().set({ loading: l });
    }
  } else {
    s.toggleFolder(node.path);
  }
  const vault = root();
  if (vault) void persistTreeExpansionState(vault, ft().fileTree);
}

const setExpansion = (nodes: FileNode[], open: boolean): FileNode[] =>
  nodes.map((n) => (n.isDir ? { ...n, isExpanded: open, children: n.children ? setExpansion(n.children, open) : n.children } : n));

function replaceNode(nodes: FileNode[], path: string, f: (n: FileNode) => FileNode): FileNode[] {
  return nodes.map((n) => (n.path === path ? f(n) : n.children && path.startsWith(`${n.path}/`) ? { ...n, children: replaceNode(n.children, path, f) } : n));
}

export async function expandAllChildren(folder: string): Promise<void> {
  const deep = async (p: string, depth: number): Promise<FileNode[]> => {
    const nodes = await scanFileTree(p, 1, 64, { withTimes: isDateSort(ft().sortMode) });
    if (depth < 2) for (const n of nodes) if (n.isDir) n.children = await deep(n.path, depth + 1);
    return nodes.map((n) => (n.isDir ? { ...n, isExpanded: depth < 2 } : n));
  };
  const children = setExpansion(sortTree(await deep(folder, 1), ft().sortMode), true);
  ft().setFileTree(replaceNode(ft().fileTree, folder, (n) => ({ ...n, isExpanded: true, children })));
  void persistTreeExpansionState(root()!, ft().fileTree);
}

export function collapseAllChildren(folder: string): void {
  ft().setFileTree(replaceNode(ft().fileTree, folder, (n) => ({ ...n, children: n.children ? setExpansion(n.children, false) : n.children })));
  void persistTreeExpansionState(root()!, ft().fileTree);
}

async function names(folder: string): Promise<Set<string>> {
  try {
    return new Set((await vaultFs.readDir(folder)).map((e) => e.name));
  } catch {
    return new Set();
  }
}

export async function newFile(folder?: string): Promise<void> {
  const vault = root();
  if (!vault) return;
  const dir = folder ?? vault;
  try {
    const { resolved_name } = await resolveVaultMarkdownName(vault, 'Untitled.md', 'create_unique');
    const path = joinPath(dir, resolved_name);
    // With the memory persona in charge, a new file in the persona folder is a persona.
    const route = personaWriteRoute(vault, path);
    if (route.route === 'refused') throw new Error('The persona folder takes only personas.');
    if (route.route === 'persona') {
      const r = await createPersona(vault, route.name, '');
      if (!r.ok) throw new Error(r.error);
    } else {
      await vaultFs.writeTextFile(path, '');
    }
    await refreshTree({ expanded: [...expandedPaths(ft().fileTree), ...(dir !== vault ? [dir] : [])] });
    app().openFile(path);
    ui().set({ renaming: path, renameError: null });
  } catch (e) {
    console.warn('[Sidebar] New file failed:', capabilityMessage(e));
  }
}

export async function newFolder(folder?: string): Promise<void> {
  const vault = root();
  if (!vault) return;
  const dir = folder ?? vault;
  try {
    const name = nextNewFolderName(await names(dir));
    const path = joinPath(dir, name);
    if (personaPlaceRefusesMove(vault, path)) throw new Error('No folders are made in the persona folder.');
    await vaultFs.mkdir(path, false);
    await refreshTree({ expanded: [...expandedPaths(ft().fileTree), ...(dir !== vault ? [dir] : [])] });
    ui().set({ renaming: path, renameError: null });
  } catch (e) {
    console.warn('[Sidebar] New folder failed:', errorText(e));
  }
}

export async function duplicate(path: string, isDir: boolean): Promise<void> {
  const vault = root();
  if (!vault) return;
  const dir = parentPath(path);
  const name = lastComponent(path);
  try {
    if (personaPlaceRefusesMove(vault, path)) throw new Error('Personas are copied through the persona settings.');
    if (isDir) {
      await vaultFs.mkdir(joinPath(dir, `${name} copy`), false);
    } else {
      const target = isMarkdownName(name) ? (await resolveVaultMarkdownName(vault, name, 'create_unique')).resolved_name : duplicateName(name);
      await vaultFs.copyFile(path, joinPath(dir, target));
    }
    await refreshTree();
  } catch (e) {
    console.warn('[Sidebar] Duplicate failed:', capabilityMessage(e));
  }
}

// Open tabs, their histories and the active file follow a move or rename.
function followInTabs(oldPath: string, newPath: string): void {
  const s = app();
  const f = (p: string) => followMovedPath(p, oldPath, newPath);
  const histories = Object.fromEntries(
    Object.entries(s.tabHistories).map(([k, h]) => [f(k), { ...h, stack: h.stack.map(f) }]),
  );
  useAppStore.setState({
    openTabs: s.openTabs.map(f),
    activeFile: s.activeFile ? f(s.activeFile) : null,
    tabHistories: histories,
    fileHistory: s.fileHistory.map(f),
  });
}

// `conflicts` "log": a rename from the tab bar only logs a taken name.
export async function rename(path: string, text: string, conflicts: 'show' | 'log' = 'show'): Promise<boolean> {
  const vault = root();
  const name = text.trim();
  ui().set({ renameError: null });
  if (!vault || name === '' || name === lastComponent(path)) {
    ui().set({ renaming: null });
    return true;
  }
  if (name.includes('/') || name.includes('\\') || name === '.' || name === '..') {
    ui().set({ renameError: t('sidebar.rename_failed') });
    return false;
  }
  const newPath = joinPath(parentPath(path), name);
  try {
    if (isMarkdownName(name)) await resolveVaultMarkdownName(vault, name, 'fail', path);
    if (isBlockingRenameDestination(await fileService.exists(newPath), path, newPath)) {
      if (conflicts === 'log') console.warn('[Sidebar] Rename conflict:', newPath);
      else ui().set({ renameError: t('sidebar.name_exists') });
      return false;
    }
    await flushPendingEdits();
    const from = personaWriteRoute(vault, path);
    const to = personaWriteRoute(vault, newPath);
    if (from.route === 'persona' && to.route === 'persona') {
      const r = await renamePersona(vault, from.name, to.name);
      if (!r.ok) throw new Error(r.error);
    } else if (from.route !== 'general' || to.route !== 'general') {
      throw new Error('Persona files are renamed only as personas.');
    } else {
      await vaultFs.rename(path, newPath);
    }
  } catch (e) {
    console.warn('[Sidebar] Rename failed:', capabilityMessage(e));
    ui().set({ renameError: t('sidebar.rename_failed') });
    return false;
  }
  ui().set({ renaming: null });
  followInTabs(path, newPath);
  await refreshTree({ expanded: expandedPaths(ft().fileTree).map((p) => followMovedPath(p, path, newPath)) });
  return true;
}

export async function removePaths(paths: string[]): Promise<void> {
  await flushPendingEdits();
  for (const p of paths) {
    try {
      const st = await vaultFs.stat(p);
      await vaultFs.remove(p, st.isDirectory);
      const s = app();
      for (const tab of s.openTabs) if (tab === p || tab.startsWith(`${p}/`)) app().closeTab(tab);
      const active = app().activeFile;
      if (active && (active === p || active.startsWith(`${p}/`))) app().setActiveFile(null);
    } catch (e) {
      console.warn(paths.length > 1 ? '[Sidebar] Batch delete item failed:' : '[Sidebar] Delete failed:', errorText(e));
    }
  }
  if (paths.length > 1) ft().clearSelection();
  await refreshTree();
}

export class MoveConflictError extends Error {}

export async function moveFile(source: string, destFolder: string): Promise<string> {
  const vault = root();
  if (vault && (personaPlaceRefusesMove(vault, source) || personaPlaceRefusesMove(vault, destFolder))) {
    throw new Error('Files move into or out of the persona folder only as personas.');
  }
  const name = lastComponent(source);
  let target = joinPath(destFolder, name);
  if (await fileService.exists(target)) {
    if (isMarkdownName(name)) {
      throw new MoveConflictError(
        'A Markdown document with this name already exists in the destination. Move preserves document identity and cannot rename it implicitly.',
      );
    }
    const taken = await names(destFolder);
    target = joinPath(destFolder, numberedName(name, (c) => taken.has(c)));
  }
  await flushPendingEdits();
  await vaultFs.rename(source, target);
  return target;
}

export async function moveTo(source: string, destFolder: string): Promise<void> {
  try {
    const target = await moveFile(source, destFolder);
    followInTabs(source, target);
    await refreshTree({ expanded: expandedPaths(ft().fileTree).map((p) => followMovedPath(p, source, target)) });
  } catch (e) {
    console.warn('[Sidebar] Move failed:', errorText(e));
    ui().showToast(e instanceof MoveConflictError ? e.message : t('sidebar.move_failed'));
  }
}

// Every folder of the Vault, depth first, each level by name; the root first.
export async function allFolders(): Promise<string[]> {
  const vault = root();
  if (!vault) return [];
  const out = [vault];
  const walk = async (dir: string) => {
    let entries;
    try {
      entries = await vaultFs.readDir(dir);
    } catch {
      return;
    }
    const dirs = entries.filter((e) => e.isDirectory && !isHiddenEntry(e.name, true)).map((e) => e.name).sort(compareByLocale);
    for (const d of dirs) {
      out.push(joinPath(dir, d));
      await walk(joinPath(dir, d));
    }
  };
  await walk(vault);
  return out;
}

export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    console.warn('[Sidebar] Copy failed:', errorText(e));
  }
}

export async function copyContent(path: string): Promise<void> {
  try {
    await copyText(await fileService.readFile(path));
  } catch {
    // logged by the file service
  }
}

export async function reveal(path: string): Promise<void> {
  try {
    await plugins.opener.revealItemInDir(path);
  } catch (e) {
    console.warn('[Sidebar] Reveal failed:', errorText(e));
  }
}

// Files dropped from the operating system onto the tree.
export async function importExternal(paths: string[], folder: string): Promise<void> {
  const vault = root();
  if (!vault) return;
  for (const src of paths) {
    try {
      const name = lastComponent(src);
      let target: string;
      if (extOf(name) === 'md') {
        target = joinPath(folder, (await resolveVaultMarkdownName(vault, name, 'create_unique')).resolved_name);
      } else {
        const taken = await names(folder);
        target = joinPath(folder, taken.has(name) ? numberedName(name, (c) => taken.has(c)) : name);
      }
      await outsideFiles.copyIntoVault(src, target);
    } catch (e) {
      console.warn('[Sidebar] External drop failed:', capabilityMessage(e));
    }
  }
  await refreshTree();
}

// ---- crystals, projects, Rodod Uzori ---------------------------------------------------------

export async function openSourceNote(path: string): Promise<void> {
  let text: string;
  try {
    text = await fileService.readFile(path);
  } catch {
    ui().showToast(t('sidebar.crystal_read_failed'));
    return;
  }
  const value = originSource(text);
  if (value === null) {
    ui().showToast(t('sidebar.crystal_no_origin'));
    return;
  }
  const candidates = originSourceCandidates(value, root() ?? '');
  for (const c of candidates) {
    if (await fileService.exists(c)) {
      app().openFile(c);
      return;
    }
  }
  ui().showToast(t('sidebar.crystal_source_missing', { path: candidates[0] }));
}

export async function viewConnections(path: string): Promise<void> {
  app().openFile(path);
  let found;
  try {
    found = crystalConnections(await fileService.readFile(path));
  } catch {
    ui().showToast(t('sidebar.crystal_connections_failed'));
    return;
  }
  ui().showToast(found.kind === 'links' ? t('sidebar.crystal_connections', { count: found.count })
    : found.kind === 'frontmatter' ? t('sidebar.crystal_connections_frontmatter') : t('sidebar.crystal_connections_none'));
}

// A file goes as itself ("pick"), a folder as the files below it ("folder").
export async function addToProject(path: string, isDir: boolean): Promise<void> {
  const vault = root();
  if (!vault) return;
  let paths = [path];
  if (isDir) {
    try {
      paths = await fileService.listFiles(path);
    } catch (e) {
      console.warn('[Sidebar] Add to project failed:', errorText(e));
      paths = [];
    }
  }
  const rel = paths.map((p) => normalizeFolder(vault, p)).filter((p) => p !== '');
  if (!requestAddToProject(rel, isDir ? 'folder' : 'pick')) ui().showToast(t('sidebar.projects_unavailable'));
}

// Forges a crystal from a note (the memory feature's forge); the outcome as a toast.
export async function forgeCrystalFrom(path: string): Promise<void> {
  const forge = service('crystal-forge');
  if (!forge) return;
  ui().showToast(t('sidebar.forge_started'));
  const r = await forge(path).catch((e: unknown) => ({ crystalPath: null, lastStatus: errorText(e) }));
  ui().showToast(r.crystalPath ? t('sidebar.forge_done', { name: lastComponent(r.crystalPath) }) : r.lastStatus || t('sidebar.forge_skipped'));
}

export async function addToRododUzori(folder: string): Promise<void> {
  const vault = root();
  if (!vault) return;
  if (engine('private-domain').isBlockedForCloud(folder)) {
    ui().showToast(t('sidebar.rodod_private'));
    return;
  }
  const file = joinPath(vault, RODOD_SETTINGS_FILE);
  let current: string | null = null;
  try {
    if (await fileService.exists(file)) current = await fileService.readFile(file);
  } catch {
    current = null;
  }
  const next = withRododFolder(parseRododSettings(current), vault, folder);
  if (next) {
    try {
      await fileService.writeFile(file, `${JSON.stringify(next, null, 2)}\n`);
    } catch (e) {
      console.warn('[Sidebar] Add to Rodod Uzori failed:', errorText(e));
      ui().showToast(t('sidebar.rodod_save_failed'));
      return;
    }
    window.dispatchEvent(new CustomEvent('sarvoketra:nightwatch-settings-changed', { detail: { vaultPath: vault } }));
  }
  ui().showToast(t('sidebar.rodod_added'));
}
