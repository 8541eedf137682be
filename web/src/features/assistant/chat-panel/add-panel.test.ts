import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore, useMemoryPersona } from '../../../workbench';
import { cycleMemoryMode, cyclePersona, listPersonas, nextMemoryMode, nextPersona } from './add-panel';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

describe('the add panel cycles', () => {
  it('moves the memory mode always → smart → off → always (anything else counts as smart)', () => {
    expect(['always', 'smart', 'off', 'bogus', ''].map(nextMemoryMode)).toEqual(['smart', 'off', 'always', 'off', 'off']);
  });

  it('moves to the next persona by name, wrapping, starting over from an unknown one', () => {
    expect(nextPersona(['A', 'B', 'C'], 'A')).toBe('B');
    expect(nextPersona(['A', 'B', 'C'], 'C')).toBe('A');
    expect(nextPersona(['A', 'B'], 'Gone')).toBe('A');
    expect(nextPersona([], 'A')).toBeNull();
  });

  describe('on a Vault', () => {
    let vault = '';
    beforeEach(() => {
      vault = mkdtempSync(join(tmpdir(), 'sv-persona-'));
      const prompts = join(vault, 'SARVOKETRA/system-prompts');
      mkdirSync(join(prompts, 'Folder.md'), { recursive: true });
      writeFileSync(join(prompts, 'The Architect.md'), 'You are The Architect.');
      writeFileSync(join(prompts, 'Editor.md'), 'You edit.');
      writeFileSync(join(prompts, 'notes.txt'), 'not a persona');
      writeFileSync(join(vault, 'outside.md'), 'linked');
      symlinkSync(join(vault, 'outside.md'), join(prompts, 'Linked.md'));
      useAppStore.setState({ vaultPath: vault });
      useMemoryPersona.getState().applyMemoryPersona({ activePrompt: 'The Architect', systemPrompt: 'You are The Architect.', memoryMode: 'smart' });
      vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    });
    afterEach(() => {
      vi.restoreAllMocks();
      rmSync(vault, { recursive: true, force: true });
    });

    it('lists only the Markdown files of the persona folder, in name order', async () => {
      expect(await listPersonas(vault)).toEqual(['Editor', 'The Architect']);
    });

    it('takes the next persona with its text, and the next memory mode', async () => {
      await cyclePersona();
      expect(useMemoryPersona.getState()).toMatchObject({ activePrompt: 'Editor', systemPrompt: 'You edit.' });
      await cyclePersona();
      expect(useMemoryPersona.getState()).toMatchObject({ activePrompt: 'The Architect', systemPrompt: 'You are The Architect.' });
      await cycleMemoryMode();
      expect(useMemoryPersona.getState().memoryMode).toBe('off');
    });
  });
});
