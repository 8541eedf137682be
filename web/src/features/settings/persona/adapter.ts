// The storage adapter of a Vault's memory persona: the two settings lie as
// canonical envelopes under the Vault's namespace of the settings document; no
// legacy key is read or written.
import { MemorySettingsRuntime } from '../../../platform/settings/runtime';
import {
  STORE_COMPATIBILITY_ADAPTER_ID, SettingsRegistry, StoreCompatibilityAdapter, type AdapterReadResult,
  type AdapterRequest, type AdapterWriteResult, type SettingValue, type SettingsContext, type SettingsDocumentStore,
  type SettingsStorageAdapter,
} from '../../../platform/settings';
import { MEMORY_PERSONA_ADAPTER_ID, MEMORY_PERSONA_DEFINITIONS } from './rules';

export class MemoryPersonaVaultAdapter implements SettingsStorageAdapter {
  readonly id = MEMORY_PERSONA_ADAPTER_ID;
  readonly scopes = Object.freeze(['vault'] as const);
  private readonly store: StoreCompatibilityAdapter;
  constructor(document: SettingsDocumentStore) {
    this.store = new StoreCompatibilityAdapter({ document, scopes: ['vault'] });
  }

  private generic<T extends AdapterRequest>(r: T): T {
    return { ...r, definition: { ...r.definition, storageAdapter: STORE_COMPATIBILITY_ADAPTER_ID } };
  }

  read(r: AdapterRequest): Promise<AdapterReadResult> {
    return this.store.read(this.generic(r));
  }

  write(r: AdapterRequest & { readonly value: SettingValue }): Promise<AdapterWriteResult> {
    return this.store.write(this.generic(r));
  }

  remove(r: AdapterRequest): Promise<AdapterWriteResult> {
    return this.store.remove(this.generic(r));
  }
}

// A settings runtime holding the memory persona's two settings for one Vault. `known`:
// document entries just read (or written) by the caller, which the first load takes
// as they are instead of reading them again; every later read goes to the document.
export async function createMemoryPersonaRuntime(
  document: SettingsDocumentStore, context: SettingsContext, known?: ReadonlyMap<string, SettingValue | undefined>,
): Promise<MemorySettingsRuntime> {
  let primed = known !== undefined && known.size > 0;
  const view: SettingsDocumentStore = {
    get: (key) => (primed && known!.has(key) ? Promise.resolve(known!.get(key)) : document.get(key)),
    entries: () => document.entries(),
    commit: (batch) => document.commit(batch),
    reloadFromDisk: () => document.reloadFromDisk(),
  };
  const runtime = new MemorySettingsRuntime({
    registry: new SettingsRegistry(MEMORY_PERSONA_DEFINITIONS),
    adapters: [new MemoryPersonaVaultAdapter(view)],
    context,
  });
  try {
    await runtime.initialize();
  } finally {
    primed = false;
  }
  return runtime;
}
