// The switched-on settings entry on the real native core: each Vault's persona and
// memory mode are adopted while its context is prepared, shown in the same step
// as the Vault, and changed only through that Vault's controllers.
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import {
  abortSettingsVaultContext, closeSettingsDomainMainEntry, commitSettingsVaultContext, finalizeAbortSettingsVaultContext,
  installSettingsDomainMainEntry, isMemoryPersonaVerticalActive, openSettingsDocument, prepareSettingsVaultContext, selectPersona,
  writeMemoryRetrievalMode, writePersonaContent,
} from '../../../platform/settings';
import { MemoryStore } from '../../../platform/storage';
import type { MemoryPersonaBundle } from '../../../workbench';
import { invokeRaw, nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import { createMemoryPersonaDomain } from './domain';
import type { NativeCall } from './sessions';

const native = nativeHostBinary() !== null;
const call: NativeCall = (command, args) => invokeRaw(command, args);
const prompts = (vault: string) => join(vault, 'SARVOKETRA/system-prompts');
const ON = { SETTINGS_VAULT_CONTEXT_REBIND: '1', SETTINGS_MEMORY_PERSONA_VERTICAL: '1' };

describe.skipIf(!native)('the switched-on settings entry across Vault switches', () => {
  const vaults: string[] = [];
  beforeAll(() => {
    for (let i = 0; i < 3; i++) vaults.push(realpathSync(mkdtempSync(join(tmpdir(), `sv-switch-${i}-`))));
    mkdirSync(prompts(vaults[0]), { recursive: true });
    writeFileSync(join(prompts(vaults[0]), 'Editor.md'), 'You edit.');
    startNativeHost(vaults);
  });
  afterAll(async () => {
    await stopNativeHost();
    for (const v of vaults) rmSync(v, { recursive: true, force: true });
  });
  afterEach(async () => {
    await closeSettingsDomainMainEntry();
  });

  it('adopts the legacy persona in the first Vault, starts the second from the default, and keeps each Vault its own', async () => {
    const store = new MemoryStore();
    const doc = openSettingsDocument(store);
    await doc.commit([{ type: 'set', key: 'memoryMode', value: 'always' }, { type: 'set', key: 'activePrompt', value: 'Editor' }]);
    const shown: Partial<MemoryPersonaBundle>[] = [];
    const published: string[] = [];
    const current = () => Object.assign({}, ...shown) as MemoryPersonaBundle;
    expect(await installSettingsDomainMainEntry({
      platform: 'windows', applyAppearancePreference: () => undefined, applyTypographyPreferences: () => undefined,
      applyMemoryPersonaBundle: (b) => shown.push(b as MemoryPersonaBundle),
      buildEnv: ON, openDocument: () => doc, vaultIdentityPort: (vaultPath) => invokeRaw('settings_resolve_vault_identity', { vaultPath }),
      memoryPersonaDomain: createMemoryPersonaDomain((b) => shown.push(b), call),
    })).toEqual({ ok: true });
    expect(isMemoryPersonaVerticalActive()).toBe(true);
    let request = 0;
    const switchTo = async (vault: string) => {
      const p = await prepareSettingsVaultContext(vault, ++request);
      if (!p.ok || !('token' in p)) throw new Error(`not prepared: ${JSON.stringify(p)}`);
      // nothing of the next Vault shows before its commit
      const before = shown.length;
      expect(await commitSettingsVaultContext(p.token, () => void published.push(vault))).toEqual({ ok: true, status: 'committed' });
      expect(shown.length).toBe(before + 1);
    };
    const [first, second, third] = vaults;

    // before any Vault is bound, persona operations are refused
    expect(await selectPersona(first, 'Editor')).toMatchObject({ ok: false, error: 'vault-context-stale', durable: 'unchanged' });

    await switchTo(first);
    expect(current()).toMatchObject({ activePrompt: 'Editor', systemPrompt: 'You edit.', memoryMode: 'always', personaAuthorityState: 'ready' });
    expect(await writeMemoryRetrievalMode(first, 'off')).toMatchObject({ ok: true, status: 'committed' });
    expect(current().memoryMode).toBe('off');
    expect(await writePersonaContent(first, 'Editor', 'You edit carefully.')).toMatchObject({ ok: true });
    expect(readFileSync(join(prompts(first), 'Editor.md'), 'utf8')).toBe('You edit carefully.');

    await switchTo(second);
    expect(current()).toMatchObject({ activePrompt: 'The Architect', memoryMode: 'smart', personaAuthorityState: 'ready' });
    expect(readFileSync(join(prompts(second), 'The Architect.md'), 'utf8').length).toBeGreaterThan(0);
    // an operation naming the Vault that is no longer bound changes nothing
    expect(await selectPersona(first, 'Editor')).toMatchObject({ ok: false, error: 'vault-context-stale', durable: 'unchanged' });

    // a switch that fails after its prepare leaves the bound Vault and its controllers
    const p = await prepareSettingsVaultContext(third, ++request);
    if (!p.ok || !('token' in p)) throw new Error('not prepared');
    expect(await abortSettingsVaultContext(p.token)).toEqual({ ok: true, status: 'restored-awaiting-finalize' });
    expect(await finalizeAbortSettingsVaultContext(p.token, 'clean')).toEqual({ ok: true, status: 'aborted' });
    expect(current().activePrompt).toBe('The Architect');
    expect(await writeMemoryRetrievalMode(third, 'off')).toMatchObject({ ok: false, error: 'vault-context-stale' });
    expect(await writeMemoryRetrievalMode(second, 'always')).toMatchObject({ ok: true });

    await switchTo(first);
    expect(current()).toMatchObject({ activePrompt: 'Editor', systemPrompt: 'You edit carefully.', memoryMode: 'off' });
    await switchTo(second);
    expect(current()).toMatchObject({ activePrompt: 'The Architect', memoryMode: 'always' });
    expect(published).toEqual([first, second, first, second]);
  });

  it('a Vault whose identity cannot be read stops the switch and the bound Vault stays', async () => {
    const doc = openSettingsDocument(new MemoryStore());
    const shown: Partial<MemoryPersonaBundle>[] = [];
    installSettingsDomainMainEntry({
      platform: 'windows', applyAppearancePreference: () => undefined, applyTypographyPreferences: () => undefined,
      applyMemoryPersonaBundle: (b) => shown.push(b as MemoryPersonaBundle),
      buildEnv: ON, openDocument: () => doc, vaultIdentityPort: (vaultPath) => invokeRaw('settings_resolve_vault_identity', { vaultPath }),
      memoryPersonaDomain: createMemoryPersonaDomain((b) => shown.push(b), call),
    });
    const p = await prepareSettingsVaultContext(vaults[1], 1);
    if (!p.ok || !('token' in p)) throw new Error('not prepared');
    await commitSettingsVaultContext(p.token, () => undefined);
    const notAVault = join(vaults[2], 'plain.md');
    writeFileSync(notAVault, 'x');
    expect(await prepareSettingsVaultContext(notAVault, 2)).toMatchObject({ ok: false, error: 'identity-failed' });
    expect(await writeMemoryRetrievalMode(vaults[1], 'off')).toMatchObject({ ok: true });
  });
});
