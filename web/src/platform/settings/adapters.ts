// What a storage adapter and a command binder offer the runtime.
import type { SettingDefinition, SettingScope, SettingsContext } from './definitions';
import type { SettingValue } from './values';

export type AdapterErrorCode =
  | 'adapter-unavailable' | 'invalid-context' | 'permission-denied' | 'storage-full' | 'corrupt-data'
  | 'version-unsupported' | 'read-failed' | 'write-failed' | 'remove-failed';

export interface AdapterError {
  readonly code: AdapterErrorCode;
  readonly message: string;
  readonly retryable: boolean;
}

export type AdapterReadResult =
  | { ok: true; value: { status: 'missing' } | { status: 'value'; value: SettingValue; schemaVersion: number } }
  | { ok: false; error: AdapterError };

export type AdapterWriteResult = { ok: true; value: { settingId: string; persisted: true } } | { ok: false; error: AdapterError };

export interface AdapterRequest {
  readonly definition: SettingDefinition;
  readonly context: SettingsContext;
}

export interface SettingsStorageAdapter {
  readonly id: string;
  readonly scopes: readonly SettingScope[];
  read(request: AdapterRequest): Promise<AdapterReadResult>;
  write(request: AdapterRequest & { readonly value: SettingValue }): Promise<AdapterWriteResult>;
  remove(request: AdapterRequest): Promise<AdapterWriteResult>;
}

export interface SettingsCommandBinder {
  execute(request: AdapterRequest & { readonly input: SettingValue }): Promise<SettingValue> | SettingValue;
}
