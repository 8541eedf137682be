// Re-verifying the vector index as a maintenance operation, on the real native
// core with temporary Vaults and one application-data folder, and the cloud
// stand-in holding the embedding requests: the receipt survives a killed
// process, a second program instance cannot own the receipts, and a Vault switch
// in the middle of a run ends it without a vector of that run in either store.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { startCloudStandin, type CloudStandin } from '../../../../tests/cloud-standin/standin.mjs';
import { NativeHost, invokeRaw, nativeHostBinary, startNativeHost, stopNativeHost } from '../../../test-support/native-host';
import { designateSanctum, initSanctumSet } from '../../platform/private-domain';
import {
  closeSettingsDomainMainEntry, commitSettingsVaultContext, executeMaintenanceCommand, getMaintenanceKernelSnapshot,
  installSettingsDomainMainEntry, openEmbeddingVaultAfterHandoff, openSettingsDocument, prepareSettingsVaultContext,
  type MaintenanceKernelSnapshot,
} from '../../platform/settings';
import {
  EMBEDDING_REVERIFY_SETTING_ID, MaintenanceCommandCatalog, MaintenanceOperationCoordinator, createMaintenanceReceiptStorePort,
} from '../../platform/settings/maintenance';
import { MemoryStore } from '../../platform/storage';
import { useCloudAccess } from '../credentials';
import { useAppStore } from '../workspace';
import { EmbeddingService, runEmbeddingIndexForMaintenance } from './embedding';
import { buildVaultManifest } from './manifest';
import { useVaultManifest } from './manifest-store';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

const binary = nativeHostBinary();
const ALL_ON = Object.fromEntries([
  'SETTINGS_APPEARANCE_THEME_VERTICAL', 'SETTINGS_EDITOR_TYPOGRAPHY_VERTICAL', 'SETTINGS_LANGUAGE_OUTPUT_VERTICAL', 'SETTINGS_VAULT_CONTEXT_REBIND',
  'SETTINGS_MAINTENANCE_KERNEL', 'SETTINGS_SAFE_MAINTENANCE_ADOPTION',
].map((k) => [k, '1']));
const NOTES = 4;

const waitFor = async (what: string, ok: () => boolean | Promise<boolean>, ms = 15_000) => {
  const end = Date.now() + ms;
  while (!(await ok())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
};

describe.skipIf(!binary)('the maintenance re-verify on the native core', () => {
  let standin: CloudStandin;
  let root = '';
  let home = '';
  let host: NativeHost;
  const vaults: Record<string, string> = {};
  // Embedding requests wait here while `held` is set.
  let held: Promise<void> | null = null;
  let release = () => undefined as void;
  const embedded: string[] = [];
  const hold = () => {
    held = new Promise<void>((r) => (release = () => ((held = null), r())));
  };

  beforeAll(async () => {
    standin = await startCloudStandin();
    standin.route('POST', '/api/embedding/embed_text', async ({ body }) => {
      const text = String((body as { text?: unknown }).text ?? '');
      embedded.push(text);
      while (held) await held;
      return { body: { vector: Array.from({ length: 8 }, (_, i) => ((text.length + i) % 7) + 1), model_id: 'standin-embed', token_count: 3 } };
    });
    root = realpathSync(mkdtempSync(join(tmpdir(), 'sv-reverify-')));
    home = realpathSync(mkdtempSync(join(tmpdir(), 'sv-reverify-home-')));
    for (const name of ['first', 'second', 'third']) {
      const v = join(root, name);
      mkdirSync(v);
      for (let i = 0; i < NOTES; i++) writeFileSync(join(v, `note-${i}.md`), `# ${name} ${i}\n\nThe ${name} Vault, note ${i}: canary-${name}-${i}.`);
      vaults[name] = v;
    }
    // a private folder: its notes never reach the cloud, re-verified or not
    mkdirSync(join(vaults.first, 'Private'));
    writeFileSync(join(vaults.first, 'Private/secret.md'), '# Secret\n\nprivate-canary-7f3a stays on this machine.');
    host = startNativeHost(Object.values(vaults), home);
    await designateSanctum(vaults.first, join(vaults.first, 'Private'));
    useCloudAccess.setState({ apiKey: standin.apiKey, serverUrl: standin.url });
  });
  afterAll(async () => {
    release();
    await closeSettingsDomainMainEntry();
    await stopNativeHost();
    await standin.close();
    rmSync(root, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  });

  let request = 0;
  const install = async () => {
    expect(await installSettingsDomainMainEntry({
      platform: 'windows', applyAppearancePreference: () => undefined, applyTypographyPreferences: () => undefined, buildEnv: ALL_ON,
      openDocument: () => openSettingsDocument(new MemoryStore()),
      maintenance: { currentVaultPath: () => useAppStore.getState().vaultPath, runIndex: runEmbeddingIndexForMaintenance, clearSearchHistory: () => undefined },
    })).toEqual({ ok: true });
  };
  // The Vault switch's settings steps, then the store opened as the index drive opens it.
  const switchTo = async (vault: string) => {
    const p = await prepareSettingsVaultContext(vault, ++request);
    if (!p.ok || !('token' in p)) throw new Error(`not prepared: ${JSON.stringify(p)}`);
    await initSanctumSet(vault);
    const manifest = await buildVaultManifest(vault);
    expect(await commitSettingsVaultContext(p.token, () => {
      useVaultManifest.getState().setEntries(manifest);
      useAppStore.getState().setVaultPath(vault);
    })).toEqual({ ok: true, status: 'committed' });
    await openEmbeddingVaultAfterHandoff(vault, (token) => EmbeddingService.openLocalVault(vault, token));
  };
  const kernelReady = () => waitFor('the kernel', () => getMaintenanceKernelSnapshot()?.lifecycle === 'ready');
  const receiptOf = (id: string) => getMaintenanceKernelSnapshot()?.receipts.find((r) => r.operationId === id);
  const reverify = async () => {
    const a = await executeMaintenanceCommand(EMBEDDING_REVERIFY_SETTING_ID, null);
    if (!a.ok) throw new Error(`refused: ${JSON.stringify(a)}`);
    return a.operationId;
  };
  const ended = (id: string) => waitFor(`receipt ${id}`, () => ['succeeded', 'failed', 'interrupted'].includes(receiptOf(id)?.status ?? ''));
  const stored = () => JSON.parse(readFileSync(join(home, 'data/io.sarvoketra.app/settings/maintenance/receipts.v1.json'), 'utf8')) as { receipts: { operationId: string; status: string; result: unknown }[] };
  const vectorOf = async (path: string) => invokeRaw('embedding_get_vector', { filePath: path });

  it('keeps the receipt across a killed process: the next runtime marks it interrupted and reconciled, and a new run completes', async () => {
    await install();
    await kernelReady();
    await switchTo(vaults.first);
    hold();
    const id = await reverify();
    await waitFor('an embedding request', () => embedded.length > 0);
    expect(stored().receipts.find((r) => r.operationId === id)?.status).toBe('running');

    // a second program instance on the same installation cannot own the receipts
    const second = new NativeHost(binary!, [], home);
    await expect(second.call('settings_maintenance_acquire_owner', { runtimeEpoch: crypto.randomUUID() })).rejects.toBe('owner-busy');
    const k = new MaintenanceOperationCoordinator({
      nativePort: createMaintenanceReceiptStorePort((c, a) => second.call(c, a)), catalog: new MaintenanceCommandCatalog([]), runtimeEpoch: crypto.randomUUID(),
    });
    expect((await k.start()).lifecycle).toBe('owner-busy');
    await second.close();

    // kill -9 in the middle of the run, then a new program start on the same data
    await host.kill();
    release();
    await closeSettingsDomainMainEntry();
    host = startNativeHost(Object.values(vaults), home);
    await install();
    await kernelReady();
    expect(receiptOf(id)).toMatchObject({ status: 'interrupted', result: { code: 'retry-required', retryable: true, reconciled: true } });
    expect(stored().receipts.find((r) => r.operationId === id)).toMatchObject({ status: 'interrupted', result: { code: 'retry-required', retryable: true, reconciled: true } });

    await switchTo(vaults.first);
    const again = await reverify();
    await ended(again);
    expect(receiptOf(again)).toMatchObject({ status: 'succeeded', result: { code: 'reverified' } });
    for (let i = 0; i < NOTES; i++) expect(await vectorOf(join(vaults.first, `note-${i}.md`))).not.toBeNull();
    expect(await vectorOf(join(vaults.first, 'Private/secret.md'))).toBeNull();
    expect(embedded.join('\n')).toContain('canary-first-0');
    expect(standin.recordedText()).not.toContain('private-canary-7f3a');
  });

  it('ends a run that a Vault switch overtakes as interrupted, with no vector of that run in either store', async () => {
    await kernelReady();
    await switchTo(vaults.second);
    embedded.length = 0;
    hold();
    const id = await reverify();
    await waitFor('an embedding request', () => embedded.length > 0);
    await switchTo(vaults.third);
    release();
    await ended(id);
    const snap = getMaintenanceKernelSnapshot() as MaintenanceKernelSnapshot;
    expect(receiptOf(id)).toMatchObject({ status: 'interrupted', result: { code: 'vault-context-stale', retryable: true, reconciled: false } });
    expect(snap.context).toMatchObject({ phase: 'bound', generation: 3 });
    await new Promise((r) => setTimeout(r, 200));
    // the third Vault's store holds none of the second's files; reopened, the second's has none either
    for (let i = 0; i < NOTES; i++) expect(await vectorOf(join(vaults.third, `note-${i}.md`))).toBeNull();
    await invokeRaw('embedding_open_vault', { vaultPath: vaults.second });
    for (let i = 0; i < NOTES; i++) expect(await vectorOf(join(vaults.second, `note-${i}.md`))).toBeNull();
    expect(existsSync(join(vaults.second, 'note-0.md'))).toBe(true);
  });
});

