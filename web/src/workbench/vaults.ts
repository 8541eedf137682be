// The workspace's side of Vault selection: the switch runtime over the workspace
// store, the library switch, and the open and create flows that the Vault
// selector and the library panel share.
import { errorText } from '../base/async';
import { lastComponent } from '../base/paths';
import { invoke, plugins } from '../platform/ipc';
import { t } from '../platform/i18n';
import {
  loadTreeExpansionState,
  loadVaultList,
  readSelectedVaultPathAnchor,
  replaceSelectedVaultPath,
  saveVaultList,
  saveVaultPath,
  type VaultListEntry,
} from '../platform/storage';
import {
  VaultFilesystemAuthorityError,
  beginVaultSwitchRequest,
  cancelActiveVaultSwitch,
  countNodes,
  establishVaultFilesystemAuthority,
  executeVaultSwitch,
  initWelcomeBundle,
  makeVaultInLocation,
  isCurrentVaultSwitchRequest,
  isValidVaultName,
  listFolder,
  persistVaultRelocation,
  type ParticipantRuntime,
  type SettingsVaultParticipant,
  type SwitchResult,
  type SwitchRuntime,
  type TreeNode,
  type VaultSettingsParticipant,
} from '../platform/vault';
import { beginSanctumRebind, clearSanctumBinding, initSanctumSet } from '../platform/private-domain';
import {
  abortSettingsVaultContext, commitSettingsVaultContext, finalizeAbortSettingsVaultContext, isSettingsVaultContextRebindActive,
  prepareSettingsVaultContext, type VaultContextAnswer,
} from '../platform/settings';
import { useMemoryPersona, type MemoryPersonaBundle } from './persona';
import { useAppStore, type FileNode } from './workspace';
import { service } from './registry';
import { dropPreparedVaultOpen, prepareVaultOpen } from './index-drive/open';

import { vaultFs } from '../platform/vault/vault-files';
const settingsFailure = (r: VaultContextAnswer) => new Error(`Settings Vault context: ${r.ok ? r.status : r.error}`);

// The settings entry's part in a switch (it answers "inactive" unless its rebind is built in).
const settingsParticipant: VaultSettingsParticipant = {
  async prepare(vaultPath, requestId) {
    const r = await prepareSettingsVaultContext(vaultPath, requestId);
    if (r.ok && r.status === 'inactive') return null;
    if (r.ok && r.status === 'prepared') return r.token;
    throw settingsFailure(r);
  },
  async commit(token, publish) {
    const r = await commitSettingsVaultContext(token, publish);
    if (!r.ok) throw settingsFailure(r);
  },
  async abort(token) {
    const r = await abortSettingsVaultContext(token);
    const restored = r.ok && r.status === 'restored-awaiting-finalize';
    await finalizeAbortSettingsVaultContext(token, restored ? 'clean' : 'failed');
  },
};

// The participant form of the switch (the settings layer's Vault context rebind on):
// the settings answers as they are, and the workspace captured, committed and put
// back in one step each.
const settingsVaultParticipant: SettingsVaultParticipant = {
  prepare: (vaultPath, requestId) => prepareSettingsVaultContext(vaultPath, requestId),
  commit: (token, publish) => commitSettingsVaultContext(token, publish),
  abort: (token) => abortSettingsVaultContext(token),
  finalize: (token, outcome) => finalizeAbortSettingsVaultContext(token, outcome),
};

interface CapturedWorkspace {
  vaultPath: string | null;
  fileTree: FileNode[] | undefined;
  activeFile: string | null;
  settings: MemoryPersonaBundle;
}

export const participantWorkspaceRuntime: ParticipantRuntime<TreeNode[], CapturedWorkspace> = {
  readSelectedPathAnchor: () => readSelectedVaultPathAnchor(),
  replaceSelectedPath: (p) => replaceSelectedVaultPath(p),
  captureWorkspace: () => {
    const s = useAppStore.getState();
    const { memoryMode, activePrompt, systemPrompt, personaAuthorityState } = useMemoryPersona.getState();
    return { vaultPath: s.vaultPath, fileTree: service('vault-tree-current')?.(), activeFile: s.activeFile, settings: { memoryMode, activePrompt, systemPrompt, personaAuthorityState } };
  },
  restoreWorkspace: (w) => {
    const s = useAppStore.getState();
    if (w.fileTree) service('vault-tree')?.(w.fileTree);
    if (s.vaultPath !== w.vaultPath) s.setVaultPath(w.vaultPath);
    if (s.activeFile !== w.activeFile) s.setActiveFile(w.activeFile);
    useMemoryPersona.getState().applyMemoryPersona(w.settings);
  },
  // The persona values the settings layer hands over are applied by the settings entry in the same step.
  commitWorkspace: (tree, root, clearActive) => {
    const s = useAppStore.getState();
    service('vault-tree')?.(tree as FileNode[]);
    s.setVaultPath(root);
    if (clearActive) s.setActiveFile(null);
  },
};

const participantFor = () =>
  isSettingsVaultContextRebindActive()
    ? { settingsParticipant: { participant: settingsVaultParticipant, runtime: participantWorkspaceRuntime as ParticipantRuntime<TreeNode[], unknown> } }
    : {};

// Private-folder readiness of the private-domain service: a switch waits for the
// new Vault's roots and, when it fails, binds the committed Vault's roots again.
export interface ReadinessPort {
  begin(vaultPath: string): void;
  wait(vaultPath: string): Promise<void>;
  recover(vaultPath: string | null): Promise<void>;
}

const readiness: ReadinessPort = {
  begin: (p) => void beginSanctumRebind(p),
  wait: async (p) => void (await initSanctumSet(p)),
  recover: async (p) => {
    if (p === null) clearSanctumBinding();
    else await initSanctumSet(p);
  },
};

// `authorizedRoot`: the root a caller has just authorized for this path, which the
// switch then takes as it is instead of authorizing it a second time.
export function desktopSwitchRuntime(authorizedRoot?: string): SwitchRuntime<TreeNode[]> {
  return {
    buildTree: async (root) => {
      // Authorized now: the index drive starts watching and walking it.
      prepareVaultOpen(root);
      // The Files view's tree, built once: the view takes it as committed.
      const build = service('vault-tree-build');
      if (build) return build(root);
      const snapshot = await loadTreeExpansionState(root);
      return listFolder(root, new Set(snapshot?.expandedPaths ?? []));
    },
    countTree: countNodes,
    emptyTree: () => [],
    // A path already stored as the selection is not written (and synced) again.
    savePath: async (p) => {
      const anchor = await readSelectedVaultPathAnchor();
      if (!(anchor.ok && anchor.value === p)) await saveVaultPath(p);
    },
    committedPath: () => useAppStore.getState().vaultPath,
    commit: (tree, root, clearActive) => {
      const s = useAppStore.getState();
      service('vault-tree')?.(tree as FileNode[]);
      s.setVaultPath(root);
      if (clearActive) s.setActiveFile(null);
    },
    authorize: (p) => (authorizedRoot !== undefined && p === authorizedRoot ? Promise.resolve(p) : establishVaultFilesystemAuthority(p)),
    beginReadiness: (p) => readiness.begin(p),
    waitReadiness: (p) => readiness.wait(p),
    recoverReadiness: (p) => {
      dropPreparedVaultOpen();
      return readiness.recover(p);
    },
    settings: settingsParticipant,
  };
}

export function switchVault(vaultPath: string, options: { clearActiveFileOnCommit?: boolean; authorizedRoot?: string } = {}) {
  const requestId = beginVaultSwitchRequest();
  const { authorizedRoot, ...rest } = options;
  return executeVaultSwitch({ requestId, vaultPath, runtime: desktopSwitchRuntime(authorizedRoot), ...participantFor(), ...rest });
}

// The switch of the library and of removing the open Vault.
export function startDesktopVaultSwitch(path: string): { requestId: number; execution: Promise<SwitchResult> } {
  const requestId = beginVaultSwitchRequest();
  const execution = (async (): Promise<SwitchResult> => {
    try {
      const resolved = (await invoke('resolve_vault_bookmark', { path })) ?? path;
      if (resolved !== path) {
        const list = await persistVaultRelocation(path, resolved);
        useAppStore.getState().setVaultList(list);
        console.info('[VaultLibrary] Vault relocated:', path, '→', resolved);
      }
      if (!isCurrentVaultSwitchRequest(requestId)) return { requestId, outcome: 'superseded' };
      return await executeVaultSwitch({
        requestId,
        vaultPath: resolved,
        runtime: desktopSwitchRuntime(),
        ...participantFor(),
        clearActiveFileOnCommit: false,
        authorize: async (root) => {
          if (!(await vaultFs.exists(root).catch(() => false))) throw new Error(t('shell.vault_unavailable'));
        },
      });
    } catch (error) {
      if (isCurrentVaultSwitchRequest(requestId)) cancelActiveVaultSwitch();
      return { requestId, outcome: 'failed', error };
    }
  })();
  return { requestId, execution };
}

async function addToLibrary(entry: VaultListEntry): Promise<void> {
  const s = useAppStore.getState();
  s.addVault(entry);
  await saveVaultList(useAppStore.getState().vaultList);
}

// The open Vault joins the library under its folder's name when the library lacks
// it (a saved Vault whose entry is missing from the settings file).
export async function addOpenVaultToLibrary(): Promise<void> {
  const { vaultPath, vaultList } = useAppStore.getState();
  if (!vaultPath || vaultList.some((v) => v.path === vaultPath)) return;
  await addToLibrary({ path: vaultPath, name: lastComponent(vaultPath) });
}

export function failureText(error: unknown, fallbackKey: string): string {
  if (error instanceof VaultFilesystemAuthorityError) return error.message;
  return t(fallbackKey);
}

type Switcher = (path: string) => Promise<SwitchResult>;
const plainSwitch: Switcher = (p) => switchVault(p);
export const librarySwitch: Switcher = (p) => startDesktopVaultSwitch(p).execution;

function throwUnlessSuccess(r: SwitchResult): void {
  if (r.outcome === 'failed') throw r.error ?? new Error('Vault switch failed');
}

// "Open Local Vault": answers false when the user cancelled the dialog.
export async function openLocalVault(switcher: Switcher = plainSwitch): Promise<boolean> {
  const picked = await plugins.dialog.open({ directory: true, title: t('shell.open_local_vault') });
  if (typeof picked !== 'string') return false;
  const root = await establishVaultFilesystemAuthority(picked);
  const r = await switcher(root);
  throwUnlessSuccess(r);
  if (r.outcome === 'success') {
    const committed = useAppStore.getState().vaultPath ?? root;
    await addToLibrary({ path: committed, name: lastComponent(committed) });
  }
  return r.outcome === 'success';
}

export async function pickVaultLocation(): Promise<string | null> {
  const picked = await plugins.dialog.open({ directory: true, title: t('shell.select_location_title') });
  return typeof picked === 'string' ? picked : null;
}

export class InvalidVaultNameError extends Error {}

export async function createVault(name: string, location: string, switcher: Switcher = plainSwitch): Promise<boolean> {
  const trimmed = name.trim();
  if (!isValidVaultName(trimmed)) throw new InvalidVaultNameError(t('shell.invalid_name'));
  // The shell makes the folder inside the picked location and authorizes it
  // alone: the location (often the home folder) gains no access.
  const made = await makeVaultInLocation(location, trimmed);
  const root = made.path;
  if (made.created) await initWelcomeBundle(root);
  const r = await switcher(root);
  throwUnlessSuccess(r);
  if (r.outcome === 'success') {
    await addToLibrary({ path: useAppStore.getState().vaultPath ?? root, name: trimmed });
  }
  return r.outcome === 'success';
}

export async function loadLibraryIntoWorkspace(): Promise<void> {
  useAppStore.getState().setVaultList(await loadVaultList());
}

// Removing a Vault from the library; the open one hands over to the first left.
export async function removeVaultFromLibrary(path: string): Promise<void> {
  const s = useAppStore.getState();
  s.removeVault(path);
  const list = useAppStore.getState().vaultList;
  await saveVaultList(list);
  if (s.vaultPath !== path) return;
  if (list.length > 0) {
    const r = await startDesktopVaultSwitch(list[0].path).execution;
    if (r.outcome === 'failed') console.warn('[Sidebar] Failed to switch after removing current vault:', r.error);
  } else {
    cancelActiveVaultSwitch();
    useAppStore.getState().setVaultPath(null);
  }
}

// The library after naming the Vault at `path` `text`, or null when nothing changes:
// renaming changes only the entry's name (the path stays), and a name left empty
// or unchanged changes nothing. A Vault missing from the library joins it under the new name.
export function renamedVaultList(list: readonly VaultListEntry[], path: string, text: string): VaultListEntry[] | null {
  const name = text.trim();
  if (!name) return null;
  const at = list.findIndex((v) => v.path === path);
  if (at < 0) return [...list, { path, name }];
  if (list[at].name === name) return null;
  return list.map((v, i) => (i === at ? { path: v.path, name } : v));
}

// Renames a Vault's entry in the library and saves the library; a failed save is logged.
export async function renameVaultDisplay(path: string, text: string): Promise<void> {
  const s = useAppStore.getState();
  const list = renamedVaultList(s.vaultList, path, text);
  if (!list) return;
  s.setVaultList(list);
  try {
    await saveVaultList(list);
  } catch (e) {
    console.warn('[Sidebar] Failed to save the Vault display name:', errorText(e));
  }
}

export { readSelectedVaultPathAnchor };
