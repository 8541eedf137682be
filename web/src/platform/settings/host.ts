// The settings domain host and its gateway. For each write the host decides who
// owns the setting right now: a running controller (the domain is live in the
// settings runtime), the canonical envelope on the settings document (write the
// envelope and the plain key together), or the caller's plain path. The gateway
// runs every write one at a time and carries the route out. With no domain
// enabled the host stays inactive and only routes by what the document holds.
import {
  APPEARANCE_MARKER, APPEARANCE_THEME_DEFINITION, AppearanceThemeCompatibilityAdapter, EDITOR_TYPOGRAPHY_DEFINITIONS, EditorTypographyCompatibilityAdapter,
  SYSTEM_UI_LOCALE_DEFINITION, TYPOGRAPHY_MARKER, VerticalCompatibilityAdapter, isFixedPoint, promoteVertical,
} from './appearance';
import {
  AppearanceThemeController, EditorTypographyController, type AppearanceThemeMode, type EditorTypographyPreferences,
} from './controllers';
import { SettingsCoordinator, SettingsWindowRuntimeClient } from './coordinator';
import {
  PrismLanguageStateController, SystemUiLocaleCompatibilityAdapter, SystemUiLocaleController, installLanguageOutputSettingsBridge,
  isUiLocaleValue, type PersistencePort, type PrismLanguageState,
} from './language';
import type { SettingsCommandBinder } from './adapters';
import { SettingsRegistry, type SettingDefinition, type SettingsContext } from './definitions';
import {
  decodeSettingsDeletionEnvelope, decodeSettingsValueEnvelope, isSettingsTransportIdentifier, settingsDocumentValueKey,
  type SettingsDocumentStore,
} from './document';
import { MemorySettingsRuntime } from './runtime';
import type { SettingValue } from './values';
import { hasTransportContext } from './wire';

export const SETTINGS_DOMAIN_IDS = ['appearance-theme', 'editor-typography', 'editor-ios-title-sync', 'memory-retrieval', 'persona'] as const;
export type SettingsDomainId = (typeof SETTINGS_DOMAIN_IDS)[number];
export const SETTINGS_DOMAIN_TARGETS: Readonly<Record<SettingsDomainId, readonly string[]>> = {
  'appearance-theme': ['appearance-theme-mode'],
  'editor-typography': ['editor-font-size', 'editor-line-height', 'editor-spell-check'],
  'editor-ios-title-sync': ['editor-ios-title-sync-mode'],
  'memory-retrieval': ['memory-retrieval-mode'],
  persona: ['persona-active', 'persona-resource'],
};
const ALL_TARGETS = Object.values(SETTINGS_DOMAIN_TARGETS).flat();
const TYPOGRAPHY_FIELDS = ['editorFontSize', 'editorLineHeight', 'editorSpellCheck'] as const;
export type TypographyField = (typeof TYPOGRAPHY_FIELDS)[number];
const TARGET_DEFINITION: Readonly<Record<string, SettingDefinition>> = {
  'appearance-theme-mode': APPEARANCE_THEME_DEFINITION,
  'editor-font-size': EDITOR_TYPOGRAPHY_DEFINITIONS[0],
  'editor-line-height': EDITOR_TYPOGRAPHY_DEFINITIONS[1],
  'editor-spell-check': EDITOR_TYPOGRAPHY_DEFINITIONS[2],
};

// ---- lifecycle, authority and routing (pure) --------------------------------------

export type HostLifecycle = 'inactive' | 'bootstrapping' | 'ready' | 'failed' | 'closed';
const TRANSITIONS: Readonly<Record<HostLifecycle, readonly HostLifecycle[]>> = {
  inactive: ['bootstrapping', 'closed'],
  bootstrapping: ['ready', 'failed', 'closed'],
  ready: ['closed'],
  failed: ['bootstrapping', 'closed'],
  closed: ['closed'],
};
export function transitionSettingsDomainHostLifecycle(from: HostLifecycle, to: HostLifecycle): HostLifecycle | 'invalid-lifecycle-transition' {
  return TRANSITIONS[from]?.includes(to) ? to : 'invalid-lifecycle-transition';
}

export type DurableReadAuthority = 'unknown' | 'legacy-readable' | 'canonical-value' | 'canonical-deletion' | 'invalid';
export type MarkerObservation = 'absent' | 'valid' | 'invalid' | 'unreadable';
export type CanonicalObservation = 'absent' | 'valid-value' | 'valid-deletion' | 'corrupt' | 'unreadable';

export function classifySettingsDurableReadAuthority(marker: MarkerObservation, canonical: CanonicalObservation): DurableReadAuthority {
  if (marker === 'invalid' || canonical === 'corrupt') return 'invalid';
  if (canonical === 'valid-value') return 'canonical-value';
  if (canonical === 'valid-deletion') return 'canonical-deletion';
  if (canonical === 'unreadable') return 'unknown';
  return marker === 'unreadable' ? 'unknown' : 'legacy-readable';
}

export interface DomainState {
  readonly controller: 'absent' | 'present';
  readonly participation: 'not-participating' | 'participating';
}
export interface SettingsDomainHostSnapshot {
  readonly lifecycle: HostLifecycle;
  readonly domains: Readonly<Record<SettingsDomainId, DomainState>>;
  readonly authorities: Readonly<Record<string, DurableReadAuthority>>;
}

const madeByHost = new WeakSet<object>();
const AUTHORITIES: readonly DurableReadAuthority[] = ['unknown', 'legacy-readable', 'canonical-value', 'canonical-deletion', 'invalid'];

export function isSettingsDomainHostSnapshotInvariantValid(s: SettingsDomainHostSnapshot): boolean {
  const ds = SETTINGS_DOMAIN_IDS.map((d) => s.domains[d]);
  if (ds.some((d) => !d) || ALL_TARGETS.some((t) => !AUTHORITIES.includes(s.authorities[t]))) return false;
  switch (s.lifecycle) {
    case 'inactive':
    case 'failed':
      return ds.every((d) => d.controller === 'absent' && d.participation === 'not-participating');
    case 'bootstrapping':
      return ds.every((d) => d.controller === 'absent') && ds.some((d) => d.participation === 'participating');
    case 'ready':
      // (A host live only for language output or the Vault context has no domain controller.)
      return ds.every((d) => d.participation === 'not-participating') &&
        SETTINGS_DOMAIN_IDS.every((id) => s.domains[id].controller === 'absent' ||
          SETTINGS_DOMAIN_TARGETS[id].every((t) => s.authorities[t] !== 'unknown' && s.authorities[t] !== 'invalid'));
    case 'closed':
      return true;
    default:
      return false;
  }
}

export function createSettingsDomainHostSnapshot(s: SettingsDomainHostSnapshot): SettingsDomainHostSnapshot {
  const domains = Object.fromEntries(SETTINGS_DOMAIN_IDS.map((d) => [d, Object.freeze({ ...s.domains[d] })]));
  const copy = Object.freeze({
    lifecycle: s.lifecycle, domains: Object.freeze(domains) as SettingsDomainHostSnapshot['domains'],
    authorities: Object.freeze(Object.fromEntries(ALL_TARGETS.map((t) => [t, s.authorities[t]]))),
  });
  if (!isSettingsDomainHostSnapshotInvariantValid(copy)) throw new Error('invalid-state-combination');
  madeByHost.add(copy);
  return copy;
}

export function isSettingsDomainHostSnapshot(v: unknown): v is SettingsDomainHostSnapshot {
  return typeof v === 'object' && v !== null && madeByHost.has(v);
}

export type CommandPhase = 'initial' | 'after-shared-start' | 'after-authority-resolution';
export type CommandRoute =
  | 'controller' | 'await-shared-start' | 'plain-legacy' | 'safe-compatibility' | 'resolve-authority'
  | 'host-closed' | 'invalid-domain' | 'invalid-target' | 'invalid-state-combination' | 'invalid-lifecycle-transition'
  | 'invalid-authority' | 'authority-unavailable';

export function decideSettingsDomainCommandRoute(snapshot: unknown, domain: string, target: string, phase: string): CommandRoute {
  if (!isSettingsDomainHostSnapshot(snapshot)) return 'invalid-state-combination';
  if (snapshot.lifecycle === 'closed') return 'host-closed';
  if (!(SETTINGS_DOMAIN_IDS as readonly string[]).includes(domain)) return 'invalid-domain';
  if (!SETTINGS_DOMAIN_TARGETS[domain as SettingsDomainId].includes(target)) return 'invalid-target';
  if (!['initial', 'after-shared-start', 'after-authority-resolution'].includes(phase)) return 'invalid-state-combination';
  const d = snapshot.domains[domain as SettingsDomainId];
  if (d.controller === 'present') return 'controller';
  if (d.participation === 'participating') return phase === 'initial' ? 'await-shared-start' : 'invalid-state-combination';
  switch (snapshot.authorities[target]) {
    case 'canonical-value':
    case 'canonical-deletion':
      return 'safe-compatibility';
    case 'legacy-readable':
      return 'plain-legacy';
    case 'unknown':
      return phase === 'after-authority-resolution' ? 'authority-unavailable' : 'resolve-authority';
    default:
      return 'invalid-authority';
  }
}

// ---- the host ------------------------------------------------------------------------

export interface SettingsDocumentLease {
  readonly document: Pick<SettingsDocumentStore, 'get' | 'entries' | 'commit'>;
  release(): Promise<void> | void;
}

export interface SettingsDomainHostOptions {
  context: SettingsContext;
  domains: {
    'appearance-theme': { enabled: boolean; applyPreference: (mode: AppearanceThemeMode) => void };
    'editor-typography': { enabled: boolean; applyPreferences: (values: EditorTypographyPreferences) => void };
    'language-output'?: {
      enabled: boolean;
      uiLocalePort: PersistencePort<string>;
      prismStatePort: PersistencePort<unknown>;
      applyUiLocale: (locale: string) => void;
      applyPrismState: (state: PrismLanguageState) => void;
    };
  };
  acquireDocument: () => Promise<SettingsDocumentLease> | SettingsDocumentLease;
  onDiagnostic?: (d: { code: string; stage: string; generation: number }) => void;
  vaultContextRebind?: { enabled: boolean };
  // The memory persona domain: its controllers are built for each prepared Vault context.
  memoryPersona?: { enabled: boolean; domain: MemoryPersonaDomain };
  commandBundle?: { definitions: readonly SettingDefinition[]; binder: SettingsCommandBinder };
}

// ---- the memory persona domain (its controllers live with the settings centre) ---------

export type MemoryPersonaOperation =
  | { kind: 'set-mode'; mode: string } | { kind: 'select'; name: string } | { kind: 'create'; name: string; content: string }
  | { kind: 'duplicate'; source: string; name: string } | { kind: 'edit'; name: string; content: string } | { kind: 'delete'; name: string }
  | { kind: 'rename'; from: string; to: string } | { kind: 'recover' } | { kind: 'reset' };
export type MemoryPersonaAnswer =
  | { ok: true; status: string }
  | { ok: false; error: string; retryable: boolean; durable: 'unchanged' | 'partial-cleanup' | 'changed-projection-stale' };
export interface MemoryPersonaSessionLike { readonly vaultId: string }
export interface MemoryPersonaControllers {
  run(operation: MemoryPersonaOperation): Promise<MemoryPersonaAnswer>;
}
export interface MemoryPersonaDomain {
  // Builds the session of a Vault (its persona files and its legacy claim).
  createSession(vaultPath: string, vaultId: string): MemoryPersonaSessionLike;
  // Adopts the Vault's memory persona and builds its controllers for the next context.
  prepare(input: {
    document: SettingsDocumentStore; context: SettingsContext; session: MemoryPersonaSessionLike; isCurrent: () => boolean;
  }): Promise<{ projection: object; controllers: MemoryPersonaControllers }>;
}
const personaRefusal = (error: string, retryable = false): MemoryPersonaAnswer => ({ ok: false, error, retryable, durable: 'unchanged' });

export type HostFailure = { ok: false; error: string; retryable: boolean };
export type VaultContextStep =
  | { ok: true; status: 'prepared'; token: string } | { ok: true; status: 'superseded' | 'committed' | 'aborted' }
  | { ok: true; status: 'restored-awaiting-finalize' | 'restore-failed-awaiting-finalize' } | HostFailure;
export type HostStartAnswer = { ok: true; status: 'ready' | 'inactive' } | { ok: false; error: string; cleanup: 'clean' | 'failed' };
type Route = { ok: true; route: 'controller' | 'plain-legacy' | 'safe-compatibility' } | HostFailure;

class HostStageError extends Error {
  constructor(readonly code: string, readonly stage: string) {
    super(`${code} at ${stage}`);
  }
}

const RETRYABLE_FAILURES = new Set([
  'authority-unavailable', 'document-open-failed', 'authority-read-failed', 'runtime-not-ready', 'write-failed', 'adapter-unavailable',
  'compatibility-write-failed', 'legacy-callback-in-flight',
]);
const failure = (error: string, retryable = RETRYABLE_FAILURES.has(error)): HostFailure => ({ ok: false, error, retryable });
// A Vault context change only changes the Vault id: the runtime reads the Vault's settings
// again and keeps the device, account and session values it holds.
const VAULT_ONLY = { changedScopesOnly: true } as const;


export class SettingsDomainHost {
  private readonly o: SettingsDomainHostOptions;
  private lifecycle: HostLifecycle = 'inactive';
  private generation = 0;
  private authorities: Record<string, DurableReadAuthority> = Object.fromEntries(ALL_TARGETS.map((t) => [t, 'unknown']));
  private observedGeneration = -1;
  private lease?: SettingsDocumentLease;
  private adapters?: { appearance: VerticalCompatibilityAdapter; typography: VerticalCompatibilityAdapter };
  private starting?: Promise<HostStartAnswer>;
  private parts: {
    runtime?: MemorySettingsRuntime; client?: SettingsWindowRuntimeClient; coordinator?: SettingsCoordinator; appearance?: AppearanceThemeController;
    typography?: EditorTypographyController; uiLocale?: SystemUiLocaleController; prism?: PrismLanguageStateController;
    bridge?: { close(): void };
  } = {};
  private deferred = new Map<string, () => void>();
  private poisoned = false;
  private drain?: () => Promise<void>;
  private docQueue: Promise<unknown> = Promise.resolve();

  constructor(o: SettingsDomainHostOptions) {
    if (!hasTransportContext(o.context) || typeof o.acquireDocument !== 'function') throw new Error('invalid-state-combination');
    this.o = o;
  }

  private enabled(d: 'appearance-theme' | 'editor-typography'): boolean {
    return this.o.domains[d].enabled === true;
  }

  private languageOutput() {
    const l = this.o.domains['language-output'];
    return l?.enabled === true ? l : undefined;
  }

  private isClosed(): boolean {
    return this.lifecycle === 'closed';
  }

  getSnapshot(): SettingsDomainHostSnapshot {
    const domain = (id: SettingsDomainId): DomainState => {
      const live = id === 'appearance-theme' ? this.parts.appearance : id === 'editor-typography' ? this.parts.typography : undefined;
      const participating = this.lifecycle === 'bootstrapping' && (id === 'appearance-theme' || id === 'editor-typography') && this.enabled(id);
      return { controller: live && this.lifecycle === 'ready' ? 'present' : 'absent', participation: participating ? 'participating' : 'not-participating' };
    };
    return createSettingsDomainHostSnapshot({
      lifecycle: this.lifecycle,
      domains: Object.fromEntries(SETTINGS_DOMAIN_IDS.map((d) => [d, domain(d)])) as SettingsDomainHostSnapshot['domains'],
      authorities: { ...this.authorities },
    });
  }

  isEditorIosTitleSyncPlatform(): boolean {
    return this.o.context.platform === 'ios';
  }

  registerCommandDrain(drain: () => Promise<void>): void {
    if (this.lifecycle !== 'inactive' || this.drain) throw new Error('Invalid settings Gateway drain state.');
    this.drain = drain;
  }

  get client(): SettingsWindowRuntimeClient | undefined {
    return this.lifecycle === 'ready' ? this.parts.client : undefined;
  }

  private report(code: string, stage: string): void {
    try {
      this.o.onDiagnostic?.({ code, stage, generation: this.generation });
    } catch {
      // a failing diagnostic handler is ignored
    }
  }

  private onDocument<T>(op: () => Promise<T>): Promise<T> {
    const run = this.docQueue.then(op, op);
    this.docQueue = run.catch(() => undefined);
    return run;
  }

  private async acquire(): Promise<SettingsDocumentLease> {
    if (this.lease) return this.lease;
    let lease: SettingsDocumentLease;
    try {
      lease = await this.o.acquireDocument();
    } catch {
      throw new HostStageError('document-open-failed', 'document-acquire');
    }
    const doc = lease?.document;
    if (!doc || typeof doc.get !== 'function' || typeof doc.entries !== 'function' || typeof doc.commit !== 'function' ||
        typeof lease.release !== 'function') {
      throw new HostStageError('document-open-failed', 'document-acquire');
    }
    this.lease = lease;
    const queued: SettingsDocumentStore = {
      get: (k) => this.onDocument(() => doc.get(k)),
      entries: () => this.onDocument(() => doc.entries()),
      commit: (b) => this.onDocument(() => doc.commit(b)),
      reloadFromDisk: async () => undefined,
    };
    this.adapters = {
      appearance: new AppearanceThemeCompatibilityAdapter(queued),
      typography: new EditorTypographyCompatibilityAdapter(queued),
    };
    return lease;
  }

  private async release(): Promise<void> {
    const lease = this.lease;
    this.lease = undefined;
    this.adapters = undefined;
    if (!lease) return;
    try {
      await lease.release();
    } catch {
      this.poisoned = true;
      this.report('cleanup-failed', 'document-release');
    }
  }

  // Reads the markers and canonical entries of every target and classifies them.
  private async observe(lease: SettingsDocumentLease): Promise<void> {
    const doc = lease.document;
    const read = async (key: string | undefined) => (key === undefined ? { failed: true } : { value: await doc.get(key) });
    const out: Record<string, DurableReadAuthority> = {};
    try {
      for (const [marker, targets] of [[APPEARANCE_MARKER, ['appearance-theme-mode']], [TYPOGRAPHY_MARKER, SETTINGS_DOMAIN_TARGETS['editor-typography']]] as const) {
        const m = await this.onDocument(() => doc.get(marker));
        if (this.isClosed()) throw new HostStageError('host-closed', 'authority-observation');
        const markerState: MarkerObservation = m === undefined ? 'absent' : m === 1 ? 'valid' : 'invalid';
        for (const t of targets) {
          const d = TARGET_DEFINITION[t];
          const r = await this.onDocument(() => read(settingsDocumentValueKey(d, this.o.context)));
          if (this.isClosed()) throw new HostStageError('host-closed', 'authority-observation');
          const canonical: CanonicalObservation = 'failed' in r ? 'unreadable'
            : r.value === undefined ? 'absent'
              : decodeSettingsDeletionEnvelope(r.value) ? 'valid-deletion'
                : isFixedPoint(d, decodeSettingsValueEnvelope(r.value)?.value ?? Symbol.for('none')) ? 'valid-value' : 'corrupt';
          out[t] = classifySettingsDurableReadAuthority(markerState, canonical);
        }
      }
    } catch (e) {
      if (e instanceof HostStageError) throw e;
      throw new HostStageError('authority-read-failed', 'authority-observation');
    }
    for (const t of ['editor-ios-title-sync-mode', 'memory-retrieval-mode', 'persona-active', 'persona-resource']) out[t] = 'unknown';
    this.authorities = out;
    this.observedGeneration = this.generation;
  }

  // Finds out who owns the target's durable value when it is not known yet.
  private async resolveAuthority(): Promise<void> {
    if (this.observedGeneration === this.generation) return;
    const lease = await this.acquire();
    await this.observe(lease);
    const plain = Object.entries(TARGET_DEFINITION).every(([t]) => this.authorities[t] === 'legacy-readable');
    if (this.lifecycle === 'inactive' && plain && !this.starting) await this.release();
  }

  async resolveCommandRoute(domain: SettingsDomainId, target: string): Promise<CommandRoute | 'cleanup-failed' | 'document-open-failed' | 'authority-read-failed'> {
    let phase: CommandPhase = 'initial';
    let observed = false;
    for (;;) {
      if (this.poisoned) return 'cleanup-failed';
      const route = decideSettingsDomainCommandRoute(this.getSnapshot(), domain, target, phase);
      if (route === 'await-shared-start') {
        if (!this.starting) return 'invalid-state-combination';
        await this.starting.catch(() => undefined);
        phase = 'after-shared-start';
        continue;
      }
      if (route !== 'resolve-authority') return route;
      if (observed) return 'authority-unavailable';
      observed = true;
      try {
        await this.resolveAuthority();
      } catch (e) {
        const code = e instanceof HostStageError ? e.code : 'authority-unavailable';
        return code === 'host-closed' || code === 'document-open-failed' || code === 'authority-read-failed' ? code : 'authority-unavailable';
      }
      phase = 'after-authority-resolution';
    }
  }

  start(): Promise<HostStartAnswer> {
    if (this.poisoned) return Promise.resolve({ ok: false, error: 'cleanup-failed', cleanup: 'failed' });
    if (this.isClosed()) return Promise.resolve({ ok: false, error: 'host-closed', cleanup: 'clean' });
    if (this.starting) return this.starting;
    const anything = this.enabled('appearance-theme') || this.enabled('editor-typography') || this.languageOutput() !== undefined ||
      this.o.vaultContextRebind?.enabled === true ||
      (this.o.commandBundle?.definitions.length ?? 0) > 0;
    if (!anything) return Promise.resolve({ ok: true, status: 'inactive' });
    const run = this.bootstrap().then((r) => {
      if (!r.ok) this.starting = undefined;
      return r;
    });
    this.starting = run;
    return run;
  }

  private async bootstrap(): Promise<HostStartAnswer> {
    const generation = ++this.generation;
    this.lifecycle = 'bootstrapping';
    const still = () => {
      if (this.isClosed()) throw new HostStageError('host-closed', 'runtime');
      if (this.generation !== generation) throw new HostStageError('invalid-state-combination', 'runtime');
    };
    const verticals = [
      { domain: 'appearance-theme' as const, marker: APPEARANCE_MARKER, defs: [APPEARANCE_THEME_DEFINITION], name: 'appearance' },
      { domain: 'editor-typography' as const, marker: TYPOGRAPHY_MARKER, defs: EDITOR_TYPOGRAPHY_DEFINITIONS, name: 'typography' },
    ].filter((v) => this.enabled(v.domain));
    const check = () => {
      for (const v of verticals) {
        for (const t of SETTINGS_DOMAIN_TARGETS[v.domain]) {
          if (this.authorities[t] === 'invalid') throw new HostStageError('invalid-authority', 'authority-observation');
          if (this.authorities[t] === 'unknown') throw new HostStageError('authority-read-failed', 'authority-observation');
        }
      }
    };
    try {
      const lease = await this.acquire();
      still();
      await this.observe(lease);
      still();
      check();
      for (const v of verticals) {
        if ((await lease.document.get(v.marker)) !== undefined) continue;
        try {
          await this.onDocument(() => promoteVertical(lease.document as SettingsDocumentStore, v.marker, v.defs, this.o.context));
        } catch {
          throw new HostStageError('promotion-failed', `${v.name}-promotion`);
        }
        still();
      }
      await this.observe(lease);
      still();
      check();
      for (const v of verticals) {
        const adapter = v.name === 'appearance' ? this.adapters!.appearance : this.adapters!.typography;
        for (const d of v.defs) {
          const t = Object.keys(TARGET_DEFINITION).find((k) => TARGET_DEFINITION[k] === d)!;
          const req = { definition: d, context: this.o.context };
          if (this.authorities[t] === 'canonical-value') {
            const r = await adapter.read(req);
            const w = r.ok && r.value.status === 'value' ? await adapter.write({ ...req, value: r.value.value }) : undefined;
            if (!w?.ok) throw new HostStageError('reconciliation-failed', `${v.name}-reconciliation`);
          } else if (this.authorities[t] === 'canonical-deletion') {
            if (!(await adapter.remove(req)).ok) throw new HostStageError('reconciliation-failed', `${v.name}-reconciliation`);
          }
          still();
        }
      }
      await this.observe(lease);
      still();
      check();
      let runtime: MemorySettingsRuntime;
      let registry: SettingsRegistry;
      try {
        registry = new SettingsRegistry([
          APPEARANCE_THEME_DEFINITION, ...EDITOR_TYPOGRAPHY_DEFINITIONS, SYSTEM_UI_LOCALE_DEFINITION, ...(this.o.commandBundle?.definitions ?? []),
        ]);
        const language = this.languageOutput();
        runtime = new MemorySettingsRuntime({
          registry, context: this.o.context,
          adapters: [
            this.adapters!.appearance, this.adapters!.typography, ...(language ? [new SystemUiLocaleCompatibilityAdapter(language.uiLocalePort)] : []),
          ],
          commandBinder: this.o.commandBundle?.binder,
        });
        await runtime.initialize();
      } catch {
        throw new HostStageError('runtime-initialize-failed', 'runtime-initialize');
      }
      still();
      let session;
      try {
        this.parts.coordinator = new SettingsCoordinator({ runtime, streamId: 'settings-domain-host' });
        session = this.parts.coordinator.openSession({ clientId: 'settings-domain-host-main', kind: 'main' });
      } catch {
        throw new HostStageError('coordinator-start-failed', 'coordinator');
      }
      const client = new SettingsWindowRuntimeClient({ session, resolveDefinition: registry.resolveDefinition });
      this.parts.client = client;
      this.parts.runtime = runtime;
      try {
        await client.start();
      } catch {
        throw new HostStageError('client-start-failed', 'client-start');
      }
      still();
      const project = (kind: string, apply: () => void) => {
        if (this.generation !== generation || this.isClosed()) return;
        if (this.lifecycle === 'bootstrapping') this.deferred.set(kind, apply);
        else this.applySafely(apply);
      };
      if (this.enabled('appearance-theme')) {
        this.parts.appearance = new AppearanceThemeController({ client, applyPreference: (m) => project('appearance', () => this.o.domains['appearance-theme'].applyPreference(m)) });
      }
      if (this.enabled('editor-typography')) {
        this.parts.typography = new EditorTypographyController({ client, applyPreference: (v) => project('typography', () => this.o.domains['editor-typography'].applyPreferences(v)) });
      }
      const language = this.languageOutput();
      if (language) {
        const ui = new SystemUiLocaleController({ client, apply: (l) => project('ui-locale', () => language.applyUiLocale(l)) });
        const prism = new PrismLanguageStateController({
          port: language.prismStatePort, applyState: (st) => project('prism-state', () => language.applyPrismState(st)),
        });
        this.parts.uiLocale = ui;
        this.parts.prism = prism;
        const shown = client.getSnapshot().values[SYSTEM_UI_LOCALE_DEFINITION.id];
        const locale = shown?.type === 'value' && isUiLocaleValue(shown.value) ? shown.value : 'en';
        try {
          await prism.initialize(locale);
        } catch {
          throw new HostStageError('controller-start-failed', 'language-prism-controller');
        }
        still();
        this.parts.bridge = installLanguageOutputSettingsBridge({
          setUiLocale: (l) => ui.setLocale(l),
          setPrismOutputLanguage: (l) => prism.selectLanguage(l),
          setPrismUserOverride: (on) => prism.setUserOverride(on),
          dismissPrismLanguageSync: () => prism.dismissSync(),
          syncPrismFromUiLocale: (l) => prism.syncFromUiLocale(l),
          resetPrismLanguage: (l) => prism.reset(l),
        });
        if (!this.parts.bridge) throw new HostStageError('controller-start-failed', 'language-bridge');
      }
      try {
        this.parts.appearance?.start();
        this.parts.typography?.start();
        this.parts.uiLocale?.start();
      } catch {
        throw new HostStageError('controller-start-failed', 'appearance-controller');
      }
      still();
      this.lifecycle = 'ready';
      const held = [...this.deferred.values()];
      this.deferred.clear();
      for (const apply of held) this.applySafely(apply);
      return { ok: true, status: 'ready' };
    } catch (e) {
      const err = e instanceof HostStageError ? e : new HostStageError('invalid-state-combination', 'runtime');
      this.report(err.code, err.stage);
      const cleanup = this.closeParts();
      this.deferred.clear();
      const closed = this.isClosed();
      if (!closed) this.lifecycle = 'failed';
      return { ok: false, error: closed ? 'host-closed' : err.code, cleanup };
    }
  }

  private applySafely(apply: () => void): void {
    try {
      apply();
    } catch {
      this.report('controller-start-failed', 'projection');
    }
  }

  private closeParts(): 'clean' | 'failed' {
    let cleanup: 'clean' | 'failed' = 'clean';
    const steps = [
      () => this.parts.bridge?.close(), () => this.parts.prism?.close(), () => this.parts.uiLocale?.close(),
      () => this.parts.typography?.close(), () => this.parts.appearance?.close(), () => this.parts.client?.close(),
      () => this.parts.coordinator?.close(),
    ];
    for (const close of steps) {
      try {
        close();
      } catch {
        cleanup = 'failed';
        this.poisoned = true;
        this.report('cleanup-failed', 'cleanup');
      }
    }
    this.parts = {};
    return cleanup;
  }

  // ---- writes --------------------------------------------------------------------

  private guard(d: SettingDefinition, value: unknown): HostFailure | undefined {
    if (!isFixedPoint(d, value)) return failure('invalid-value', false);
    if (this.isClosed()) return failure('host-closed', false);
    if (this.poisoned) return failure('cleanup-failed', false);
    return undefined;
  }

  async controllerWrite(target: string, value: unknown): Promise<Route> {
    const d = TARGET_DEFINITION[target];
    const refused = this.guard(d, value);
    if (refused) return refused;
    const controller = target === 'appearance-theme-mode' ? this.parts.appearance : this.parts.typography;
    if (this.lifecycle !== 'ready' || !controller) return failure('runtime-not-ready');
    try {
      const r = await this.parts.client!.setPreference(d.id, value);
      return r.ok ? { ok: true, route: 'controller' } : failure(r.code, r.retryable);
    } catch {
      return failure('write-failed');
    }
  }

  async compatibilityWrite(target: string, value: unknown): Promise<Route> {
    const d = TARGET_DEFINITION[target];
    const refused = this.guard(d, value);
    if (refused) return refused;
    try {
      await this.acquire();
    } catch {
      return this.poisoned ? failure('cleanup-failed', false) : this.isClosed() ? failure('host-closed', false) : failure('adapter-unavailable');
    }
    const generation = this.generation;
    const req = { definition: d, context: this.o.context };
    const typography = target !== 'appearance-theme-mode';
    const adapter = typography ? this.adapters!.typography : this.adapters!.appearance;
    let values: Record<string, SettingValue> = {};
    if (typography) {
      for (const [t, field] of SETTINGS_DOMAIN_TARGETS['editor-typography'].map((t, i) => [t, TYPOGRAPHY_FIELDS[i]] as const)) {
        if (this.authorities[t] === 'invalid') return failure('invalid-value', false);
        if (this.authorities[t] === 'unknown') return failure('authority-read-failed');
        const r = await adapter.read({ definition: TARGET_DEFINITION[t], context: this.o.context });
        if (!r.ok) return r.error.code === 'corrupt-data' ? failure('invalid-value', false) : failure('authority-read-failed');
        values[field] = r.value.status === 'value' ? r.value.value : TARGET_DEFINITION[t].defaultValue!;
      }
    }
    const w = await adapter.write({ ...req, value: value as SettingValue });
    if (!w.ok) return failure('compatibility-write-failed', w.error.retryable);
    this.authorities = { ...this.authorities, [target]: 'canonical-value' };
    if (generation === this.generation && this.lifecycle !== 'closed' && this.lifecycle !== 'bootstrapping') {
      if (typography) {
        values = { ...values, [TYPOGRAPHY_FIELDS[SETTINGS_DOMAIN_TARGETS['editor-typography'].indexOf(target)]]: value as SettingValue };
        this.applySafely(() => this.o.domains['editor-typography'].applyPreferences(values as unknown as EditorTypographyPreferences));
      } else {
        this.applySafely(() => this.o.domains['appearance-theme'].applyPreference(value as AppearanceThemeMode));
      }
    }
    return { ok: true, route: 'safe-compatibility' };
  }

  // ---- the Vault context change --------------------------------------------------

  private vault: {
    phase: 'idle' | 'preparing' | 'prepared' | 'committing' | 'aborting' | 'poisoned';
    lastRequest: number;
    counter: number;
    token?: string;
    anchor?: SettingsContext;
    next?: SettingsContext;
    restore?: 'pending' | 'clean' | 'failed';
    generation?: number;
    projection?: object;
    controllers?: MemoryPersonaControllers;
  } = { phase: 'idle', lastRequest: 0, counter: 0 };
  // The controllers of the committed Vault, and that Vault's id.
  private persona?: { vaultId: string; controllers: MemoryPersonaControllers };

  private personaDomain(): MemoryPersonaDomain | undefined {
    const m = this.o.memoryPersona;
    return m?.enabled === true && this.o.vaultContextRebind?.enabled === true ? m.domain : undefined;
  }

  isMemoryPersonaBound(vaultId: string): boolean {
    return this.persona?.vaultId === vaultId;
  }

  async personaOperation(vaultId: unknown, operation: MemoryPersonaOperation): Promise<MemoryPersonaAnswer> {
    if (!this.personaDomain() || this.lifecycle !== 'ready') return personaRefusal('authority-poisoned');
    if (!this.persona) return personaRefusal('vault-context-unbound');
    if (this.persona.vaultId !== vaultId) return personaRefusal('vault-context-stale');
    try {
      return await this.persona.controllers.run(operation);
    } catch {
      return personaRefusal('authority-poisoned');
    }
  }

  async prepareVaultContext(requestId: unknown, vaultId: unknown, session?: unknown): Promise<VaultContextStep> {
    if (this.o.vaultContextRebind?.enabled !== true) return failure('runtime-not-ready', false);
    if (this.vault.phase === 'poisoned') return failure('poisoned', false);
    if (this.isClosed()) return failure('host-closed', false);
    if (!Number.isInteger(requestId) || (requestId as number) < 1 || !isSettingsTransportIdentifier(vaultId)) return failure('hydrate-rejected', false);
    if ((requestId as number) <= this.vault.lastRequest) return { ok: true, status: 'superseded' };
    const runtime = this.parts.runtime;
    if (this.vault.phase !== 'idle' || this.lifecycle !== 'ready' || !runtime) return failure('runtime-not-ready', true);
    const generation = this.generation;
    const anchor = runtime.getSnapshot().context;
    const next: SettingsContext = { ...anchor, vaultId: vaultId as string };
    const token = `${requestId}:${generation}:${++this.vault.counter}`;
    const domain = this.personaDomain();
    if (domain && (typeof session !== 'object' || session === null || (session as MemoryPersonaSessionLike).vaultId !== vaultId)) {
      return failure('hydrate-rejected', false);
    }
    this.vault = {
      ...this.vault, lastRequest: requestId as number, phase: 'preparing', anchor, next, token, generation, projection: {}, controllers: undefined,
    };
    if (domain) {
      const target = vaultId as string;
      try {
        const lease = await this.acquire();
        const document = lease.document as SettingsDocumentStore;
        const built = await this.onDocument(() => domain.prepare({
          document, context: next, session: session as MemoryPersonaSessionLike,
          isCurrent: () => this.lifecycle === 'ready' && this.generation === generation && this.persona?.vaultId === target,
        }));
        if (this.isClosed() || this.generation !== generation) throw new Error('host changed');
        this.vault.projection = built.projection;
        this.vault.controllers = built.controllers;
      } catch {
        this.vault = { ...this.vault, phase: 'idle', token: undefined, next: undefined, projection: undefined, controllers: undefined };
        return failure('hydrate-rejected', true);
      }
    }
    try {
      await runtime.switchContext(next, VAULT_ONLY);
    } catch {
      this.vault.phase = 'idle';
      return failure('hydrate-rejected', true);
    }
    if (this.isClosed() || this.generation !== generation) return failure('host-closed', false);
    if (!['ready', 'ready-offline', 'degraded'].includes(runtime.getSnapshot().status)) {
      try {
        await runtime.switchContext(anchor, VAULT_ONLY);
      } catch {
        this.vault.phase = 'poisoned';
        return failure('poisoned', false);
      }
      this.vault.phase = 'idle';
      return failure('hydrate-rejected', false);
    }
    this.vault.phase = 'prepared';
    return { ok: true, status: 'prepared', token };
  }

  private stale(token: unknown): boolean {
    return token !== this.vault.token || this.vault.generation !== this.generation;
  }

  commitVaultContext(token: unknown, publisher: unknown): VaultContextStep {
    if (this.vault.phase === 'poisoned') return failure('poisoned', false);
    if (this.isClosed()) return failure('host-closed', false);
    if (this.vault.phase !== 'prepared' || this.stale(token)) return failure('stale-token', false);
    if (typeof publisher !== 'function') return failure('publish-failed', false);
    this.vault.phase = 'committing';
    try {
      const r = publisher(this.vault.projection ?? {});
      if (r && typeof (r as { then?: unknown }).then === 'function') throw new Error('Vault context publisher must be synchronous.');
    } catch {
      this.vault.phase = 'aborting';
      this.vault.restore = 'pending';
      return failure('publish-failed', false);
    }
    if (this.vault.controllers && this.vault.next?.vaultId) this.persona = { vaultId: this.vault.next.vaultId, controllers: this.vault.controllers };
    this.vault = { ...this.vault, phase: 'idle', anchor: this.vault.next, token: undefined, projection: undefined, controllers: undefined };
    return { ok: true, status: 'committed' };
  }

  async abortVaultContext(token: unknown): Promise<VaultContextStep> {
    if (this.vault.phase === 'poisoned') return failure('poisoned', false);
    if (this.isClosed()) return failure('host-closed', false);
    if (!['prepared', 'committing', 'aborting'].includes(this.vault.phase) || this.stale(token)) return failure('stale-token', false);
    this.vault.phase = 'aborting';
    if (this.vault.restore === 'clean') return { ok: true, status: 'restored-awaiting-finalize' };
    if (this.vault.restore === 'failed') return { ok: true, status: 'restore-failed-awaiting-finalize' };
    try {
      await this.parts.runtime!.switchContext(this.vault.anchor!, VAULT_ONLY);
      this.vault.restore = 'clean';
      return { ok: true, status: 'restored-awaiting-finalize' };
    } catch {
      this.vault.restore = 'failed';
      return { ok: true, status: 'restore-failed-awaiting-finalize' };
    }
  }

  finalizeAbortVaultContext(token: unknown, outcome: unknown): VaultContextStep {
    if (this.vault.phase === 'poisoned') return failure('poisoned', false);
    if (this.isClosed()) return failure('host-closed', false);
    if (this.vault.phase !== 'aborting' || this.stale(token)) return failure('stale-token', false);
    if (outcome !== 'clean' || this.vault.restore !== 'clean') {
      this.vault.phase = 'poisoned';
      return failure('poisoned', false);
    }
    this.vault = { ...this.vault, phase: 'idle', token: undefined, next: undefined, restore: undefined, projection: undefined, controllers: undefined };
    return { ok: true, status: 'aborted' };
  }

  async close(): Promise<{ ok: true } | { ok: false; error: 'cleanup-failed' }> {
    if (this.isClosed()) return this.poisoned ? { ok: false, error: 'cleanup-failed' } : { ok: true };
    this.generation++;
    this.lifecycle = 'closed';
    try {
      await this.drain?.();
    } catch {
      this.poisoned = true;
    }
    await this.docQueue;
    this.closeParts();
    await this.release();
    this.deferred.clear();
    return this.poisoned ? { ok: false, error: 'cleanup-failed' } : { ok: true };
  }
}

// ---- the gateway ---------------------------------------------------------------------

export type GatewayWriteAnswer = { ok: true; route: 'controller' | 'plain-legacy' | 'safe-compatibility' } | HostFailure;
export type LegacyCallback = () => Promise<void> | void;

export class SettingsDomainVerticalGateway {
  private queue: Promise<unknown> = Promise.resolve();
  private closed = false;
  private poisoned = false;
  private legacyInFlight = false;
  private started?: Promise<HostStartAnswer>;

  constructor(readonly host: SettingsDomainHost) {
    host.registerCommandDrain(() => this.queue.then(() => undefined));
  }

  private run<T>(op: () => Promise<T>): Promise<T> {
    const r = this.queue.then(op, op);
    this.queue = r.catch(() => undefined);
    return r;
  }

  start(): Promise<HostStartAnswer> {
    if (this.closed) return Promise.resolve({ ok: false, error: 'host-closed', cleanup: this.poisoned ? 'failed' : 'clean' });
    if (this.poisoned) return Promise.resolve({ ok: false, error: 'cleanup-failed', cleanup: 'failed' });
    if (this.legacyInFlight) return Promise.resolve({ ok: false, error: 'legacy-callback-in-flight', cleanup: 'clean' });
    return (this.started ??= this.run(() => this.host.start()).then((r) => {
      if (!r.ok) {
        if (r.cleanup === 'failed') this.poisoned = true;
        else if (r.error !== 'host-closed') this.started = undefined;
      }
      return r;
    }));
  }

  getSnapshot(): SettingsDomainHostSnapshot {
    return this.host.getSnapshot();
  }

  private refusal(): HostFailure | undefined {
    if (this.closed) return failure('host-closed', false);
    if (this.poisoned) return failure('cleanup-failed', false);
    if (this.legacyInFlight) return failure('legacy-callback-in-flight');
    return undefined;
  }

  writeAppearanceThemePreference(mode: unknown, legacy: LegacyCallback): Promise<GatewayWriteAnswer> {
    if (!isFixedPoint(APPEARANCE_THEME_DEFINITION, mode) || typeof legacy !== 'function') return Promise.resolve(failure('invalid-value', false));
    return this.write('appearance-theme', 'appearance-theme-mode', mode, legacy);
  }

  writeEditorTypographyPreference(field: unknown, value: unknown, legacy: LegacyCallback): Promise<GatewayWriteAnswer> {
    const i = TYPOGRAPHY_FIELDS.indexOf(field as TypographyField);
    if (i < 0) return Promise.resolve(failure('unknown-setting', false));
    if (!isFixedPoint(EDITOR_TYPOGRAPHY_DEFINITIONS[i], value) || typeof legacy !== 'function') return Promise.resolve(failure('invalid-value', false));
    return this.write('editor-typography', SETTINGS_DOMAIN_TARGETS['editor-typography'][i], value, legacy);
  }

  private async write(domain: SettingsDomainId, target: string, value: unknown, legacy: LegacyCallback): Promise<GatewayWriteAnswer> {
    const refused = this.refusal();
    if (refused) return refused;
    void this.start();
    const decided = await this.run(async (): Promise<GatewayWriteAnswer | 'external'> => {
      const again = this.refusal();
      if (again) return again;
      let route;
      try {
        route = await this.host.resolveCommandRoute(domain, target);
      } catch {
        return failure('authority-read-failed');
      }
      let answer: GatewayWriteAnswer;
      if (route === 'controller') answer = await this.host.controllerWrite(target, value);
      else if (route === 'safe-compatibility') answer = await this.host.compatibilityWrite(target, value);
      else if (route === 'plain-legacy') {
        this.legacyInFlight = true;
        return 'external';
      } else answer = failure(route, RETRYABLE_FAILURES.has(route));
      if (!answer.ok && answer.error === 'cleanup-failed') this.poisoned = true;
      return answer;
    });
    if (decided !== 'external') return decided;
    // The caller's own write runs outside the queue; while it runs, further writes are refused.
    try {
      await legacy();
      return { ok: true, route: 'plain-legacy' };
    } catch {
      return failure('write-failed');
    } finally {
      this.legacyInFlight = false;
    }
  }

  // The mobile title-sync mode: only on the ios platform, and there routed like the look.
  writeEditorIosTitleSyncPreference(mode: unknown, legacy: LegacyCallback): Promise<GatewayWriteAnswer> {
    if ((mode !== 'off' && mode !== 'on') || typeof legacy !== 'function') return Promise.resolve(failure('invalid-value', false));
    if (!this.host.isEditorIosTitleSyncPlatform()) return Promise.resolve(failure('invalid-context', false));
    return this.write('editor-ios-title-sync', 'editor-ios-title-sync-mode', mode, legacy);
  }

  executeCommand(id: string, input: unknown): Promise<SettingValue> {
    return this.run(async () => {
      const client = this.host.client;
      if (!client) throw new Error('Settings Runtime is unavailable.');
      return client.executeCommand(id, input);
    });
  }

  // The Vault context change: the host's runtime follows the next Vault (when the rebind is enabled).
  prepareVaultContext(requestId: number, vaultId: string, session?: MemoryPersonaSessionLike): Promise<VaultContextStep> {
    if (this.closed) return Promise.resolve(failure('host-closed', false));
    if (this.poisoned) return Promise.resolve(failure('poisoned', false));
    return this.run(() => this.host.prepareVaultContext(requestId, vaultId, session));
  }
  // A memory or persona operation on the controllers of the bound Vault.
  personaOperation(vaultId: string, operation: MemoryPersonaOperation): Promise<MemoryPersonaAnswer> {
    if (this.closed) return Promise.resolve(personaRefusal('authority-poisoned'));
    return this.run(() => this.host.personaOperation(vaultId, operation));
  }
  commitVaultContext(token: string, publisher: (projection: object) => void): Promise<VaultContextStep> {
    if (this.closed) return Promise.resolve(failure('host-closed', false));
    if (this.poisoned) return Promise.resolve(failure('poisoned', false));
    return this.run(async () => this.host.commitVaultContext(token, publisher));
  }
  abortVaultContext(token: string): Promise<VaultContextStep> {
    if (this.closed) return Promise.resolve(failure('host-closed', false));
    if (this.poisoned) return Promise.resolve(failure('poisoned', false));
    return this.run(() => this.host.abortVaultContext(token));
  }
  finalizeAbortVaultContext(token: string, outcome: 'clean' | 'failed'): VaultContextStep {
    return this.host.finalizeAbortVaultContext(token, outcome);
  }

  async close(): Promise<{ ok: true } | { ok: false; error: 'cleanup-failed' }> {
    if (this.closed) return this.poisoned ? { ok: false, error: 'cleanup-failed' } : { ok: true };
    this.closed = true;
    const r = await this.host.close();
    if (!r.ok) this.poisoned = true;
    return r;
  }
}

// Builds the host and its gateway; a creation that fails closes the host.
export function createSettingsDomainVerticalGateway(
  options: SettingsDomainHostOptions,
): { ok: true; gateway: SettingsDomainVerticalGateway } | { ok: false; error: 'invalid-state-combination' } {
  let host: SettingsDomainHost | undefined;
  try {
    host = new SettingsDomainHost(options);
    return { ok: true, gateway: new SettingsDomainVerticalGateway(host) };
  } catch {
    void host?.close().catch(() => undefined);
    return { ok: false, error: 'invalid-state-combination' };
  }
}
