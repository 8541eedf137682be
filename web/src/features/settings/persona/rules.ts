// Persona names, memory retrieval modes, the default persona and the setting
// definitions of a Vault's memory persona.
import { SETTING_IDS, type SettingDefinition, type SettingValue } from '../../../platform/settings';
import { DEFAULT_PERSONA_CONTENT, DEFAULT_PERSONA_NAME, PERSONA_FOLDER, effectiveSystemPrompt, isValidPersonaName } from '../../../workbench';

export { DEFAULT_PERSONA_CONTENT, DEFAULT_PERSONA_NAME, effectiveSystemPrompt, isValidPersonaName };
export const DEFAULT_PROMPT_NAME = DEFAULT_PERSONA_NAME;
export const DEFAULT_PROMPT_CONTENT = DEFAULT_PERSONA_CONTENT;
export const PROMPTS_FOLDER = PERSONA_FOLDER;

export const INVALID_PERSONA_NAME = 'Invalid Persona name.';
export const INVALID_MEMORY_MODE = 'Invalid memory retrieval mode.';

export function validatePersonaName(v: unknown): string {
  if (!isValidPersonaName(v)) throw new Error(INVALID_PERSONA_NAME);
  return v;
}

export const MEMORY_MODES = ['always', 'smart', 'off'] as const;
export type MemoryMode = (typeof MEMORY_MODES)[number];

export function validateMemoryRetrievalMode(v: unknown): MemoryMode {
  if (typeof v !== 'string' || !(MEMORY_MODES as readonly string[]).includes(v)) throw new Error(INVALID_MEMORY_MODE);
  return v as MemoryMode;
}

export const MEMORY_PERSONA_ADAPTER_ID = 'settings.memory-persona.vault-adapter';

const common = {
  scope: 'vault',
  platforms: ['macos', 'windows', 'ios'],
  syncPolicy: 'local-only',
  introducedIn: '1.1.0',
} as const;

export const MEMORY_PERSONA_DEFINITIONS: readonly SettingDefinition[] = Object.freeze([
  {
    ...common, id: SETTING_IDS.memoryRetrievalMode, owner: 'memory', domain: 'memory-retrieval', kind: 'preference',
    defaultValue: 'smart', storageAdapter: MEMORY_PERSONA_ADAPTER_ID, applyMode: 'preview-commit', visibility: 'public',
    searchKeywords: ['memory', 'retrieval', 'recall'], resetPolicy: 'resettable',
    validate: (v: SettingValue) => validateMemoryRetrievalMode(v),
  },
  {
    ...common, id: SETTING_IDS.personaActive, owner: 'persona', domain: 'persona', kind: 'resource-pointer',
    storageAdapter: MEMORY_PERSONA_ADAPTER_ID, applyMode: 'explicit', visibility: 'public',
    searchKeywords: ['persona', 'system prompt', 'role'], resetPolicy: 'resettable',
    validate: (v: SettingValue) => validatePersonaName(v),
  },
  {
    ...common, id: SETTING_IDS.personaSystemPrompt, owner: 'persona', domain: 'persona', kind: 'derived-resource',
    applyMode: 'explicit', visibility: 'internal', searchKeywords: ['persona', 'prompt'],
    syncPolicy: 'not-applicable', resetPolicy: 'not-applicable',
  },
] as SettingDefinition[]);

// Orders persona names by their NFC text (code unit order).
export const byNfc = (a: string, b: string): number => {
  const x = a.normalize('NFC');
  const y = b.normalize('NFC');
  return x < y ? -1 : x > y ? 1 : 0;
};
