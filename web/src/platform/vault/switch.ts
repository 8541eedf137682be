// The Vault switch: a request-ordered transaction that authorizes the root,
// restores the file tree, waits for the new Vault's private-folder readiness,
// persists the choice and commits it into the workspace. Newer requests
// supersede older ones at every await; only the current request may write the
// selected path or commit. Path saves run one after another in request order.
import { errorText } from '../../base/async';

export type SwitchPhase = 'authorizing' | 'restoring_tree' | 'persisting';
export type SwitchOutcome = 'success' | 'superseded' | 'failed';

export interface SwitchResult {
  requestId: number;
  outcome: SwitchOutcome;
  error?: unknown;
}

export interface SwitchRuntime<Tree> {
  buildTree(vaultPath: string): Promise<Tree>;
  countTree(tree: Tree): { nodes: number; expandedDirs: number };
  emptyTree(): Tree;
  savePath(vaultPath: string): Promise<void>;
  committedPath(): string | null;
  commit(tree: Tree, vaultPath: string, clearActiveFile: boolean): void;
  authorize(vaultPath: string): Promise<string>;
  beginReadiness(vaultPath: string): void;
  waitReadiness(vaultPath: string): Promise<void>;
  recoverReadiness(vaultPath: string | null): Promise<void>;
  // The settings of the next Vault, when a participant takes part: prepared before the
  // path is saved, committed together with the workspace, aborted on any failure.
  settings?: VaultSettingsParticipant;
}

// A prepared context answers a token; `null` means the participant is off for this switch.
export interface VaultSettingsParticipant {
  prepare(vaultPath: string, requestId: number): Promise<string | null>;
  commit(token: string, publish: () => void): Promise<void>;
  abort(token: string): Promise<void>;
}

// The settings layer's participant in its own answers (when the Vault context
// rebind is enabled): the switch prepares, replaces the selected path, commits
// through it, and compensates on any failure.
export type SettingsParticipantAnswer = { ok: true; status: string; token?: string } | { ok: false; error: string; retryable?: boolean; code?: string };
export interface SettingsVaultParticipant {
  prepare(vaultPath: string, requestId: number): Promise<SettingsParticipantAnswer>;
  commit(token: string, publish: (projection: object) => void): Promise<SettingsParticipantAnswer>;
  abort(token: string): Promise<SettingsParticipantAnswer>;
  finalize(token: string, outcome: 'clean' | 'failed'): Promise<SettingsParticipantAnswer>;
}

// What the participant form needs of the workspace besides the plain runtime.
export interface ParticipantRuntime<Tree, Workspace> {
  readSelectedPathAnchor(): Promise<{ ok: true; value: string | null } | { ok: false }>;
  replaceSelectedPath(vaultPath: string | null): Promise<void>;
  captureWorkspace(): Workspace;
  restoreWorkspace(state: Workspace): void;
  // Installs the new Vault, its tree and the settings values handed over, in one step.
  commitWorkspace(tree: Tree, vaultPath: string, clearActiveFile: boolean, projection: object): void;
}

export class SettingsParticipantFailure extends Error {
  constructor(message: string, readonly answer?: SettingsParticipantAnswer) {
    super(message);
    this.name = 'SettingsParticipantFailure';
  }
}

export interface SwitchRequest<Tree> {
  requestId: number;
  vaultPath: string;
  vaultKind?: string;
  authorize?: (root: string) => Promise<void>;
  allowEmptyTreeOnError?: boolean;
  clearActiveFileOnCommit?: boolean;
  onPhase?: (phase: SwitchPhase) => void;
  onTreeRestoreError?: (error: unknown) => void;
  runtime: SwitchRuntime<Tree>;
  // With the settings layer's Vault context rebind on: the participant and its runtime.
  settingsParticipant?: { participant: SettingsVaultParticipant; runtime: ParticipantRuntime<Tree, unknown> };
}

// ---- request ids ----------------------------------------------------------------

let counter = 0;
let activeRequestId: number | null = null;

export function beginVaultSwitchRequest(): number {
  activeRequestId = ++counter;
  return activeRequestId;
}

export function isCurrentVaultSwitchRequest(id: number): boolean {
  return activeRequestId === id;
}

export function completeVaultSwitchRequest(id: number): void {
  if (activeRequestId === id) activeRequestId = null;
}

export function cancelActiveVaultSwitch(): void {
  activeRequestId = null;
}

// No switch is running: the last one was cancelled or has finished.
const noCurrentVaultSwitch = () => activeRequestId === null;

// ---- the persistence chain -------------------------------------------------------

let persistChain: Promise<unknown> = Promise.resolve();

export function persistIfCurrent<T>(requestId: number, vaultPath: string, runtime: SwitchRuntime<T>): Promise<boolean> {
  const step = persistChain.then(async () => {
    if (!isCurrentVaultSwitchRequest(requestId)) return false;
    await runtime.savePath(vaultPath);
    if (isCurrentVaultSwitchRequest(requestId)) return true;
    const committed = runtime.committedPath();
    if (committed && committed !== vaultPath) await runtime.savePath(committed);
    return false;
  });
  persistChain = step.catch(() => undefined);
  return step;
}

// ---- the settings rebind chain ------------------------------------------------------

let settingsChain: Promise<unknown> = Promise.resolve();
export function enqueueSettingsRebind<T>(step: () => Promise<T>): Promise<T> {
  const run = settingsChain.then(step, step);
  settingsChain = run.catch(() => undefined);
  return run;
}

const describeAnswer = (a: SettingsParticipantAnswer) => (a.ok ? a.status : a.error);

// Puts everything back after a prepared Vault did not commit; runs every step and
// answers whether all of them succeeded.
async function compensatePreparedVault<Tree>(
  sp: NonNullable<SwitchRequest<Tree>['settingsParticipant']>, token: string, captured: unknown, previousPath: string | null,
): Promise<boolean> {
  let clean = true;
  try {
    sp.runtime.restoreWorkspace(captured);
  } catch (e) {
    clean = false;
    console.warn('[VaultSwitch] workspace not restored:', errorText(e));
  }
  try {
    const r = await sp.participant.abort(token);
    if (!(r.ok && r.status === 'restored-awaiting-finalize')) clean = false;
  } catch {
    clean = false;
  }
  try {
    await sp.runtime.replaceSelectedPath(previousPath);
  } catch (e) {
    clean = false;
    console.warn('[VaultSwitch] stored Vault path not restored:', errorText(e));
  }
  try {
    const r = await sp.participant.finalize(token, clean ? 'clean' : 'failed');
    if (!(r.ok && r.status === 'aborted')) clean = false;
  } catch {
    clean = false;
  }
  return clean;
}

// The persisting step with the settings participant: prepare, replace the selected
// path, commit through the participant; compensate whatever fails on the way.
function persistWithParticipant<Tree>(
  req: SwitchRequest<Tree>, root: string, tree: Tree, clearActive: boolean, superseded: () => boolean,
): Promise<'success' | 'superseded'> {
  const sp = req.settingsParticipant!;
  return enqueueSettingsRebind(async () => {
    if (superseded()) return 'superseded';
    const anchor = await sp.runtime.readSelectedPathAnchor().catch(() => ({ ok: false as const }));
    if (!anchor.ok) throw new Error('Selected Vault path anchor is unavailable');
    const captured = sp.runtime.captureWorkspace();
    const prepared = await sp.participant.prepare(root, req.requestId);
    if (!prepared.ok) throw new SettingsParticipantFailure(`Settings Vault context: ${describeAnswer(prepared)}`, prepared);
    if (prepared.status === 'inactive') throw new Error('Active Settings participant became inactive');
    if (prepared.status === 'superseded') return 'superseded';
    if (prepared.status !== 'prepared' || typeof prepared.token !== 'string') {
      throw new SettingsParticipantFailure(`Settings Vault context: ${describeAnswer(prepared)}`, prepared);
    }
    const token = prepared.token;
    const compensate = () => compensatePreparedVault(sp, token, captured, anchor.value);
    const onSuperseded = async (): Promise<'superseded'> => {
      if (!(await compensate())) throw new Error('Superseded Vault compensation was poisoned');
      return 'superseded';
    };
    if (superseded()) return onSuperseded();
    try {
      await sp.runtime.replaceSelectedPath(root);
    } catch (e) {
      if (!(await compensate())) throw new Error('Vault path compensation was poisoned');
      throw e;
    }
    if (superseded()) return onSuperseded();
    let committed: SettingsParticipantAnswer;
    try {
      committed = await sp.participant.commit(token, (projection) => {
        if (superseded()) throw new Superseded();
        sp.runtime.commitWorkspace(tree, root, clearActive, projection);
      });
    } catch (e) {
      if (!(await compensate())) throw new Error('Vault commit compensation was poisoned');
      throw e;
    }
    if (!(committed.ok && committed.status === 'committed')) {
      if (!(await compensate())) throw new Error('Vault commit compensation was poisoned');
      if (superseded()) return 'superseded';
      throw new SettingsParticipantFailure(`Settings Vault context: ${describeAnswer(committed)}`, committed);
    }
    return 'success';
  });
}

// ---- the transaction ---------------------------------------------------------------

class Superseded extends Error {}

export async function executeVaultSwitch<Tree>(req: SwitchRequest<Tree>): Promise<SwitchResult> {
  const { requestId, runtime } = req;
  const kind = req.vaultKind ?? 'local_or_external';
  const clearActive = req.clearActiveFileOnCommit ?? true;
  if (!isCurrentVaultSwitchRequest(requestId)) return { requestId, outcome: 'superseded' };

  const started = performance.now();
  const times = { authority: 0, tree: 0, persist: 0, commit: 0 };
  let counts = { nodes: 0, expandedDirs: 0 };
  const log = (outcome: SwitchOutcome) => {
    const ms = (n: number) => Math.round(n);
    console.info(
      `[VaultSwitch] outcome=${outcome} kind=${kind} authority_ms=${ms(times.authority)} tree_ms=${ms(times.tree)} ` +
        `persist_ms=${ms(times.persist)} commit_ms=${ms(times.commit)} total_ms=${ms(performance.now() - started)} ` +
        `nodes=${counts.nodes} expanded_dirs=${counts.expandedDirs}`,
    );
  };
  const current = () => {
    if (!isCurrentVaultSwitchRequest(requestId)) throw new Superseded();
  };
  // Binds the committed Vault's private-folder roots again (and drops what was prepared for the new one).
  const recoverCommitted = async () => {
    try {
      await runtime.recoverReadiness(runtime.committedPath());
    } catch (e) {
      console.warn('[VaultSwitch] previous Vault readiness recovery failed:', errorText(e));
    }
  };

  let settingsToken: string | null = null;
  // The stored path before this switch saved its own, put back when the switch fails after saving.
  let storedBefore: { path: string | null } | null = null;
  try {
    runtime.beginReadiness(req.vaultPath);
    req.onPhase?.('authorizing');
    let t0 = performance.now();
    const root = await runtime.authorize(req.vaultPath);
    current();
    if (root !== req.vaultPath) runtime.beginReadiness(root);
    const readiness = runtime.waitReadiness(root);
    readiness.catch(() => undefined); // observed below
    if (req.authorize) await req.authorize(root);
    times.authority = performance.now() - t0;

    current();
    req.onPhase?.('restoring_tree');
    t0 = performance.now();
    let tree: Tree;
    try {
      tree = await runtime.buildTree(root);
    } catch (e) {
      if (!req.allowEmptyTreeOnError) throw e;
      req.onTreeRestoreError?.(e);
      tree = runtime.emptyTree();
    }
    counts = runtime.countTree(tree);
    times.tree = performance.now() - t0;

    current();
    await readiness;
    current();

    if (req.settingsParticipant) {
      req.onPhase?.('persisting');
      t0 = performance.now();
      const outcome = await persistWithParticipant(req, root, tree, clearActive, () => !isCurrentVaultSwitchRequest(requestId));
      times.persist = performance.now() - t0;
      if (outcome === 'superseded') throw new Superseded();
      log('success');
      completeVaultSwitchRequest(requestId);
      return { requestId, outcome: 'success' };
    }

    settingsToken = runtime.settings ? await runtime.settings.prepare(root, requestId) : null;
    current();

    req.onPhase?.('persisting');
    t0 = performance.now();
    const previous = runtime.committedPath();
    const applied = await persistIfCurrent(requestId, root, runtime);
    if (applied) storedBefore = { path: previous };
    times.persist = performance.now() - t0;
    if (!applied) {
      current();
      throw new Error('Vault path persistence was not applied');
    }
    current();
    t0 = performance.now();
    const token = settingsToken;
    if (token !== null && runtime.settings) {
      await runtime.settings.commit(token, () => {
        current();
        runtime.commit(tree, root, clearActive);
      });
    }
    else runtime.commit(tree, root, clearActive);
    settingsToken = null;
    storedBefore = null;
    times.commit = performance.now() - t0;

    log('success');
    completeVaultSwitchRequest(requestId);
    return { requestId, outcome: 'success' };
  } catch (error) {
    if (settingsToken !== null && runtime.settings) {
      await runtime.settings.abort(settingsToken).catch((e) => console.warn('[VaultSwitch] settings abort failed:', errorText(e)));
    }
    // A switch that saved its path but did not commit must not leave the next start opening that Vault.
    if (storedBefore?.path && isCurrentVaultSwitchRequest(requestId)) {
      await runtime.savePath(storedBefore.path).catch((e) => console.warn('[VaultSwitch] stored Vault path not restored:', errorText(e)));
    }
    if (error instanceof Superseded || !isCurrentVaultSwitchRequest(requestId)) {
      // A cancelled switch began this Vault's readiness and no newer switch took it
      // over: the committed Vault's roots must be the bound ones again.
      if (noCurrentVaultSwitch()) await recoverCommitted();
      log('superseded');
      return error instanceof Superseded ? { requestId, outcome: 'superseded' } : { requestId, outcome: 'superseded', error };
    }
    await recoverCommitted();
    log('failed');
    completeVaultSwitchRequest(requestId);
    return { requestId, outcome: 'failed', error };
  }
}
