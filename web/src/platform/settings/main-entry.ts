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
import { openSettingsDocument } from './document';
import {
  SettingsDomainHost, SettingsDomainVerticalGateway, type GatewayWriteAnswer, type LegacyCallback, type MemoryPersonaAnswer,
  type MemoryPersonaDomain, type MemoryPersonaOperation, type VaultContextStep,
} from './host';
import type { PersistencePort, PrismLanguageState } from './language';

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
  // The build environment the switches are read from (the build's own by default).
  buildEnv?: Readonly<Record<string, unknown>>;
  // Resolves a Vault's identity (the native command by default).
  vaultIdentityPort?: (vaultPath: string) => Promise<unknown>;
  // Opens the settings document for one lease (the shared settings file by default).
  openDocument?: () => ReturnType<typeof openSettingsDocument>;
}

interface Installation {
  platform: SettingsPlatform;
  switches: SettingsBuildSwitches;
  gateway?: SettingsDomainVerticalGateway;
  startup: Promise<void>;
  ownership: SettingsHydrationOwnership;
  languageHydrated: boolean;
  closed: boolean;
  legacyInFlight: boolean;
  committedVault?: { path: string; id: string };
  pending: Map<string, { path: string; id: string }>;
  identity: (vaultPath: string) => Promise<unknown>;
  personaDomain?: () => MemoryPersonaDomain;
  applyBundle?: (bundle: object) => void;
}

let installation: Installation | undefined;

// The settings centre registers the memory persona domain (its adoption and controllers) here.
let registeredPersonaDomain: MemoryPersonaDomain | undefined;
export function registerMemoryPersonaDomain(domain: MemoryPersonaDomain): void {
  registeredPersonaDomain = domain;
}

export type MainEntryAnswer = { ok: true } | { ok: false; error: 'already-installed' | 'gateway-creation-failed' };

export function installSettingsDomainMainEntry(o: SettingsMainEntryOptions): MainEntryAnswer {
  if (installation && !installation.closed) return { ok: false, error: 'already-installed' };
  const diagnostic = (d: string) => {
    try {
      o.onDiagnostic?.(d);
    } catch {
      // a failing diagnostic handler is ignored
    }
  };
  const switches = computeSettingsBuildSwitches(o.buildEnv ?? buildEnvironment(), o.platform, !!o.languageOutput, diagnostic);
  const inst: Installation = {
    platform: o.platform, switches, startup: Promise.resolve(), ownership: fallbackOwnership(o.platform), languageHydrated: false,
    closed: false, legacyInFlight: false, pending: new Map(),
    identity: o.vaultIdentityPort ?? ((vaultPath) => invoke('settings_resolve_vault_identity', { vaultPath })),
  };
  // No maintenance kernel is built into this interface: with its switch on the
  // installation goes on without one, as after a kernel start failure.
  if (switches.maintenanceKernel) diagnostic('maintenance-kernel-unavailable');
  const personaDomain = (): MemoryPersonaDomain => {
    const d = o.memoryPersonaDomain ?? registeredPersonaDomain;
    if (!d) throw new Error('Memory persona domain is unavailable.');
    return d;
  };
  inst.personaDomain = personaDomain;
  inst.applyBundle = o.applyMemoryPersonaBundle;
  const open = o.openDocument ?? (() => openSettingsDocument());
  try {
    const host = new SettingsDomainHost({
      context: { platform: o.platform, deviceId: 'local-device', sessionId: 'settings-main-session' },
      domains: {
        'appearance-theme': { enabled: switches.appearance, applyPreference: o.applyAppearancePreference },
        'editor-typography': { enabled: switches.typography, applyPreferences: o.applyTypographyPreferences },
        ...(o.languageOutput ? { 'language-output': { enabled: switches.languageOutput, ...o.languageOutput } } : {}),
      },
      vaultContextRebind: { enabled: switches.vaultContextRebind },
      memoryPersona: {
        enabled: switches.memoryPersona,
        domain: {
          createSession: (path, id) => personaDomain().createSession(path, id),
          prepare: (input) => personaDomain().prepare(input),
        },
      },
      acquireDocument: () => ({ document: open(), release: () => undefined }),
      onDiagnostic: () => diagnostic('gateway-diagnostic'),
    });
    inst.gateway = new SettingsDomainVerticalGateway(host);
  } catch {
    diagnostic('gateway-creation-failed');
    installation = inst;
    return { ok: false, error: 'gateway-creation-failed' };
  }
  installation = inst;
  inst.startup = inst.gateway.start().then((r) => {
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
  });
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
export const isSafeMaintenanceAdoptionActive = () => false;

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

async function routed(write: (g: SettingsDomainVerticalGateway) => Promise<GatewayWriteAnswer>, legacy: LegacyCallback): Promise<PreferenceWriteAnswer> {
  const inst = installation;
  if (!inst || inst.closed) return refuse('host-closed');
  if (inst.legacyInFlight) return refuse('legacy-callback-in-flight', true);
  if (inst.gateway) return write(inst.gateway);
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

// ---- memory persona operations ----------------------------------------------------------

export type PersonaAnswer = MemoryPersonaAnswer;
const personaRefused = (error: string, retryable = false): PersonaAnswer => ({ ok: false, error, retryable, durable: 'unchanged' });
async function personaOperation(vaultPath: unknown, operation: MemoryPersonaOperation): Promise<PersonaAnswer> {
  const inst = installation;
  if (!inst || inst.closed || !inst.switches.memoryPersona || !inst.gateway) return personaRefused('authority-poisoned');
  if (typeof vaultPath !== 'string' || vaultPath === '') return personaRefused('vault-context-unbound');
  await inst.startup;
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

export async function executeMaintenanceCommand(_id: string, _input: unknown): Promise<never> {
  throw new Error('Maintenance kernel is unavailable.');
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

const participant = (): VaultContextAnswer | undefined => {
  const inst = installation;
  if (!inst || !inst.switches.vaultContextRebind) return { ok: true, status: 'inactive' };
  if (inst.closed) return { ok: false, error: 'host-closed', retryable: false };
  if (!inst.gateway) return { ok: false, error: 'host-unavailable', retryable: true };
  return undefined;
};

// Called by the Vault switch: prepare, then commit with a publisher that installs
// the new Vault in one step, or abort, restore and finalize.
export async function prepareSettingsVaultContext(vaultPath: string, requestId: number): Promise<VaultContextAnswer> {
  const off = participant();
  if (off) return off;
  const inst = installation!;
  await inst.startup;
  if (inst.closed || installation !== inst) return { ok: false, error: 'host-closed', retryable: false };
  if (inst.gateway!.getSnapshot().lifecycle !== 'ready') return { ok: false, error: 'host-unavailable', retryable: true };
  const id = await resolveSettingsVaultIdentity(vaultPath, inst.identity);
  if (!id.ok) return { ok: false, error: 'identity-failed', code: id.code, retryable: id.retryable };
  let session;
  if (inst.switches.memoryPersona) {
    try {
      session = inst.personaDomain!().createSession(vaultPath, id.vaultId);
    } catch {
      return { ok: false, error: 'host-unavailable', retryable: true };
    }
  }
  const r = await inst.gateway!.prepareVaultContext(requestId, id.vaultId, session);
  if (r.ok && r.status === 'prepared') inst.pending.set(r.token, { path: vaultPath, id: id.vaultId });
  return r;
}

export async function commitSettingsVaultContext(token: string, publisher: (projection: object) => void): Promise<VaultContextAnswer> {
  const off = participant();
  if (off) return off;
  const inst = installation!;
  const apply = inst.switches.memoryPersona ? inst.applyBundle : undefined;
  // The persona bundle goes out in the same synchronous step as the new Vault.
  const r = await inst.gateway!.commitVaultContext(token, (projection) => {
    publisher(projection);
    apply?.(projection);
  });
  const remembered = inst.pending.get(token);
  if (r.ok && r.status === 'committed' && remembered) {
    inst.committedVault = remembered;
    inst.pending.delete(token);
  }
  return r;
}

export async function abortSettingsVaultContext(token: string): Promise<VaultContextAnswer> {
  return participant() ?? installation!.gateway!.abortVaultContext(token);
}

export async function finalizeAbortSettingsVaultContext(token: string, outcome: 'clean' | 'failed'): Promise<VaultContextAnswer> {
  const off = participant();
  if (off) return off;
  installation!.pending.delete(token);
  return installation!.gateway!.finalizeAbortVaultContext(token, outcome);
}

export interface EmbeddingMaintenanceAuthorityToken {
  readonly runtimeEpoch: string;
  readonly expectedVaultId: string;
  readonly expectedContextGeneration: number;
}

// Opens the embedding store after a Vault switch, with the maintenance authority
// when one was handed over; without safe adoption there is none to hand over.
export async function openEmbeddingVaultAfterHandoff<T>(vaultPath: string, opener: (token?: EmbeddingMaintenanceAuthorityToken) => Promise<T>): Promise<T> {
  void vaultPath;
  if (!installation || !isSafeMaintenanceAdoptionActive()) return opener(undefined);
  if (installation.closed) throw new Error('embedding-handoff-unavailable');
  throw new Error('embedding-handoff-unavailable');
}

export async function closeSettingsDomainMainEntry(): Promise<{ ok: true } | { ok: false; error: 'cleanup-failed' }> {
  const inst = installation;
  if (!inst || inst.closed) return { ok: true };
  inst.closed = true;
  inst.ownership = Object.freeze({ appearance: 'discard', typography: 'discard', titleSync: 'discard', memoryPersona: 'discard' });
  inst.languageHydrated = false;
  try {
    const r = await inst.gateway?.close();
    return r && !r.ok ? { ok: false, error: 'cleanup-failed' } : { ok: true };
  } catch {
    return { ok: false, error: 'cleanup-failed' };
  }
}
