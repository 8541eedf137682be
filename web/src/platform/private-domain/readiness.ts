// Binding the roots copy to the active Vault. One readiness attempt is current at
// a time (a ticket of Vault path and process-wide epoch); the native rebind
// requests of all attempts run strictly one after another; an answer for another
// attempt, generation or Vault is dropped. Every path counts as private until the
// current attempt is ready. Runs on the window's script thread.
import { invoke } from '../ipc';
import { clearSanctumRoots, setSanctumRoots } from './roots';
import { sameVault } from '../../base/paths';

export class VaultInitializingError extends Error {
  readonly code = 'VAULT_INITIALIZING';
  readonly retryable = true;
  constructor(message = 'Vault privacy state is initializing') {
    super(message);
    this.name = 'VaultInitializingError';
  }
}

export interface SanctumTicket {
  vaultPath: string;
  epoch: number;
}

export interface SanctumBinding {
  generation: number;
  vault_path: string;
}

type AttemptState = 'initializing' | 'ready' | 'failed';

interface Attempt {
  ticket: SanctumTicket;
  state: AttemptState;
  started: boolean;
  binding: SanctumBinding | null;
  promise: Promise<string[]>;
  resolve: (roots: string[]) => void;
  reject: (e: Error) => void;
}

export const SANCTUM_SET_READY_EVENT = 'sarvoketra:sanctum-set-ready';
const REFRESH_DEBOUNCE_MS = 800;

let current: Attempt | null = null;
let epochs = 0;
// The tail of the serialized native rebind requests (never rejects).
let rebindChain: Promise<void> = Promise.resolve();

function newAttempt(vaultPath: string): Attempt {
  let resolve!: (roots: string[]) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<string[]>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  // A superseded attempt that nobody waits for is not an unhandled failure.
  promise.catch(() => {});
  return { ticket: { vaultPath, epoch: ++epochs }, state: 'initializing', started: false, binding: null, promise, resolve, reject };
}

function fail(a: Attempt, message: string): void {
  if (a.state === 'initializing') a.state = 'failed';
  a.reject(new VaultInitializingError(message));
}

// Keeps the current attempt for the same Vault unless it failed; otherwise
// supersedes it, clears the copy and starts a new attempt.
export function beginSanctumRebind(vaultPath: string): SanctumTicket {
  if (current && current.state !== 'failed' && sameVault(current.ticket.vaultPath, vaultPath)) return current.ticket;
  if (current) fail(current, 'Vault readiness was superseded by a newer Vault');
  clearSanctumRoots();
  current = newAttempt(vaultPath);
  return current.ticket;
}

// The Vault closed: the current attempt is dropped and the copy cleared.
export function clearSanctumBinding(): void {
  if (current) fail(current, 'Vault was closed during privacy initialization');
  current = null;
  clearSanctumRoots();
  setRefreshVault(null);
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function decodeBinding(v: unknown): SanctumBinding {
  if (!isObject(v) || !Number.isSafeInteger(v.generation) || typeof v.vault_path !== 'string') {
    throw new VaultInitializingError('CFP Sanctum binding answer is malformed');
  }
  return { generation: v.generation as number, vault_path: v.vault_path };
}

function decodeSnapshot(v: unknown): { generation: number; vault_path: string; roots: string[] } {
  if (
    !isObject(v) ||
    !Number.isSafeInteger(v.generation) ||
    typeof v.vault_path !== 'string' ||
    !Array.isArray(v.roots) ||
    !v.roots.every((r) => typeof r === 'string')
  ) {
    throw new VaultInitializingError('CFP Sanctum roots answer is malformed');
  }
  return { generation: v.generation as number, vault_path: v.vault_path, roots: v.roots as string[] };
}

function start(a: Attempt): void {
  a.started = true;
  const run = async () => {
    if (a !== current) throw new VaultInitializingError('Vault readiness was superseded before initialization');
    const binding = decodeBinding(await invoke('cfp_begin_sanctum_rebind', { vaultPath: a.ticket.vaultPath }));
    if (a !== current) throw new VaultInitializingError('Vault readiness was superseded during initialization');
    if (!sameVault(binding.vault_path, a.ticket.vaultPath)) throw new VaultInitializingError('CFP Sanctum binding returned a different Vault identity');
    a.binding = binding;
    await invoke('sanctum_registry_ensure', { vaultPath: binding.vault_path });
    const snap = decodeSnapshot(await invoke('cfp_refresh_sanctum_roots', { vaultPath: binding.vault_path, generation: binding.generation }));
    if (a !== current || snap.generation !== binding.generation || !sameVault(snap.vault_path, binding.vault_path)) {
      throw new VaultInitializingError('Stale Vault readiness result was discarded');
    }
    setSanctumRoots(snap.roots, binding.vault_path);
    a.state = 'ready';
    a.resolve([...snap.roots]);
    setRefreshVault(a.ticket.vaultPath);
    if (typeof window !== 'undefined') {
      window.dispatchEvent(new CustomEvent(SANCTUM_SET_READY_EVENT, { detail: { vaultPath: a.ticket.vaultPath, generation: binding.generation } }));
    }
  };
  rebindChain = rebindChain.then(run).catch((e: unknown) => {
    if (a === current && a.state === 'initializing') a.state = 'failed';
    a.reject(e instanceof Error ? e : new VaultInitializingError(String(e)));
  });
}

// The roots of the attempt named by the ticket (starting it once).
export function waitForSanctumReady(vaultPath: string, ticket: SanctumTicket): Promise<string[]> {
  const a = current;
  if (!a || a.ticket.epoch !== ticket.epoch || !sameVault(a.ticket.vaultPath, vaultPath) || !sameVault(ticket.vaultPath, vaultPath)) {
    return Promise.reject(new VaultInitializingError('Requested Vault readiness is no longer current'));
  }
  if (!a.started) start(a);
  return a.promise;
}

export function initSanctumSet(vaultPath: string): Promise<string[]> {
  return waitForSanctumReady(vaultPath, beginSanctumRebind(vaultPath));
}

// The state of the current attempt (for the panel and tests).
export function sanctumReadiness(): { vaultPath: string; epoch: number; state: AttemptState; generation: number | null } | null {
  if (!current) return null;
  return { vaultPath: current.ticket.vaultPath, epoch: current.ticket.epoch, state: current.state, generation: current.binding?.generation ?? null };
}

// Re-reads the roots of the bound Vault; answers true when the copy was replaced.
// Without a ready attempt for this Vault it binds afresh. Errors keep the previous copy.
export async function refreshSanctumSet(vaultPath: string): Promise<boolean> {
  const a = current;
  try {
    if (!a || a.state !== 'ready' || !a.binding || !sameVault(a.ticket.vaultPath, vaultPath)) {
      await initSanctumSet(vaultPath);
      return true;
    }
    const b = a.binding;
    const snap = decodeSnapshot(await invoke('cfp_refresh_sanctum_roots', { vaultPath: b.vault_path, generation: b.generation }));
    if (a !== current || a.binding !== b || snap.generation !== b.generation || !sameVault(snap.vault_path, b.vault_path)) return false;
    setSanctumRoots(snap.roots, b.vault_path);
    return true;
  } catch (e) {
    console.warn('[Sanctum] refreshing the private-folder roots failed; keeping the previous ones', e);
    return false;
  }
}

// --- Refresh on Vault changes -------------------------------------------------
// The Vault event bus is plugged in by the index drive; every change report
// refreshes the copy 800 ms after the last one.

export interface VaultChangeSubscriber {
  id: string;
  match: (path: string) => boolean;
  onEvent: (paths: string[]) => void;
}

// The Vault event bus as the refresh uses it: subscribers by id, answering the unsubscribe.
export interface VaultChangeSource {
  subscribe(subscriber: VaultChangeSubscriber): () => void;
}

let changeSource: VaultChangeSource | null = null;
let refreshVault: string | null = null;
let unsubscribe: (() => void) | null = null;
let refreshTimer: ReturnType<typeof setTimeout> | null = null;

function setRefreshVault(vaultPath: string | null): void {
  if (vaultPath !== null && refreshVault !== null && sameVault(vaultPath, refreshVault) && unsubscribe) return;
  unsubscribe?.();
  unsubscribe = null;
  if (refreshTimer) clearTimeout(refreshTimer);
  refreshTimer = null;
  refreshVault = vaultPath;
  if (vaultPath === null || !changeSource) return;
  unsubscribe = changeSource.subscribe({
    id: 'sanctum-set',
    match: () => true,
    onEvent: () => {
      if (refreshTimer) clearTimeout(refreshTimer);
      refreshTimer = setTimeout(() => {
        refreshTimer = null;
        void refreshSanctumSet(vaultPath);
      }, REFRESH_DEBOUNCE_MS);
    },
  });
}

// Plugs the Vault's change reports into the refresh (null unplugs them).
export function setSanctumChangeSource(source: VaultChangeSource | null): void {
  const vault = refreshVault;
  unsubscribe?.();
  unsubscribe = null;
  changeSource = source;
  refreshVault = null;
  if (vault) setRefreshVault(vault);
}
