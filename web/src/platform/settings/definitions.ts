// Setting definitions, their contract, the registry and scope resolution.
import { createImmutableSettingValue, inspectSettingValueContract, type SettingValue } from './values';

export const SETTING_IDS = Object.freeze({
  systemUiLocale: 'system.ui.locale',
  systemAiOutputLanguage: 'system.ai.outputLanguage',
  appearanceThemeMode: 'appearance.theme.mode',
  editorFontSize: 'editor.typography.fontSize',
  editorLineHeight: 'editor.typography.lineHeight',
  editorSpellCheck: 'editor.spellCheck.enabled',
  editorIosTitleSync: 'editor.ios.titleSync',
  memoryRetrievalMode: 'memory.retrieval.mode',
  personaActive: 'persona.active',
  personaSystemPrompt: 'persona.systemPrompt',
  prismOutputLanguage: 'prism.outputLanguage',
  audioTranscriptionModel: 'models.audioTranscription.selection',
} as const);

const SETTING_ID = /^[a-z][a-zA-Z0-9]*(?:\.[a-z][a-zA-Z0-9]*)+$/;
export function isSettingId(v: unknown): v is string {
  return typeof v === 'string' && SETTING_ID.test(v);
}

export type SettingKind =
  | 'preference'
  | 'resource-pointer'
  | 'platform-override'
  | 'credential'
  | 'read-model'
  | 'derived-resource'
  | 'command'
  | 'session-override';
export type SettingScope = 'device' | 'vault' | 'account' | 'session';
export type SettingsPlatform = 'macos' | 'windows' | 'ios';
export const SETTINGS_PLATFORMS: readonly SettingsPlatform[] = ['macos', 'windows', 'ios'];

export interface SettingDefinition {
  readonly id: string;
  readonly owner: string;
  readonly domain: string;
  readonly kind: SettingKind;
  readonly scope: SettingScope;
  readonly platforms: readonly SettingsPlatform[];
  readonly defaultValue?: SettingValue;
  readonly storageAdapter?: string;
  readonly sensitivity?: 'normal' | 'secret';
  readonly applyMode: 'instant' | 'preview-commit' | 'explicit';
  readonly visibility: 'public' | 'internal';
  readonly syncPolicy: 'local-only' | 'account-sync' | 'not-applicable';
  readonly searchKeywords: readonly string[];
  readonly resetPolicy: 'resettable' | 'not-applicable';
  readonly introducedIn: string;
  readonly validate?: (candidate: SettingValue) => SettingValue;
}

const STORAGE_BACKED: ReadonlySet<SettingKind> = new Set(['preference', 'resource-pointer', 'platform-override']);
const NO_ADAPTER: ReadonlySet<SettingKind> = new Set(['credential', 'read-model', 'derived-resource', 'command', 'session-override']);
const NEEDS_DEFAULT: ReadonlySet<SettingKind> = new Set(['preference', 'platform-override', 'session-override']);

const blank = (v: unknown) => typeof v !== 'string' || v.trim() === '';

export function isStorageBacked(d: SettingDefinition): boolean {
  return STORAGE_BACKED.has(d.kind) && d.sensitivity !== 'secret' && !blank(d.storageAdapter);
}

export function isSecretDefinition(d: SettingDefinition): boolean {
  return d.kind === 'credential' || d.sensitivity === 'secret';
}

export interface DefinitionIssue {
  readonly code: string;
  readonly field: string;
}

export function inspectSettingDefinitionContract(d: SettingDefinition): DefinitionIssue[] {
  const issues: DefinitionIssue[] = [];
  const add = (code: string, field: string) => issues.push({ code, field });
  if (!isSettingId(d.id)) add('invalid-id', 'id');
  if (blank(d.owner)) add('missing-owner', 'owner');
  if (blank(d.domain)) add('missing-domain', 'domain');
  if (blank(d.introducedIn)) add('missing-introduced-version', 'introducedIn');
  const platforms = Array.isArray(d.platforms) ? d.platforms : [];
  if (platforms.length === 0) add('missing-platform', 'platforms');
  else if (new Set(platforms).size !== platforms.length) add('duplicate-platform', 'platforms');
  const keywords = (Array.isArray(d.searchKeywords) ? d.searchKeywords : []).map((k) => String(k).trim());
  if (keywords.some((k) => k === '')) add('invalid-search-keyword', 'searchKeywords');
  if (new Set(keywords).size !== keywords.length) add('duplicate-search-keyword', 'searchKeywords');
  const hasDefault = Object.prototype.hasOwnProperty.call(d, 'defaultValue') && d.defaultValue !== undefined;
  if (NEEDS_DEFAULT.has(d.kind) && !hasDefault) add('missing-default', 'defaultValue');
  if (hasDefault && inspectSettingValueContract(d.defaultValue) !== undefined) add('invalid-default-value', 'defaultValue');
  const secret = d.sensitivity === 'secret';
  if (secret && hasDefault) add('secret-default-forbidden', 'defaultValue');
  if (secret && d.kind !== 'credential') add('secret-kind-mismatch', 'kind');
  if (d.kind === 'credential' && !secret) add('credential-must-be-secret', 'sensitivity');
  const adapter = !blank(d.storageAdapter);
  if (STORAGE_BACKED.has(d.kind) && !adapter) add('storage-adapter-required', 'storageAdapter');
  if (NO_ADAPTER.has(d.kind) && adapter) add('storage-adapter-forbidden', 'storageAdapter');
  if (secret && adapter) add('secret-storage-adapter-forbidden', 'storageAdapter');
  if (d.kind === 'session-override' && d.scope !== 'session') add('session-override-scope', 'scope');
  if (d.kind === 'session-override' && adapter) add('session-override-persistence', 'storageAdapter');
  if (d.syncPolicy === 'account-sync' && d.scope !== 'account') add('account-sync-scope', 'syncPolicy');
  return issues;
}

export class SettingsRegistryViolation extends Error {
  readonly issues: readonly { code: string; id: string; issues?: DefinitionIssue[] }[];
  constructor(issues: { code: string; id: string; issues?: DefinitionIssue[] }[]) {
    super(`Invalid settings registry: ${issues.map((i) => `${i.code}:${i.id}`).join(', ')}`);
    this.name = 'SettingsRegistryViolation';
    this.issues = issues;
  }
}

export type DefinitionResolver = (id: string) => SettingDefinition | undefined;

export class SettingsRegistry {
  private readonly byId = new Map<string, SettingDefinition>();
  readonly resolveDefinition: DefinitionResolver = (id) => this.get(id);

  constructor(definitions: readonly SettingDefinition[] = []) {
    this.registerMany(definitions);
  }

  registerMany(definitions: readonly SettingDefinition[]): void {
    const issues: { code: string; id: string; issues?: DefinitionIssue[] }[] = [];
    const batch = new Set<string>();
    for (const d of definitions) {
      const found = inspectSettingDefinitionContract(d);
      if (found.length > 0) issues.push({ code: 'invalid-definition', id: String(d.id), issues: found });
      if (this.byId.has(d.id) || batch.has(d.id)) issues.push({ code: 'duplicate-setting', id: d.id });
      batch.add(d.id);
      if (isStorageBacked(d) && d.scope === 'session') issues.push({ code: 'persistent-session-scope-forbidden', id: d.id });
    }
    if (issues.length > 0) throw new SettingsRegistryViolation(issues);
    for (const d of definitions) {
      const stored: SettingDefinition = { ...d, platforms: Object.freeze([...d.platforms]), searchKeywords: Object.freeze([...d.searchKeywords]) };
      if (d.defaultValue !== undefined) (stored as { defaultValue?: SettingValue }).defaultValue = createImmutableSettingValue(d.defaultValue);
      this.byId.set(d.id, Object.freeze(stored));
    }
  }

  get(id: string): SettingDefinition | undefined {
    return this.byId.get(id);
  }
  has(id: string): boolean {
    return this.byId.has(id);
  }
  list(platform?: SettingsPlatform): SettingDefinition[] {
    const all = [...this.byId.values()];
    return platform === undefined ? all : all.filter((d) => d.platforms.includes(platform));
  }
}

export interface SettingsContext {
  readonly platform: SettingsPlatform;
  readonly deviceId: string;
  readonly accountId?: string;
  readonly vaultId?: string;
  readonly sessionId?: string;
}

export type ScopeResolution =
  | { ok: true; scope: SettingScope; namespace: string }
  | { ok: false; code: 'invalid-context' | 'scope-unavailable'; field: string };

export function resolveSettingScope(d: SettingDefinition, c: SettingsContext): ScopeResolution {
  const pick = (id: string | undefined, prefix: string, field: string, code: 'invalid-context' | 'scope-unavailable'): ScopeResolution =>
    blank(id) ? { ok: false, code, field } : { ok: true, scope: d.scope, namespace: `${prefix}:${id}` };
  switch (d.scope) {
    case 'device':
      return pick(c.deviceId, 'device', 'deviceId', 'invalid-context');
    case 'vault':
      return pick(c.vaultId, 'vault', 'vaultId', 'scope-unavailable');
    case 'account':
      return pick(c.accountId, 'account', 'accountId', 'scope-unavailable');
    default:
      return pick(c.sessionId, 'session', 'sessionId', 'scope-unavailable');
  }
}
