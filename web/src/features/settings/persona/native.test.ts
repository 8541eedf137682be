// The persona and claim sessions, and adoption, on the real native commands with
// temporary Vaults and one application-data folder for the installation.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openSettingsDocument, type SettingsContext } from '../../../platform/settings';
import { MemoryStore } from '../../../platform/storage';
import { invokeRaw, nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import { promoteMemoryPersonaVault } from './adoption';
import { DEFAULT_PERSONA_CONTENT } from './rules';
import {
  LegacyClaimError, PersonaResourceError, createMemoryPersonaNativeClaimSession, createPersonaVaultResourceSession, type NativeCall,
} from './sessions';

const native = nativeHostBinary() !== null;
const call: NativeCall = (command, args) => invokeRaw(command, args);
const prompts = (vault: string) => join(vault, 'SARVOKETRA/system-prompts');

describe.skipIf(!native)('persona sessions on the native core', () => {
  const vaults: string[] = [];
  const ids: string[] = [];
  beforeAll(async () => {
    for (let i = 0; i < 3; i++) vaults.push(realpathSync(mkdtempSync(join(tmpdir(), `sv-persona-${i}-`))));
    startNativeHost(vaults);
    for (const v of vaults) ids.push(((await invokeRaw('settings_resolve_vault_identity', { vaultPath: v })) as { vaultId: string }).vaultId);
  });
  afterAll(async () => {
    await stopNativeHost();
    for (const v of vaults) rmSync(v, { recursive: true, force: true });
  });

  const code = (p: Promise<unknown>) => p.then(() => 'ok', (e) => (e instanceof PersonaResourceError || e instanceof LegacyClaimError ? e.code : `unexpected ${e}`));

  it('creates, lists, reads, writes and removes persona files, answering each failure by its code', async () => {
    const vault = vaults[0];
    const s = createPersonaVaultResourceSession(vault, ids[0], call);
    expect(await code(s.list())).toBe('ok'); // no folder yet: an empty list
    await s.createExclusive('Editor', 'You edit.');
    await s.createExclusive('The Architect', 'You plan.');
    expect(readFileSync(join(prompts(vault), 'Editor.md'), 'utf8')).toBe('You edit.');
    expect(await s.list()).toEqual(['Editor', 'The Architect']);
    expect(await s.read('Editor')).toEqual({ name: 'Editor', content: 'You edit.' });
    await s.writeExisting('Editor', 'You edit well.');
    expect(readFileSync(join(prompts(vault), 'Editor.md'), 'utf8')).toBe('You edit well.');

    expect(await code(s.createExclusive('editor', 'x'))).toBe('persona-name-collision');
    expect(await code(s.read('Gone'))).toBe('persona-missing');
    expect(await code(s.writeExisting('Gone', 'x'))).toBe('persona-missing');
    expect(await code(s.removeExisting('Gone'))).toBe('persona-missing');
    expect(await code(createPersonaVaultResourceSession(vault, '00000000-0000-4000-8000-000000000000', call).list())).toBe('vault-context-stale');

    writeFileSync(join(vault, 'outside.md'), 'not a persona');
    symlinkSync(join(vault, 'outside.md'), join(prompts(vault), 'Linked.md'));
    expect(await code(s.read('Linked'))).toBe('resource-symlink-forbidden');
    // the native list refuses the whole folder while a link or a non-file ends in ".md"
    expect(await code(s.list())).toBe('resource-symlink-forbidden');
    rmSync(join(prompts(vault), 'Linked.md'));
    mkdirSync(join(prompts(vault), 'Folder.md'));
    expect(await code(s.read('Folder'))).toBe('resource-non-regular');
    rmSync(join(prompts(vault), 'Folder.md'), { recursive: true });

    await s.removeExisting('Editor');
    expect(existsSync(join(prompts(vault), 'Editor.md'))).toBe(false);
  });

  it('checks names and contents before any call, and maps what the native side answers', async () => {
    const calls: string[] = [];
    const spy: NativeCall = (command, args) => {
      calls.push(command);
      return call(command, args);
    };
    const s = createPersonaVaultResourceSession(vaults[1], ids[1], spy);
    for (const bad of ['CON', 'a/b', ' lead', 'x.md', 'dot.', '']) expect(await code(s.read(bad))).toBe('invalid-persona-name');
    expect(await code(s.createExclusive('Fine', 7 as unknown as string))).toBe('invalid-persona-name');
    expect(calls).toEqual([]);

    const answering = (answer: unknown, failure?: unknown): NativeCall => async () => {
      if (failure !== undefined) throw failure;
      return answer;
    };
    const fake = (c: NativeCall) => createPersonaVaultResourceSession(vaults[1], ids[1], c);
    expect(await code(fake(answering(['ok', 'a/b'])).list())).toBe('resource-io-failed');
    expect(await code(fake(answering({ name: 'Other', content: 'x' })).read('Asked'))).toBe('resource-read-failed');
    expect(await code(fake(answering({ name: 'Asked', content: 'x', extra: 1 })).read('Asked'))).toBe('resource-read-failed');
    for (const c of ['permission-denied', 'resource-root-invalid', 'resource-changed', 'resource-write-failed', 'resource-remove-failed', 'resource-read-failed']) {
      expect(await code(fake(answering(null, c)).removeExisting('Asked'))).toBe(c);
    }
    expect(await code(fake(answering(null, 'something else')).removeExisting('Asked'))).toBe('resource-io-failed');
    expect(new PersonaResourceError('resource-changed').retryable).toBe(true);
    expect(new PersonaResourceError('permission-denied').retryable).toBe(false);
    const claim = (c: NativeCall) => createMemoryPersonaNativeClaimSession(vaults[1], ids[1], c);
    expect(await code(claim(answering({ observation: 'created-self', x: 1 })).claim())).toBe('legacy-claim-malformed');
    for (const c of ['legacy-claim-unreadable', 'legacy-claim-lock-failed', 'legacy-claim-malformed']) expect(await code(claim(answering(null, c)).inspect())).toBe(c);
    expect(await code(claim(answering(null, 'permission-denied')).inspect())).toBe('legacy-claim-io-failed');
    expect(new LegacyClaimError('legacy-claim-lock-failed').retryable).toBe(true);

    // a persona folder that is a file
    mkdirSync(join(vaults[1], 'SARVOKETRA'), { recursive: true });
    writeFileSync(prompts(vaults[1]), 'a file');
    expect(await code(s.list())).toBe('resource-root-invalid');
    rmSync(prompts(vaults[1]));
  });

  it('with two Vaults, the first inherits the legacy keys and the second starts from The Architect', async () => {
    const [first, second] = [vaults[0], vaults[2]];
    const [firstId, secondId] = [ids[0], ids[2]];
    writeFileSync(join(prompts(first), 'Editor.md'), 'You edit well.');
    const store = new MemoryStore();
    store.values.set('memoryMode', 'always');
    store.values.set('activePrompt', 'Editor');
    const document = openSettingsDocument(store);
    const adopt = (vault: string, vaultId: string) => {
      const context: SettingsContext = { platform: 'windows', deviceId: 'local-device', vaultId };
      return promoteMemoryPersonaVault(document, context, {
        vaultId,
        resources: createPersonaVaultResourceSession(vault, vaultId, call),
        legacyClaim: createMemoryPersonaNativeClaimSession(vault, vaultId, call),
      });
    };
    const claim = (vault: string, vaultId: string) => createMemoryPersonaNativeClaimSession(vault, vaultId, call);
    expect(await claim(first, firstId).inspect()).toBe('missing');

    expect(await adopt(first, firstId)).toEqual({ memoryMode: 'always', activePrompt: 'Editor', systemPrompt: 'You edit well.', personaAuthorityState: 'ready' });
    expect(await claim(first, firstId).inspect()).toBe('existing-self');
    expect(await claim(second, secondId).inspect()).toBe('existing-other');

    expect(await adopt(second, secondId)).toEqual({ memoryMode: 'smart', activePrompt: 'The Architect', systemPrompt: DEFAULT_PERSONA_CONTENT, personaAuthorityState: 'ready' });
    expect(readFileSync(join(prompts(second), 'The Architect.md'), 'utf8')).toBe(DEFAULT_PERSONA_CONTENT);

    // adopted once: a second run reads the same picture and writes nothing
    const saves = store.saves;
    expect((await adopt(first, firstId)).activePrompt).toBe('Editor');
    expect(store.saves).toBe(saves);
  });
});
