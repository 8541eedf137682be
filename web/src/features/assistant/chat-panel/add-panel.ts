// The composer's add panel: the memory mode cycles always → smart → off, the
// persona cycles through the Markdown files of the Vault's persona folder in name
// order. With the memory persona in charge the change goes to it; otherwise to the
// settings file (the plain path this build ships with).
import { vaultRoot } from '../../../base/paths';
import { isMemoryPersonaVerticalActive, selectPersona, writeMemoryRetrievalMode } from '../../../platform/settings';
import { saveSetting } from '../../../platform/storage';
import { useAppStore, useMemoryPersona } from '../../../workbench';

import { vaultFs } from '../../../platform/vault/vault-files';
export const MEMORY_MODES = ['always', 'smart', 'off'] as const;
export type MemoryModeChoice = (typeof MEMORY_MODES)[number];
export const PROMPTS_FOLDER = 'SARVOKETRA/system-prompts';

export function currentMemoryMode(value: string): MemoryModeChoice {
  return (MEMORY_MODES as readonly string[]).includes(value) ? (value as MemoryModeChoice) : 'smart';
}

export function nextMemoryMode(value: string): MemoryModeChoice {
  return MEMORY_MODES[(MEMORY_MODES.indexOf(currentMemoryMode(value)) + 1) % MEMORY_MODES.length];
}

// The persona after `current` among `names` (sorted by name; an unknown current
// starts from the first). Null when there is none.
export function nextPersona(names: readonly string[], current: string): string | null {
  if (names.length === 0) return null;
  const i = names.indexOf(current);
  return names[(i + 1) % names.length];
}

const root = (vault: string) => vaultRoot(vault);

export async function listPersonas(vault: string): Promise<string[]> {
  const entries = await vaultFs.readDir(`${root(vault)}/${PROMPTS_FOLDER}`).catch(() => []);
  return entries
    .filter((e) => e.isFile && !e.isSymlink && /\.md$/i.test(e.name) && !e.name.startsWith('.'))
    .map((e) => e.name.slice(0, -3))
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export async function cycleMemoryMode(): Promise<void> {
  const vault = useAppStore.getState().vaultPath;
  const mode = nextMemoryMode(useMemoryPersona.getState().memoryMode);
  if (isMemoryPersonaVerticalActive() && vault) {
    if (!(await writeMemoryRetrievalMode(vault, mode)).ok) return;
  } else {
    await saveSetting('memoryMode', mode).catch((e) => console.warn('[Chat] memory mode not saved:', e));
  }
  useMemoryPersona.getState().applyMemoryPersona({ memoryMode: mode });
}

export async function cyclePersona(): Promise<void> {
  const vault = useAppStore.getState().vaultPath;
  if (!vault) return;
  const active = useMemoryPersona.getState().activePrompt;
  const name = nextPersona(await listPersonas(vault), active);
  if (name === null || name === active) return;
  if (isMemoryPersonaVerticalActive()) {
    if (!(await selectPersona(vault, name)).ok) return;
  }
  const content = await vaultFs.readTextFile(`${root(vault)}/${PROMPTS_FOLDER}/${name}.md`).catch(() => null);
  if (content === null || useAppStore.getState().vaultPath !== vault) return;
  if (!isMemoryPersonaVerticalActive()) await saveSetting('activePrompt', name).catch((e) => console.warn('[Chat] persona not saved:', e));
  useMemoryPersona.getState().applyMemoryPersona({ activePrompt: name, systemPrompt: content });
}
