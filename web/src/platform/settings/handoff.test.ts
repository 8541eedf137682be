// The embedding store's maintenance authority, handed from Vault to Vault by the
// switched-on settings entry: for each interleaving of the Vault switch's steps
// with native failures, the opener runs with the token, without it, or fails
// with one of the two texts.
import { afterEach, describe, expect, it } from 'vitest';
import { MemoryStore } from '../storage';
import { openSettingsDocument } from './document';
import {
  abortSettingsVaultContext, closeSettingsDomainMainEntry, commitSettingsVaultContext, executeMaintenanceCommand,
  finalizeAbortSettingsVaultContext, installSettingsDomainMainEntry, isSafeMaintenanceAdoptionActive, openEmbeddingVaultAfterHandoff,
  prepareSettingsVaultContext,
} from './main-entry';
import { decodeMaintenanceReceiptEnvelope, type EmbeddingMaintenanceNativePort, type MaintenanceOperationNativePort, type MaintenanceReceiptEnvelope } from './maintenance';

const EPOCH = '11111111-1111-4111-8111-111111111111';
const IDS: Record<string, string> = { '/a': '22222222-2222-4222-8222-222222222222', '/b': '33333333-3333-4333-8333-333333333333' };
const ALL_ON = {
  SETTINGS_VAULT_CONTEXT_REBIND: '1', SETTINGS_MAINTENANCE_KERNEL: '1', SETTINGS_SAFE_MAINTENANCE_ADOPTION: '1',
};

function receiptStore(): MaintenanceOperationNativePort {
  let env: MaintenanceReceiptEnvelope = decodeMaintenanceReceiptEnvelope({
    schema: 'sarvoketra.settings-maintenance-receipts', schemaVersion: 1, installationAuthorityId: '44444444-4444-4444-8444-444444444444', revision: 0, nextSequence: 1, receipts: [],
  })!;
  return {
    acquireOwner: async () => ({ ok: true, installationAuthorityId: env.installationAuthorityId, envelope: env }),
    readReceipts: async () => ({ ok: true, installationAuthorityId: env.installationAuthorityId, envelope: env }),
    commitReceipts: async (_e, _b, next) => ((env = next), { ok: true, envelope: env }),
    releaseOwner: async () => ({ ok: true }),
  };
}

type Fail = Partial<Record<'startRuntime' | 'beginRebind' | 'finishRebind', string>>;
function embeddingPort(fail: Fail, held?: Promise<void>) {
  const calls: string[] = [];
  const step = (name: keyof Fail) => async (...args: unknown[]) => {
    calls.push(`${name} ${JSON.stringify(args)}`);
    if (name === 'finishRebind' && held) await held;
    if (fail[name]) throw fail[name];
    return null;
  };
  const port = {
    startRuntime: step('startRuntime'), beginRebind: step('beginRebind'), finishRebind: step('finishRebind'),
    markUnavailable: async () => void calls.push('markUnavailable'),
  } as unknown as EmbeddingMaintenanceNativePort;
  return { port, calls };
}

async function install(fail: Fail = {}, held?: Promise<void>) {
  const native = embeddingPort(fail, held);
  const r = installSettingsDomainMainEntry({
    platform: 'windows', applyAppearancePreference: () => undefined, applyTypographyPreferences: () => undefined,
    buildEnv: ALL_ON, openDocument: () => openSettingsDocument(new MemoryStore()), runtimeEpoch: EPOCH,
    vaultIdentityPort: async (p) => {
      if (!IDS[p]) throw 'malformed-vault-identity';
      return { vaultId: IDS[p] };
    },
    receiptStorePort: receiptStore(), embeddingMaintenancePort: native.port,
  });
  expect(await r).toEqual({ ok: true });
  return native;
}

let request = 0;
async function switchTo(path: string): Promise<string> {
  const p = await prepareSettingsVaultContext(path, ++request);
  if (!p.ok || !('token' in p)) throw new Error(`not prepared: ${JSON.stringify(p)}`);
  return p.token;
}
const opened: (string | undefined)[] = [];
const open = (path: string) => openEmbeddingVaultAfterHandoff(path, async (token) => {
  opened.push(token ? `${token.expectedVaultId.slice(0, 2)}@${token.expectedContextGeneration}` : 'none');
  return 'open';
}).catch((e: Error) => `failed: ${e.message}`);

afterEach(async () => {
  await closeSettingsDomainMainEntry();
  opened.length = 0;
});

describe('the embedding authority handoff', () => {
  it.each<[string, Fail, string, string[]]>([
    ['the native finish binds the Vault', {}, 'open', ['22@1']],
    ['the native side lost the authority: once without it', { finishRebind: 'embedding-maintenance-unavailable' }, 'open', ['none']],
    ['a store failure of the native finish: once without it', { finishRebind: 'embedding-maintenance-operation-failed' }, 'open', ['none']],
    ['the native finish is stale', { finishRebind: 'vault-context-stale' }, 'failed: vault-context-stale', []],
    ['any other native finish failure', { finishRebind: 'boom' }, 'failed: embedding-handoff-unavailable', []],
    ['the native rebind cannot begin: adoption off, opened without authority', { beginRebind: 'embedding-maintenance-unavailable' }, 'open', ['none']],
    ['the native runtime never started', { startRuntime: 'boom' }, 'open', ['none']],
  ])('%s', async (_name, fail, answer, tokens) => {
    const native = await install(fail);
    const token = await switchTo('/a');
    expect(await commitSettingsVaultContext(token, () => undefined)).toEqual({ ok: true, status: 'committed' });
    expect(await open('/a')).toBe(answer);
    expect(opened).toEqual(tokens);
    const disabled = tokens[0] === 'none' || answer.includes('handoff-unavailable');
    // a runtime that never started has nothing to mark unavailable natively
    expect(native.calls.includes('markUnavailable')).toBe(disabled && !fail.startRuntime);
    if (disabled) await expect(executeMaintenanceCommand('system.maintenance.embeddingReverify', null)).rejects.toThrow('maintenance-adoption-unavailable');
  });

  it('waits for the commit: an open started before the native finish runs with the token afterwards', async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await install({}, held);
    const token = await switchTo('/a');
    const committing = commitSettingsVaultContext(token, () => void open('/a').then((r) => opened.push(`answer ${r}`)));
    await new Promise((r) => setTimeout(r, 5));
    expect(opened).toEqual([]);
    release();
    expect(await committing).toEqual({ ok: true, status: 'committed' });
    await new Promise((r) => setTimeout(r, 5));
    expect(opened).toEqual(['22@1', 'answer open']);
    expect(isSafeMaintenanceAdoptionActive()).toBe(true);
  });

  it('an aborted switch gives the committed Vault its authority back; a failed finalize leaves none', async () => {
    await install();
    await commitSettingsVaultContext(await switchTo('/a'), () => undefined);
    expect(await open('/a')).toBe('open');
    // a switch to /b aborted cleanly: /a is bound again under the new generation
    const t = await switchTo('/b');
    expect(await abortSettingsVaultContext(t)).toMatchObject({ ok: true, status: 'restored-awaiting-finalize' });
    expect(await finalizeAbortSettingsVaultContext(t, 'clean')).toEqual({ ok: true, status: 'aborted' });
    expect(await open('/a')).toBe('open');
    expect(await open('/b')).toBe('failed: embedding-handoff-unavailable');
    // a Vault whose identity cannot be read: the failed preparation hands /a its authority again
    expect(await prepareSettingsVaultContext('/broken', ++request)).toMatchObject({ ok: false, error: 'identity-failed', code: 'malformed-vault-identity' });
    expect(await open('/a')).toBe('open');
    // an abort finalized as failed: the handoff is unavailable
    const t2 = await switchTo('/b');
    await abortSettingsVaultContext(t2);
    await finalizeAbortSettingsVaultContext(t2, 'failed');
    expect(await open('/a')).toBe('failed: embedding-handoff-unavailable');
    expect(opened).toEqual(['22@1', '22@2', '22@3']);
  });

  it('closing the installation makes a waiting open fail with "embedding-handoff-unavailable"', async () => {
    await install({}, new Promise(() => undefined));
    const token = await switchTo('/a');
    let waiting: Promise<string> | undefined;
    void commitSettingsVaultContext(token, () => void (waiting = open('/a')));
    await new Promise((r) => setTimeout(r, 5));
    await closeSettingsDomainMainEntry();
    expect(await waiting).toBe('failed: embedding-handoff-unavailable');
    expect(opened).toEqual([]);
  });
});
