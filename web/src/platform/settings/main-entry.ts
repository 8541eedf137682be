// The settings main entry: the one installation of the settings host in the main
// window. It reads the build switches, creates the host and its gateway, tells
// start-up which settings it must still load itself, offers the preference
// writers the settings centre calls, and takes part in Vault switches. The
// shipped build switches nothing on: the host stays inactive and routes the
// appearance and typography writes by what the settings file holds; every other
// write takes its plain path, and the embedding store opens without authority.
import { invoke } from '../ipc';
import type { AppearanceThemeMode, EditorTypographyPreferences } from './controllers';
import type { SettingsPlatform } from './definitions';
import type { openSettingsDocument } from './document';
import type {
  GatewayWriteAnswer, LegacyCallback, MemoryPersonaAnswer, MemoryPersonaDomain, MemoryPersonaOperation, SettingsDomainVerticalGateway,
  VaultContextStep,
} from './host';
import type { PersistencePort, PrismLanguageState } from './language';
import type {
  EmbeddingMaintenanceAuthorityToken, EmbeddingMaintenanceNativePort, MaintenanceAdmission, MaintenanceAdoptionGate, MaintenanceCancelAnswer,
  MaintenanceIndexRun, MaintenanceKernelSnapshot, MaintenanceOperationCoordinator, MaintenanceOperationNativePort, RebindAnswer,
} from './maintenance';
import { nativeErrorText } from './native-error';

export const SETTINGS_BUILD_SWITCHES = [
  'SETTINGS_APPEARANCE_THEME_VERTICAL', 'SETTINGS_EDITOR_TYPOGRAPHY_VERTICAL', 'SETTINGS_EDITOR_IOS_TITLE_SYNC_VERTICAL',
  'SETTINGS_LANGUAGE_OUTPUT_VERTICAL', 'SETTINGS_VAULT_CONTEXT_REBIND', 'SETTINGS_MEMORY_PERSONA_VERTICAL', 'SETTINGS_MAINTENANCE_KERNEL',
  'SETTINGS_SAFE_MAINTENANCE_ADOPTION',
] as const;

export interface SettingsBuildSwitches {
  appearance: boolean;
  typography: boolean;
  titleSync: boolean;
  languageOutput: boolean;
  vaultContextRebind: boolean;
  memoryPersona: boolean;
  maintenanceKernel: boolean;
  safeMaintenanceAdoption: boolean;
}

// Each switch is on only when its build value is exactly "1", and only with what it needs.
export function computeSettingsBuildSwitches(
  env: Readonly<Record<string, unknown>>, platform: SettingsPlatform, languageOutputGiven: boolean, onDiagnostic?: (d: string) => void,
): SettingsBuildSwitches {
  const on = (name: (typeof SETTINGS_BUILD_SWITCHES)[number]) => env[name] === '1';
  const rebind = on('SETTINGS_VAULT_CONTEXT_REBIND');
  const kernel = on('SETTINGS_MAINTENANCE_KERNEL');
  if (on('SETTINGS_MEMORY_PERSONA_VERTICAL') && !rebind) onDiagnostic?.('memory-persona-requires-vault-rebind');
  return {
    appearance: on('SETTINGS_APPEARANCE_THEME_VERTICAL'),
    typography: on('SETTINGS_EDITOR_TYPOGRAPHY_VERTICAL'),
    titleSync: on('SETTINGS_EDITOR_IOS_TITLE_SYNC_VERTICAL') && platform === 'ios',
    languageOutput: on('SETTINGS_LANGUAGE_OUTPUT_VERTICAL') && languageOutputGiven,
    vaultContextRebind: rebind,
    memoryPersona: on('SETTINGS_MEMORY_PERSONA_VERTICAL') && rebind,
    maintenanceKernel: kernel,
    safeMaintenanceAdoption: on('SETTINGS_SAFE_MAINTENANCE_ADOPTION') && kernel && rebind,
  };
}

// The switches as this build was made (none is set in the shipped build).
function buildEnvironment(): Record<string, unknown> {
  try {
    return (import.meta as unknown as { env?: Record<string, unknown> }).env ?? {};
  } catch {
    return {};
  }
}

export type HydrationOwner = 'gateway' | 'legacy' | 'unavailable' | 'discard';
export interface SettingsHydrationOwnership {
  readonly appearance: HydrationOwner;
  readonly typography: HydrationOwner;
  readonly titleSync: HydrationOwner;
  readonly memoryPersona: HydrationOwner;
}

const fallbackOwnership = (platform: SettingsPlatform): SettingsHydrationOwnership => Object.freeze({
  appearance: 'legacy', typography: 'legacy', titleSync: platform === 'ios' ? 'legacy' : 'unavailable', memoryPersona: 'legacy',
});

export interface SettingsMainEntryOptions {
  platform: SettingsPlatform;
  applyAppearancePreference: (mode: AppearanceThemeMode) => void;
  applyTypographyPreferences: (values: EditorTypographyPreferences) => void;
  // The mobile title-sync mode (ios only).
  applyEditorIosTitleSyncPreference?: (mode: 'off' | 'on') => void;
  // Language output: the interface-language and deck-language ports and where their values go.
  languageOutput?: {
    uiLocalePort: PersistencePort<string>;
    prismStatePort: PersistencePort<unknown>;
    applyUiLocale: (locale: string) => void;
    applyPrismState: (state: PrismLanguageState) => void;
  };
  // Where a Vault's memory persona bundle goes (merged into the window's persona state).
  applyMemoryPersonaBundle?: (bundle: object) => void;
  // The memory persona domain (the one registered by the settings centre by default).
  memoryPersonaDomain?: MemoryPersonaDomain;
  onDiagnostic?: (diagnostic: string) => void;
  // In a build that switches nothing on: when the gateway is made (at once by default).
  gatewayAfter?: Promise<unknown>;
  // The build environment the switches are read from (the build's own by default).
  buildEnv?: Readonly<Record<string, unknown>>;
  // Resolves a Vault's identity (the native command by default).
  vaultIdentityPort?: (vaultPath: string) => Promise<unknown>;
  // Opens the settings document for one lease (the shared settings file by default).
  openDocument?: () => ReturnType<typeof openSettingsDocument>;
  // What the product maintenance commands act on: the open Vault, the index drive's
  // maintenance run, and the search view's in-memory history.
  maintenance?: { currentVaultPath: () => string | null | undefined; runIndex: MaintenanceIndexRun; clearSearchHistory: () => void };
  // The native ports of the maintenance kernel (the native commands by default).
  receiptStorePort?: MaintenanceOperationNativePort;
  embeddingMaintenancePort?: EmbeddingMaintenanceNativePort;
  runtimeEpoch?: string;
  now?: () => number;
  uuid?: () => string;
}

type HandoffDecision =
  | { kind: 'stale' } | { kind: 'unavailable' } | { kind: 'legacy-once' } | { kind: 'authority'; token: EmbeddingMaintenanceAuthorityToken };
interface HandoffKey { epoch: string; requestId: number; generation: number; vaultId: string; path: string }
interface Handoff {
  readonly key: HandoffKey;
  readonly decision: Promise<HandoffDecision>;
  decided?: HandoffDecision;
  resolve(d: HandoffDecision): void;
  opened?: Promise<unknown>;
}
interface PendingContext { path: string; id: string; requestId: number; kernelBegun: boolean; nativeGeneration?: number }

// One installation per window; `made` makes its kernel and gateway (once) and
// settles when the gateway's start has settled the ownership.
export interface MainEntryInstallation {
  platform: SettingsPlatform;
  switches: SettingsBuildSwitches;
  gateway?: SettingsDomainVerticalGateway;
  startup: Promise<void>;
  ownership: SettingsHydrationOwnership;
  languageHydrated: boolean;
  closed: boolean;
  legacyInFlight: boolean;
  committedVault?: { path: string; id: string };
  pending: Map<string, PendingContext>;
  kernel?: MaintenanceOperationCoordinator;
  gate?: MaintenanceAdoptionGate;
  epoch?: string;
  embedding?: EmbeddingMaintenanceNativePort;
  runtimeStart?: Promise<void>;
  adoptionUnavailable: boolean;
  handoff?: Handoff;
  transition?: { done: Promise<void>; end(): void };
  identity: (vaultPath: string) => Promise<unknown>;
  personaDomain?: () => MemoryPersonaDomain;
  applyBundle?: (bundle: object) => void;
  made: () => Promise<void>;
  // Answers the install (once): when its gateway is made, or when it closes first.
  answer: (a: MainEntryAnswer) => void;
}
type Installation = MainEntryInstallation;

let installation: Installation | undefined;

// The settings centre registers the memory persona domain (its adoption and controllers) here,
// or the loader of its code: a build whose persona vertical is on loads it while the
// entry starts, so it is there before the first Vault is prepared.
let registeredPersonaDomain: MemoryPersonaDomain | undefined;
let personaDomainLoader: (() => Promise<MemoryPersonaDomain>) | undefined;
export function registerMemoryPersonaDomain(domain: MemoryPersonaDomain): void {
  registeredPersonaDomain = domain;
}
export function registerMemoryPersonaDomainLoader(load: () => Promise<MemoryPersonaDomain>): void {
  personaDomainLoader = load;
}

function loadPersonaDomain(diagnostic: (d: string) => void): Promise<void> {
  const load = personaDomainLoader;
  if (registeredPersonaDomain || !load) return Promise.resolve();
  return load().then((d) => {
    registeredPersonaDomain ??= d;
  }, () => diagnostic('memory-persona-domain-unavailable'));
}

export type MainEntryAnswer = { ok: true } | { ok: false; error: 'already-installed' | 'gateway-creation-failed' };

// A build that switches something on needs its gateway before the first screen (the
// start-up settles who owns which setting from the gateway's start); a build that
// switches nothing on knows that already: its host stays inactive, so its start-up
// does not wait for the gateway, which is made when `gatewayAfter` settles, or by the
// first call that needs it (a preference write waits for it, so none is lost).
const needsGatewayAtStart = (s: SettingsBuildSwitches) => Object.values(s).some(Boolean);

export function installSettingsDomainMainEntry(o: SettingsMainEntryOptions): Promise<MainEntryAnswer> {
  if (installation && !installation.closed) return Promise.resolve({ ok: false, error: 'already-installed' });
  const diagnostic = (d: string) => {
    try {
      o.onDiagnostic?.(d);
    } catch {
      // a failing diagnostic handler is ignored
    }
  };
  const switches = computeSettingsBuildSwitches(o.buildEnv ?? buildEnvironment(), o.platform, !!o.languageOutput, diagnostic);
  let made: Promise<MainEntryAnswer> | undefined;
  let started: Promise<void> = Promise.resolve();
  // The persona domain's code loads beside the gateway's.
  const persona = switches.memoryPersona && !o.memoryPersonaDomain ? loadPersonaDomain(diagnostic) : undefined;
  let answer!: (a: MainEntryAnswer) => void;
  const answered = new Promise<MainEntryAnswer>((r) => (answer = r));
  const inst: Installation = {
    platform: o.platform, switches, startup: Promise.resolve(), ownership: fallbackOwnership(o.platform), languageHydrated: false,
    closed: false, legacyInFlight: false, pending: new Map(), adoptionUnavailable: false,
    identity: o.vaultIdentityPort ?? ((vaultPath) => invoke('settings_resolve_vault_identity', { vaultPath })),
    made: () => (made ??= import('./entry-gateway').then(
      (parts) => build(inst, o, parts, diagnostic, persona, (s) => (started = s)),
      () => failedCreation(inst, diagnostic),
    ).then((a) => (answer(a), a))).then(() => started),
    answer: (a) => answer(a),
  };
  inst.personaDomain = (): MemoryPersonaDomain => {
    const d = o.memoryPersonaDomain ?? registeredPersonaDomain;
    if (!d) throw new Error('Memory persona domain is unavailable.');
    return d;
  };
  inst.applyBundle = o.applyMemoryPersonaBundle;
  installation = inst;
  if (needsGatewayAtStart(switches)) inst.startup = inst.made();
  else if (o.gatewayAfter) void o.gatewayAfter.then(inst.made, inst.made);
  else void inst.made();
  return answered;
}

function failedCreation(inst: Installation, diagnostic: (d: string) => void): MainEntryAnswer {
  void inst.kernel?.close().catch(() => undefined);
  inst.kernel = undefined;
  inst.gateway = undefined;
  diagnostic('gateway-creation-failed');
  return { ok: false, error: 'gateway-creation-failed' };
}

// Makes the kernel and the gateway and starts the gateway; `startup` gets the promise
// that settles the ownership. An installation closed meanwhile makes nothing.
function build(
  inst: Installation, o: SettingsMainEntryOptions, parts: typeof import('./entry-gateway'), diagnostic: (d: string) => void,
  persona: Promise<void> | undefined, startup: (settled: Promise<void>) => void,
): MainEntryAnswer {
  if (inst.closed) return { ok: true };
  const { switches } = inst;
  if (switches.maintenanceKernel) parts.createKernel(inst, o, diagnostic, () => disableAdoption(inst));
  let started: ReturnType<SettingsDomainVerticalGateway['start']>;
  try {
    parts.createGateway(inst, o, diagnostic);
    started = inst.gateway!.start();
  } catch {
    return failedCreation(inst, diagnostic);
  }
  const ready = persona ? Promise.all([started, persona]).then(([r]) => r) : started;
  startup(ready.then((r) => {
    if (inst.closed) {
      inst.ownership = Object.freeze({ appearance: 'discard', typography: 'discard', titleSync: 'discard', memoryPersona: 'discard' });
      return;
    }
    if (!r.ok || r.status !== 'ready') return;
    const snap = inst.gateway!.getSnapshot();
    if (snap.lifecycle !== 'ready') {
      diagnostic('ready-snapshot-mismatch');
      return;
    }
    const present = (d: 'appearance-theme' | 'editor-typography') => snap.domains[d].controller === 'present';
    if (present('appearance-theme') !== switches.appearance || present('editor-typography') !== switches.typography) {
      diagnostic('controller-flag-mismatch');
    }
    inst.ownership = Object.freeze({
      appearance: present('appearance-theme') ? 'gateway' : 'legacy',
      typography: present('editor-typography') ? 'gateway' : 'legacy',
      titleSync: o.platform === 'ios' ? 'legacy' : 'unavailable',
      memoryPersona: switches.memoryPersona ? 'gateway' : 'legacy',
    });
    inst.languageHydrated = switches.languageOutput;
  }, () => {
    // a start that failed outright leaves the fallback ownership and no kernel
    void inst.kernel?.close().catch(() => undefined);
    inst.kernel = undefined;
    diagnostic('gateway-creation-failed');
  }));
  return { ok: true };
}

export function awaitSettingsDomainMainEntryStartup(): Promise<void> {
  return installation?.startup ?? Promise.resolve();
}
export function getSettingsDomainHydrationOwnership(platform: SettingsPlatform = 'windows'): SettingsHydrationOwnership {
  return installation?.ownership ?? fallbackOwnership(platform);
}
export const isLanguageOutputHydratedBySettingsHost = () => !!installation && !installation.closed && installation.languageHydrated;
export const isSettingsVaultContextRebindActive = () => !!installation && !installation.closed && installation.switches.vaultContextRebind;
export const isMemoryPersonaVerticalActive = () => !!installation && !installation.closed && installation.switches.memoryPersona;
// Safe adoption needs the maintenance kernel, which this interface does not build.
export const isSafeMaintenanceAdoptionActive = () =>
  !!installation && !installation.closed && installation.switches.safeMaintenanceAdoption && !!installation.kernel;

const adoptionAvailable = (inst: Installation) => inst.switches.safeMaintenanceAdoption && !!inst.gate?.isAvailable() && !inst.adoptionUnavailable;

function disableAdoption(inst: Installation): void {
  inst.gate?.disable();
  inst.adoptionUnavailable = true;
  if (inst.embedding && inst.epoch) void Promise.resolve().then(() => inst.embedding!.markUnavailable(inst.epoch!)).catch(() => undefined);
}


// ---- preference writers ---------------------------------------------------------------

export type PreferenceWriteAnswer =
  | { ok: true; route: 'controller' | 'plain-legacy' | 'safe-compatibility' }
  | { ok: false; error: string; retryable: boolean };

const refuse = (error: string, retryable = false): PreferenceWriteAnswer => ({ ok: false, error, retryable });
const TYPOGRAPHY_RANGES: Readonly<Record<string, (v: unknown) => boolean>> = {
  editorFontSize: (v) => typeof v === 'number' && Number.isFinite(v) && v >= 12 && v <= 32,
  editorLineHeight: (v) => typeof v === 'number' && Number.isFinite(v) && v >= 1 && v <= 3,
  editorSpellCheck: (v) => typeof v === 'boolean',
};

async function routed(write: (g: SettingsDomainVerticalGateway) => Promise<GatewayWriteAnswer> | undefined, legacy: LegacyCallback): Promise<PreferenceWriteAnswer> {
  const inst = installation;
  if (!inst || inst.closed) return refuse('host-closed');
  if (inst.legacyInFlight) return refuse('legacy-callback-in-flight', true);
  // A write made before the gateway is there waits for it, and is routed by it.
  if (!inst.gateway) {
    await inst.made();
    if (inst.closed) return refuse('host-closed');
    if (inst.legacyInFlight) return refuse('legacy-callback-in-flight', true);
  }
  const viaGateway = inst.gateway ? write(inst.gateway) : undefined;
  if (viaGateway) return viaGateway;
  inst.legacyInFlight = true;
  try {
    await legacy();
    return { ok: true, route: 'plain-legacy' };
  } catch {
    return refuse('write-failed', true);
  } finally {
    inst.legacyInFlight = false;
  }
}

export function writeAppearanceThemePreference(mode: unknown, legacy: LegacyCallback): Promise<PreferenceWriteAnswer> {
  if ((mode !== 'dark' && mode !== 'light' && mode !== 'system') || typeof legacy !== 'function') return Promise.resolve(refuse('invalid-value'));
  return routed((g) => g.writeAppearanceThemePreference(mode, legacy), legacy);
}

export function writeEditorTypographyPreference(field: unknown, value: unknown, legacy: LegacyCallback): Promise<PreferenceWriteAnswer> {
  const valid = typeof field === 'string' ? TYPOGRAPHY_RANGES[field] : undefined;
  if (!valid) return Promise.resolve(refuse('unknown-setting'));
  if (!valid(value) || typeof legacy !== 'function') return Promise.resolve(refuse('invalid-value'));
  return routed((g) => g.writeEditorTypographyPreference(field, value, legacy), legacy);
}

export function writeEditorIosTitleSyncPreference(mode: unknown, legacy: LegacyCallback): Promise<PreferenceWriteAnswer> {
  if ((mode !== 'off' && mode !== 'on') || typeof legacy !== 'function') return Promise.resolve(refuse('invalid-value'));
  const inst = installation;
  if (inst && !inst.closed && !inst.legacyInFlight && inst.platform !== 'ios') return Promise.resolve(refuse('invalid-context'));
  return routed((g) => (inst?.switches.titleSync ? g.writeEditorIosTitleSyncPreference(mode, legacy) : undefined), legacy);
}

// ---- memory persona operations ----------------------------------------------------------

export type PersonaAnswer = MemoryPersonaAnswer;
const personaRefused = (error: string, retryable = false): PersonaAnswer => ({ ok: false, error, retryable, durable: 'unchanged' });
async function personaOperation(vaultPath: unknown, operation: MemoryPersonaOperation): Promise<PersonaAnswer> {
  const inst = installation;
  if (!inst || inst.closed || !inst.switches.memoryPersona) return personaRefused('authority-poisoned');
  await inst.made();
  if (inst.closed || !inst.gateway) return personaRefused('authority-poisoned');
  if (typeof vaultPath !== 'string' || vaultPath === '') return personaRefused('vault-context-unbound');
  if (inst.gateway.getSnapshot().lifecycle !== 'ready') return personaRefused('authority-poisoned', true);
  const id = await resolveSettingsVaultIdentity(vaultPath, inst.identity);
  if (!id.ok) return personaRefused('vault-context-stale', id.retryable);
  if (inst.committedVault?.id !== id.vaultId) return personaRefused('vault-context-stale');
  return inst.gateway.personaOperation(id.vaultId, operation);
}
export const writeMemoryRetrievalMode = (vaultPath: string, mode: string) => personaOperation(vaultPath, { kind: 'set-mode', mode });
export const selectPersona = (vaultPath: string, name: string) => personaOperation(vaultPath, { kind: 'select', name });
export const createPersona = (vaultPath: string, name: string, content: string) => personaOperation(vaultPath, { kind: 'create', name, content });
export const duplicatePersona = (vaultPath: string, source: string, name: string) => personaOperation(vaultPath, { kind: 'duplicate', source, name });
export const writePersonaContent = (vaultPath: string, name: string, content: string) => personaOperation(vaultPath, { kind: 'edit', name, content });
export const deletePersona = (vaultPath: string, name: string) => personaOperation(vaultPath, { kind: 'delete', name });
export const renamePersona = (vaultPath: string, from: string, to: string) => personaOperation(vaultPath, { kind: 'rename', from, to });
export const resetMemoryPersona = (vaultPath: string) => personaOperation(vaultPath, { kind: 'reset' });

// Runs a maintenance command through the settings runtime, whose binder is the kernel.
export async function executeMaintenanceCommand(id: string, input: unknown): Promise<MaintenanceAdmission> {
  const inst = installation;
  await inst?.made();
  if (!inst || inst.closed || !inst.kernel || !inst.gateway) throw new Error('Maintenance kernel is unavailable.');
  if (inst.gate && !inst.gate.isAvailable()) throw new Error('maintenance-adoption-unavailable');
  return (await inst.gateway.executeCommand(id, input)) as unknown as MaintenanceAdmission;
}

// The kernel's snapshot for the views that show receipts (nothing without a kernel).
export function getMaintenanceKernelSnapshot(): MaintenanceKernelSnapshot | undefined {
  return installation && !installation.closed ? installation.kernel?.getSnapshot() : undefined;
}
export function subscribeMaintenanceKernel(listener: (s: MaintenanceKernelSnapshot) => void): () => void {
  const inst = installation;
  if (!inst || inst.kernel || !inst.switches.maintenanceKernel) return inst?.kernel?.subscribe(listener) ?? (() => undefined);
  // The kernel is still being made: the listener hears from it once it is there.
  let off: (() => void) | undefined;
  let cancelled = false;
  void inst.made().then(() => {
    if (cancelled || inst.closed || !inst.kernel) return;
    off = inst.kernel.subscribe(listener);
    listener(inst.kernel.getSnapshot());
  });
  return () => {
    cancelled = true;
    off?.();
  };
}
export async function retryMaintenanceOperation(operationId: string): Promise<MaintenanceAdmission> {
  const inst = installation;
  await inst?.made();
  if (!inst || inst.closed || !inst.kernel) throw new Error('Maintenance kernel is unavailable.');
  if (inst.gate && !inst.gate.isAvailable()) throw new Error('maintenance-adoption-unavailable');
  return inst.kernel.retryOperation(operationId);
}
export async function cancelMaintenanceOperation(operationId: string): Promise<MaintenanceCancelAnswer> {
  const inst = installation;
  await inst?.made();
  if (!inst || inst.closed || !inst.kernel) throw new Error('Maintenance kernel is unavailable.');
  return inst.kernel.cancelOperation(operationId);
}


// ---- the Vault identity and the Vault context participant ------------------------------

export type VaultIdentityCode = 'invalid-vault-root' | 'malformed-vault-identity' | 'malformed-local-claim' | 'identity-lock-failed' | 'identity-io-failed';
export type VaultIdentityAnswer = { ok: true; vaultId: string } | { ok: false; code: VaultIdentityCode; retryable: boolean };
const IDENTITY_CODES: readonly VaultIdentityCode[] = ['invalid-vault-root', 'malformed-vault-identity', 'malformed-local-claim', 'identity-lock-failed', 'identity-io-failed'];

export async function resolveSettingsVaultIdentity(
  vaultPath: string, port: (vaultPath: string) => Promise<unknown> = (p) => invoke('settings_resolve_vault_identity', { vaultPath: p }),
): Promise<VaultIdentityAnswer> {
  let code: VaultIdentityCode = 'identity-io-failed';
  try {
    const r = (await port(vaultPath)) as { vaultId?: unknown } | null;
    if (r && typeof r.vaultId === 'string' && r.vaultId !== '') return { ok: true, vaultId: r.vaultId };
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    code = IDENTITY_CODES.find((c) => text.includes(c)) ?? 'identity-io-failed';
  }
  return { ok: false, code, retryable: code === 'identity-lock-failed' || code === 'identity-io-failed' };
}

export type VaultContextAnswer =
  | { ok: true; status: 'inactive' }
  | VaultContextStep
  | { ok: false; error: 'identity-failed'; code: VaultIdentityCode; retryable: boolean };

const participant = async (): Promise<VaultContextAnswer | undefined> => {
  const inst = installation;
  if (!inst || !inst.switches.vaultContextRebind) return { ok: true, status: 'inactive' };
  if (inst.closed) return { ok: false, error: 'host-closed', retryable: false };
  await inst.made();
  if (inst.closed) return { ok: false, error: 'host-closed', retryable: false };
  if (!inst.gateway) return { ok: false, error: 'host-unavailable', retryable: true };
  return undefined;
};

// ---- embedding handoffs ------------------------------------------------------------------------

function decide(h: Handoff | undefined, d: HandoffDecision): void {
  if (!h || h.decided) return;
  h.decided = d;
  h.resolve(d);
}

function startTransition(inst: Installation): void {
  endTransition(inst);
  let end!: () => void;
  const done = new Promise<void>((r) => (end = r));
  inst.transition = { done, end };
}
function endTransition(inst: Installation): void {
  const t = inst.transition;
  inst.transition = undefined;
  t?.end();
}

function publishHandoff(inst: Installation, key: HandoffKey): Handoff {
  let resolve!: (d: HandoffDecision) => void;
  const decision = new Promise<HandoffDecision>((r) => (resolve = r));
  const h: Handoff = { key, decision, resolve };
  decide(inst.handoff, { kind: 'stale' });
  inst.handoff = h;
  endTransition(inst);
  return h;
}

const sameToken = (t: EmbeddingMaintenanceAuthorityToken, k: HandoffKey) =>
  t.runtimeEpoch === k.epoch && t.expectedVaultId === k.vaultId && t.expectedContextGeneration === k.generation;

// Finishes the native rebind for a Vault and decides the handoff by its answer.
async function nativeFinish(inst: Installation, h: Handoff, vault: { path: string; id: string }, generation: number): Promise<void> {
  const token: EmbeddingMaintenanceAuthorityToken = Object.freeze({ runtimeEpoch: inst.epoch!, expectedVaultId: vault.id, expectedContextGeneration: generation });
  try {
    await inst.embedding!.finishRebind(token, vault.path);
    decide(h, { kind: 'authority', token });
  } catch (e) {
    const text = nativeErrorText(e);
    const committed = inst.committedVault;
    if (installation !== inst || inst.handoff !== h || committed?.path !== vault.path || committed.id !== vault.id || text.includes('vault-context-stale')) {
      decide(h, { kind: 'stale' });
    } else {
      decide(h, text.includes('embedding-maintenance-operation-failed') || text.includes('embedding-maintenance-unavailable') ? { kind: 'legacy-once' } : { kind: 'unavailable' });
      disableAdoption(inst);
    }
  }
}

const generationFits = (fin: RebindAnswer | undefined, generation: number | undefined) => !!fin && fin.ok && fin.generation === generation;

async function finishKernelRebind(inst: Installation, requestId: number, vaultId: string | undefined, poisoned: boolean): Promise<RebindAnswer | undefined> {
  try {
    return await inst.kernel?.finishVaultRebind(requestId, vaultId, poisoned);
  } catch {
    return undefined;
  }
}

// After a kernel rebind began and the preparation failed: the committed Vault keeps
// (or gets back) the authority.
async function finishFailedPreparation(inst: Installation, requestId: number, nativeGeneration: number | undefined): Promise<void> {
  const committed = inst.committedVault;
  const h = nativeGeneration !== undefined && committed && adoptionAvailable(inst)
    ? publishHandoff(inst, { epoch: inst.epoch!, requestId, generation: nativeGeneration, vaultId: committed.id, path: committed.path })
    : undefined;
  const fin = await finishKernelRebind(inst, requestId, committed?.id, false);
  if (nativeGeneration === undefined) return endTransition(inst);
  if (!generationFits(fin, nativeGeneration) || !inst.embedding) {
    decide(h ?? inst.handoff, { kind: 'unavailable' });
    disableAdoption(inst);
    return endTransition(inst);
  }
  if (!committed || !h) return endTransition(inst);
  await nativeFinish(inst, h, committed, nativeGeneration);
}

// Called by the Vault switch: prepare, then commit with a publisher that installs
// the new Vault in one step, or abort, restore and finalize.
export async function prepareSettingsVaultContext(vaultPath: string, requestId: number): Promise<VaultContextAnswer> {
  const off = await participant();
  if (off) return off;
  const inst = installation!;
  let begun: RebindAnswer | undefined;
  if (inst.kernel) {
    try {
      const b = await inst.kernel.beginVaultRebind(requestId);
      if (b.ok) begun = b;
    } catch {
      // the kernel's failures never stop a switch
    }
  }
  // The native rebind begins while the rest of the preparation runs; its generation
  // is awaited before anything is handed over.
  let nativeBegin: Promise<number | undefined> = Promise.resolve(undefined);
  if (begun) {
    decide(inst.handoff, { kind: 'stale' });
    startTransition(inst);
    const generation = begun.generation;
    if (adoptionAvailable(inst)) {
      nativeBegin = (async () => {
        await inst.runtimeStart;
        if (!adoptionAvailable(inst)) return undefined;
        try {
          await inst.embedding!.beginRebind(inst.epoch!, generation);
          return generation;
        } catch {
          disableAdoption(inst);
          return undefined;
        }
      })();
    }
  }
  const failed = async <T>(answer: T): Promise<T> => {
    const nativeGeneration = await nativeBegin;
    if (begun) await finishFailedPreparation(inst, requestId, nativeGeneration);
    return answer;
  };
  await inst.startup;
  if (inst.closed || installation !== inst) return failed({ ok: false, error: 'host-closed', retryable: false });
  if (inst.gateway!.getSnapshot().lifecycle !== 'ready') return failed({ ok: false, error: 'host-unavailable', retryable: true });
  const id = await resolveSettingsVaultIdentity(vaultPath, inst.identity);
  if (!id.ok) return failed({ ok: false, error: 'identity-failed', code: id.code, retryable: id.retryable });
  let session;
  if (inst.switches.memoryPersona) {
    try {
      session = inst.personaDomain!().createSession(vaultPath, id.vaultId);
    } catch {
      return failed({ ok: false, error: 'host-unavailable', retryable: true });
    }
  }
  const r = await inst.gateway!.prepareVaultContext(requestId, id.vaultId, session);
  const nativeGeneration = await nativeBegin;
  if (r.ok && r.status === 'prepared') {
    inst.pending.set(r.token, { path: vaultPath, id: id.vaultId, requestId, kernelBegun: !!begun, nativeGeneration });
    if (nativeGeneration !== undefined && adoptionAvailable(inst)) {
      publishHandoff(inst, { epoch: inst.epoch!, requestId, generation: nativeGeneration, vaultId: id.vaultId, path: vaultPath });
    } else endTransition(inst);
    return r;
  }
  return failed(r);
}

export async function commitSettingsVaultContext(token: string, publisher: (projection: object) => void): Promise<VaultContextAnswer> {
  const off = await participant();
  if (off) return off;
  const inst = installation!;
  const apply = inst.switches.memoryPersona ? inst.applyBundle : undefined;
  const remembered = inst.pending.get(token);
  const previous = inst.committedVault;
  // The persona bundle goes out in the same synchronous step as the new Vault;
  // the committed Vault is known before anything it triggers opens its stores.
  const r = await inst.gateway!.commitVaultContext(token, (projection) => {
    if (remembered) inst.committedVault = { path: remembered.path, id: remembered.id };
    publisher(projection);
    apply?.(projection);
  });
  if (r.ok && r.status === 'committed' && remembered) {
    inst.committedVault = { path: remembered.path, id: remembered.id };
    inst.pending.delete(token);
    const fin = remembered.kernelBegun ? await finishKernelRebind(inst, remembered.requestId, remembered.id, false) : undefined;
    if (remembered.nativeGeneration !== undefined) {
      const h = inst.handoff;
      const matches = h && h.key.requestId === remembered.requestId && h.key.vaultId === remembered.id && h.key.path === remembered.path &&
        h.key.generation === remembered.nativeGeneration;
      if (!matches) {
        decide(h, { kind: 'unavailable' });
        disableAdoption(inst);
      } else if (!generationFits(fin, remembered.nativeGeneration)) {
        decide(h, { kind: 'unavailable' });
        disableAdoption(inst);
      } else await nativeFinish(inst, h, inst.committedVault, remembered.nativeGeneration);
    }
  } else if (remembered && !r.ok) {
    // The publisher may have named the new Vault before it failed.
    if (inst.committedVault?.path === remembered.path && inst.committedVault.id === remembered.id) inst.committedVault = previous;
  }
  return r;
}

export async function abortSettingsVaultContext(token: string): Promise<VaultContextAnswer> {
  const off = await participant();
  if (off) return off;
  const inst = installation!;
  const remembered = inst.pending.get(token);
  if (remembered?.nativeGeneration !== undefined) {
    decide(inst.handoff, { kind: 'stale' });
    const committed = inst.committedVault;
    if (adoptionAvailable(inst) && committed) {
      publishHandoff(inst, { epoch: inst.epoch!, requestId: remembered.requestId, generation: remembered.nativeGeneration, vaultId: committed.id, path: committed.path });
    }
  }
  return inst.gateway!.abortVaultContext(token);
}

export async function finalizeAbortSettingsVaultContext(token: string, outcome: 'clean' | 'failed'): Promise<VaultContextAnswer> {
  const inst = installation;
  if (!inst || !inst.switches.vaultContextRebind) return { ok: true, status: 'inactive' };
  await inst.made();
  if (!inst.gateway) return { ok: false, error: 'host-unavailable', retryable: true };
  const r = inst.gateway.finalizeAbortVaultContext(token, outcome);
  const remembered = inst.pending.get(token);
  if (!remembered) return r;
  inst.pending.delete(token);
  const failedOutcome = !r.ok || outcome === 'failed';
  const committed = inst.committedVault;
  const fin = remembered.kernelBegun ? await finishKernelRebind(inst, remembered.requestId, committed?.id, failedOutcome) : undefined;
  const h = inst.handoff;
  if (remembered.nativeGeneration !== undefined && h && h.key.requestId === remembered.requestId && !h.decided) {
    if (failedOutcome || !generationFits(fin, remembered.nativeGeneration) || !committed) {
      decide(h, { kind: 'unavailable' });
      disableAdoption(inst);
    } else await nativeFinish(inst, h, committed, remembered.nativeGeneration);
  }
  return r;
}

// Opens the embedding store after a Vault switch: with the maintenance authority
// when it was handed to this Vault, once without it when the native side lost it,
// and not at all while the handoff is undecided or stale.
export async function openEmbeddingVaultAfterHandoff<T>(vaultPath: string, opener: (token?: EmbeddingMaintenanceAuthorityToken) => Promise<T>): Promise<T> {
  const inst = installation;
  if (!inst || !inst.switches.safeMaintenanceAdoption) return opener(undefined);
  await inst.made();
  if (!inst.kernel) return opener(undefined);
  if (inst.closed) throw new Error('embedding-handoff-unavailable');
  let h = inst.handoff;
  if ((!h || h.key.path !== vaultPath) && inst.committedVault?.path === vaultPath && inst.transition) {
    await inst.transition.done;
    h = inst.handoff;
  }
  if (!h || h.key.path !== vaultPath) {
    if (!adoptionAvailable(inst)) return opener(undefined);
    throw new Error('embedding-handoff-unavailable');
  }
  const successor = async (from: Handoff): Promise<Handoff | undefined> => {
    if (inst.transition) await inst.transition.done;
    const next = inst.handoff;
    return next && next !== from && next.key.path === vaultPath && !inst.closed ? next : undefined;
  };
  const tried = new Set<Handoff>();
  for (;;) {
    if (tried.has(h)) throw new Error('vault-context-stale');
    tried.add(h);
    const current: Handoff = h;
    const d = await current.decision;
    const fits = () => {
      const c = inst.committedVault;
      if (installation !== inst || inst.closed || inst.handoff !== current || c?.path !== vaultPath || c.id !== current.key.vaultId || inst.epoch !== current.key.epoch) return false;
      if (d.kind === 'authority') return !!inst.gate?.isAvailable() && sameToken(d.token, current.key);
      if (d.kind === 'legacy-once') return !inst.gate?.isAvailable();
      return true;
    };
    if (d.kind === 'stale' || !fits()) {
      const next = await successor(current);
      if (!next) throw new Error(d.kind === 'unavailable' ? 'embedding-handoff-unavailable' : 'vault-context-stale');
      h = next;
      continue;
    }
    if (d.kind === 'unavailable') throw new Error('embedding-handoff-unavailable');
    let value: T;
    try {
      value = (await (current.opened ??= opener(d.kind === 'authority' ? d.token : undefined))) as T;
    } catch (e) {
      if (!nativeErrorText(e).includes('vault-context-stale')) throw e;
      const next = await successor(current);
      if (!next) throw e;
      h = next;
      continue;
    }
    if (fits()) return value;
    const next = await successor(current);
    if (!next) throw new Error('vault-context-stale');
    h = next;
  }
}

export async function closeSettingsDomainMainEntry(): Promise<{ ok: true } | { ok: false; error: 'cleanup-failed' }> {
  const inst = installation;
  if (!inst || inst.closed) return { ok: true };
  inst.closed = true;
  inst.answer({ ok: true });
  decide(inst.handoff, { kind: 'unavailable' });
  endTransition(inst);
  inst.ownership = Object.freeze({ appearance: 'discard', typography: 'discard', titleSync: 'discard', memoryPersona: 'discard' });
  inst.languageHydrated = false;
  let failed = false;
  try {
    await inst.kernel?.close();
  } catch {
    failed = true;
  }
  try {
    const r = await inst.gateway?.close();
    if (r && !r.ok) failed = true;
  } catch {
    failed = true;
  }
  return failed ? { ok: false, error: 'cleanup-failed' } : { ok: true };
}
