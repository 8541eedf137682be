// What the settings main entry builds when it is installed: the maintenance kernel
// (when its switch is on) and the gateway over the domain host. Loaded on its own,
// so a window that needs neither before its first screen does not parse them first.
import { createSettingsDomainVerticalGateway } from './host';
import type { MainEntryInstallation, SettingsMainEntryOptions } from './main-entry';
import {
  EMPTY_MAINTENANCE_COMMAND_CATALOG, MaintenanceOperationCoordinator, createEmbeddingMaintenanceNativePort, createEmbeddingReverifyAdapter,
  createMaintenanceAdoptionGate, createMaintenanceProductCatalog, createMaintenanceReceiptStorePort, createSearchHistoryClearHandler,
} from './maintenance';
import { openSettingsDocument } from './document';

// The kernel: its runtime epoch, an adoption gate, the product catalog (with safe
// adoption) and the native embedding maintenance runtime. Any failure leaves none.
export function createKernel(
  inst: MainEntryInstallation, o: SettingsMainEntryOptions, diagnostic: (d: string) => void, disableAdoption: () => void,
): void {
  try {
    const epoch = o.runtimeEpoch ?? crypto.randomUUID();
    const gate = createMaintenanceAdoptionGate();
    const embedding = o.embeddingMaintenancePort ?? createEmbeddingMaintenanceNativePort();
    const m = o.maintenance;
    const catalog = inst.switches.safeMaintenanceAdoption
      ? createMaintenanceProductCatalog({
        gate,
        reverify: createEmbeddingReverifyAdapter({
          port: embedding, currentVaultPath: () => m?.currentVaultPath() ?? null,
          runIndex: m?.runIndex ?? (async () => {
            throw new Error('embedding-service-unavailable');
          }),
        }),
        searchHistoryClear: createSearchHistoryClearHandler({ gate, clearInMemory: () => m?.clearSearchHistory() }),
        onDeterministicFailure: disableAdoption,
      })
      : EMPTY_MAINTENANCE_COMMAND_CATALOG;
    const kernel = new MaintenanceOperationCoordinator({
      nativePort: o.receiptStorePort ?? createMaintenanceReceiptStorePort(), catalog, runtimeEpoch: epoch, now: o.now, uuid: o.uuid,
    });
    inst.kernel = kernel;
    inst.gate = gate;
    inst.epoch = epoch;
    inst.embedding = embedding;
    if (inst.switches.safeMaintenanceAdoption) {
      inst.runtimeStart = Promise.resolve().then(() => embedding.startRuntime(epoch)).then(() => undefined, () => {
        gate.disable();
        inst.adoptionUnavailable = true;
      });
    }
    void kernel.start();
  } catch {
    inst.kernel = undefined;
    diagnostic('maintenance-kernel-unavailable');
  }
}

// The gateway over a new host, with the domains as the switches and the caller's
// apply functions make them; throws when the host cannot be made.
export function createGateway(inst: MainEntryInstallation, o: SettingsMainEntryOptions, diagnostic: (d: string) => void): void {
  const { switches } = inst;
  const open = o.openDocument ?? (() => openSettingsDocument());
  const created = createSettingsDomainVerticalGateway({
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
        createSession: (path, id) => inst.personaDomain!().createSession(path, id),
        prepare: (input) => inst.personaDomain!().prepare(input),
      },
    },
    acquireDocument: () => ({ document: open(), release: () => undefined }),
    onDiagnostic: () => diagnostic('gateway-diagnostic'),
    ...(inst.kernel ? { commandBundle: { definitions: inst.kernel.catalog.settingDefinitions(), binder: inst.kernel } } : {}),
  });
  if (!created.ok) throw new Error(created.error);
  inst.gateway = created.gateway;
}
