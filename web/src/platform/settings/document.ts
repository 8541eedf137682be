// The settings document: the settings-store file seen as canonical value
// envelopes next to the older plain keys. The shell keeps one document per file
// for the whole process, so every window reads and writes the same entries;
// this handle adds atomic batches (all keys or none) and the generic adapter.
import { STORE_FILE, settingsStore, type KeyValueStore } from '../storage';
import type { AdapterError, AdapterReadResult, AdapterRequest, AdapterWriteResult, SettingsStorageAdapter } from './adapters';
import { resolveSettingScope, type SettingDefinition, type SettingScope, type SettingsContext } from './definitions';
import { createImmutableSettingValue, deepFreeze, isPlainRecord, isSettingValue, type SettingValue } from './values';

export const SARVOKETRA_LEGACY_STORE_NAME = STORE_FILE;
export const SETTINGS_SCHEMA_VERSION_KEY = 'sarvoketra.settings.meta.schemaVersion';
const VALUE_KEY_PREFIX = 'sarvoketra.settings.value.v1';

export type SettingsMutation = { type: 'set'; key: string; value: unknown } | { type: 'delete'; key: string };

export type SettingsDocumentCommitCode = 'invalid-key' | 'duplicate-mutation' | 'commit-failed' | 'rollback-failed';
export class SettingsDocumentCommitError extends Error {
  constructor(readonly code: SettingsDocumentCommitCode) {
    super(`Settings document commit failed: ${code}`);
    this.name = 'SettingsDocumentCommitError';
  }
}

export interface SettingsDocumentStore {
  get(key: string): Promise<SettingValue | undefined>;
  entries(): Promise<readonly (readonly [string, SettingValue])[]>;
  commit(batch: readonly SettingsMutation[]): Promise<void>;
  reloadFromDisk(): Promise<void>;
}

const copy = (v: unknown): SettingValue | undefined => (v === undefined ? undefined : (structuredClone(v) as SettingValue));

// Checks a batch before anything runs: a genuine list of plain set/delete records.
function admitBatch(batch: unknown): { type: 'set' | 'delete'; key: string; value?: SettingValue }[] {
  if (!Array.isArray(batch) || Object.getPrototypeOf(batch) !== Array.prototype) throw new SettingsDocumentCommitError('commit-failed');
  const out: { type: 'set' | 'delete'; key: string; value?: SettingValue }[] = [];
  for (let i = 0; i < batch.length; i++) {
    const d = Object.getOwnPropertyDescriptor(batch, String(i));
    const m = d && 'value' in d ? d.value : undefined;
    if (!isPlainRecord(m)) throw new SettingsDocumentCommitError('commit-failed');
    for (const k of Object.getOwnPropertyNames(m)) {
      const pd = Object.getOwnPropertyDescriptor(m, k)!;
      if (!('value' in pd) || !pd.enumerable) throw new SettingsDocumentCommitError('commit-failed');
    }
    const keys = Object.keys(m).sort().join(',');
    if (m.type === 'set' && keys === 'key,type,value') {
      let value: SettingValue;
      try {
        value = createImmutableSettingValue(m.value);
      } catch {
        throw new SettingsDocumentCommitError('commit-failed');
      }
      out.push({ type: 'set', key: m.key as string, value });
    } else if (m.type === 'delete' && keys === 'key,type') {
      out.push({ type: 'delete', key: m.key as string });
    } else {
      throw new SettingsDocumentCommitError('commit-failed');
    }
  }
  const seen = new Set<string>();
  for (const m of out) {
    if (typeof m.key !== 'string' || m.key.trim() === '' || m.key.includes('\0')) throw new SettingsDocumentCommitError('invalid-key');
    if (seen.has(m.key)) throw new SettingsDocumentCommitError('duplicate-mutation');
    seen.add(m.key);
  }
  return out;
}

class StoreDocument implements SettingsDocumentStore {
  private chain: Promise<unknown> = Promise.resolve();
  constructor(private readonly store: KeyValueStore) {}

  private queue<T>(op: () => Promise<T>): Promise<T> {
    const run = this.chain.then(op, op);
    this.chain = run.catch(() => undefined);
    return run;
  }

  async get(key: string): Promise<SettingValue | undefined> {
    return copy(await this.store.get(key));
  }

  async entries(): Promise<readonly (readonly [string, SettingValue])[]> {
    const all = await this.store.entries();
    return Object.freeze(all.map(([k, v]) => Object.freeze([k, deepFreeze(copy(v) as SettingValue)] as const)));
  }

  commit(batch: readonly SettingsMutation[]): Promise<void> {
    let admitted: ReturnType<typeof admitBatch>;
    try {
      admitted = admitBatch(batch);
    } catch (e) {
      return Promise.reject(e);
    }
    if (admitted.length === 0) return this.queue(async () => undefined);
    return this.queue(async () => {
      const before = new Map<string, unknown>();
      try {
        for (const m of admitted) before.set(m.key, copy(await this.store.get(m.key)));
      } catch {
        throw new SettingsDocumentCommitError('commit-failed');
      }
      try {
        for (const m of admitted) {
          if (m.type === 'set') await this.store.set(m.key, m.value);
          else await this.store.delete(m.key);
        }
        await this.store.save();
      } catch {
        try {
          for (const [key, value] of before) {
            if (value === undefined) await this.store.delete(key);
            else await this.store.set(key, value);
          }
          await this.store.save();
        } catch {
          throw new SettingsDocumentCommitError('rollback-failed');
        }
        throw new SettingsDocumentCommitError('commit-failed');
      }
    });
  }

  reloadFromDisk(): Promise<void> {
    return this.queue(() => this.store.reload());
  }
}

// One handle per store: every caller in the page shares its queue.
const documents = new WeakMap<KeyValueStore, SettingsDocumentStore>();
export function openSettingsDocument(store: KeyValueStore = settingsStore()): SettingsDocumentStore {
  let doc = documents.get(store);
  if (!doc) documents.set(store, (doc = new StoreDocument(store)));
  return doc;
}

// ---- envelopes and canonical keys ----------------------------------------------

export interface SettingsValueEnvelope { readonly schemaVersion: number; readonly value: SettingValue }
export interface SettingsDeletionEnvelope { readonly schemaVersion: number; readonly deleted: true }

const wholeAtLeastOne = (v: unknown) => Number.isInteger(v) && (v as number) >= 1;

export function createSettingsValueEnvelope(value: unknown, version = 1): SettingsValueEnvelope {
  if (!wholeAtLeastOne(version)) throw new Error('Invalid settings value envelope version.');
  return deepFreeze({ schemaVersion: version, value: createImmutableSettingValue(value) });
}

export function createSettingsDeletionEnvelope(version = 1): SettingsDeletionEnvelope {
  if (!wholeAtLeastOne(version)) throw new Error('Invalid settings deletion envelope version.');
  return Object.freeze({ schemaVersion: version, deleted: true as const });
}

export function decodeSettingsValueEnvelope(v: unknown, version = 1): SettingsValueEnvelope | undefined {
  if (!isPlainRecord(v) || Object.keys(v).sort().join(',') !== 'schemaVersion,value') return undefined;
  if (v.schemaVersion !== version || !isSettingValue(v.value)) return undefined;
  return createSettingsValueEnvelope(v.value, version);
}

export function decodeSettingsDeletionEnvelope(v: unknown, version = 1): SettingsDeletionEnvelope | undefined {
  if (!isPlainRecord(v) || Object.keys(v).sort().join(',') !== 'deleted,schemaVersion') return undefined;
  return v.schemaVersion === version && v.deleted === true ? createSettingsDeletionEnvelope(version) : undefined;
}

export function settingsDocumentValueKey(d: SettingDefinition, c: SettingsContext): string | undefined {
  if (d.scope === 'session') return undefined;
  const scope = resolveSettingScope(d, c);
  if (!scope.ok) return undefined;
  return [VALUE_KEY_PREFIX, encodeURIComponent(scope.namespace), d.id].join(':');
}

// ---- the generic storage adapter -------------------------------------------------

export const STORE_COMPATIBILITY_ADAPTER_ID = 'settings.store.compatibility';

const failure = (code: AdapterError['code'], message: string, retryable: boolean) => ({ ok: false as const, error: { code, message, retryable } });

export interface StoreCompatibilityAdapterOptions {
  document: SettingsDocumentStore;
  scopes?: readonly SettingScope[];
  legacyKeys?: Readonly<Record<string, string>>;
  envelopeVersion?: number;
}

export class StoreCompatibilityAdapter implements SettingsStorageAdapter {
  readonly id = STORE_COMPATIBILITY_ADAPTER_ID;
  readonly scopes: readonly SettingScope[];
  private readonly document: SettingsDocumentStore;
  private readonly legacyKeys: Readonly<Record<string, string>>;
  private readonly version: number;

  constructor(o: StoreCompatibilityAdapterOptions) {
    const version = o.envelopeVersion ?? 1;
    if (!wholeAtLeastOne(version)) throw new Error('Invalid compatibility adapter envelope version.');
    this.document = o.document;
    this.scopes = Object.freeze([...(o.scopes ?? ['device', 'vault', 'account'])]);
    this.legacyKeys = { ...(o.legacyKeys ?? {}) };
    this.version = version;
  }

  private admit(r: AdapterRequest): { key: string } | ReturnType<typeof failure> {
    if (r.definition.storageAdapter !== this.id) return failure('adapter-unavailable', 'The requested settings adapter is unavailable.', false);
    if (!r.definition.platforms.includes(r.context.platform)) return failure('invalid-context', 'The setting is unavailable on this platform.', false);
    const key = r.definition.scope === 'session' || !this.scopes.includes(r.definition.scope) ? undefined : settingsDocumentValueKey(r.definition, r.context);
    if (key === undefined) return failure('invalid-context', 'The setting is unavailable in this context.', false);
    return { key };
  }

  async read(r: AdapterRequest): Promise<AdapterReadResult> {
    const admitted = this.admit(r);
    if ('ok' in admitted) return admitted;
    const corrupt = failure('corrupt-data', 'The stored setting is invalid.', false);
    try {
      const entry = await this.document.get(admitted.key);
      if (entry !== undefined) {
        if (decodeSettingsDeletionEnvelope(entry, this.version)) return { ok: true, value: { status: 'missing' } };
        const env = decodeSettingsValueEnvelope(entry, this.version);
        return env ? { ok: true, value: { status: 'value', value: env.value, schemaVersion: env.schemaVersion } } : corrupt;
      }
      const legacyKey = Object.prototype.hasOwnProperty.call(this.legacyKeys, r.definition.id) ? this.legacyKeys[r.definition.id] : undefined;
      if (legacyKey === undefined) return { ok: true, value: { status: 'missing' } };
      const schema = await this.document.get(SETTINGS_SCHEMA_VERSION_KEY);
      if (schema !== undefined && !(Number.isInteger(schema) && (schema as number) >= 0)) return corrupt;
      if (typeof schema === 'number' && schema >= 1) return { ok: true, value: { status: 'missing' } };
      const legacy = await this.document.get(legacyKey);
      if (legacy === undefined) return { ok: true, value: { status: 'missing' } };
      return isSettingValue(legacy) ? { ok: true, value: { status: 'value', value: legacy, schemaVersion: 0 } } : corrupt;
    } catch {
      return failure('read-failed', 'The setting could not be read.', true);
    }
  }

  async write(r: AdapterRequest & { readonly value: SettingValue }): Promise<AdapterWriteResult> {
    const admitted = this.admit(r);
    if ('ok' in admitted) return admitted;
    let envelope: SettingsValueEnvelope;
    try {
      envelope = createSettingsValueEnvelope(r.value, this.version);
    } catch {
      return failure('write-failed', 'The setting value could not be stored.', false);
    }
    try {
      await this.document.commit([{ type: 'set', key: admitted.key, value: envelope }]);
      return { ok: true, value: { settingId: r.definition.id, persisted: true } };
    } catch {
      return failure('write-failed', 'The setting could not be stored.', true);
    }
  }

  async remove(r: AdapterRequest): Promise<AdapterWriteResult> {
    const admitted = this.admit(r);
    if ('ok' in admitted) return admitted;
    try {
      await this.document.commit([{ type: 'set', key: admitted.key, value: createSettingsDeletionEnvelope(this.version) }]);
      return { ok: true, value: { settingId: r.definition.id, persisted: true } };
    } catch {
      return failure('remove-failed', 'The setting could not be removed.', true);
    }
  }
}

// ---- transport identifiers -------------------------------------------------------

const TRANSPORT_SHAPE = /^[A-Za-z0-9](?:[A-Za-z0-9._:-]{0,126}[A-Za-z0-9])?$/;
const SECRET_WORDS = /api[_-]?key|credential|secret|license|bearer|password|access[_-]?token|refresh[_-]?token/i;
const PROVIDER_KEY = /^(?:sk|rk|pk)-[A-Za-z0-9_-]{8,}$/i;
const WEB_TOKEN = /^[A-Za-z0-9_-]{12,}\.[A-Za-z0-9_-]{12,}\.[A-Za-z0-9_-]{8,}$/;

// An id that may cross a window session: short, plain, and not shaped like a secret.
export function isSettingsTransportIdentifier(v: unknown): v is string {
  return typeof v === 'string' && TRANSPORT_SHAPE.test(v) && !SECRET_WORDS.test(v) && !PROVIDER_KEY.test(v) && !WEB_TOKEN.test(v);
}
