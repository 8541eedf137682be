// The memory persona of the open Vault as this window shows it: how eagerly chat
// draws on memory, the active persona and its text, and who is in charge of them
// (`legacy`: the plain settings file; the other states come from the persona
// controllers). The settings centre, the composer and start-up write it; chat
// reads the effective system prompt from it.
import { create } from 'zustand';
import { subscribeWithSelector } from 'zustand/middleware';
import { vaultRelative } from '../base/paths';
import { isMemoryPersonaVerticalActive } from '../platform/settings';

export const DEFAULT_PERSONA_NAME = 'The Architect';
export const DEFAULT_PERSONA_CONTENT =
  'You are The Architect, an elite AI advisor operating within the Sarvoketra system. You speak with precision, clarity, and strategic depth.';

export type PersonaAuthorityState = 'legacy' | 'ready' | 'recovering' | 'poisoned' | 'unbound';

export interface MemoryPersonaBundle {
  memoryMode: string;
  activePrompt: string;
  systemPrompt: string;
  personaAuthorityState: string;
}

export const DEFAULT_MEMORY_PERSONA: MemoryPersonaBundle = {
  memoryMode: 'smart',
  activePrompt: DEFAULT_PERSONA_NAME,
  systemPrompt: DEFAULT_PERSONA_CONTENT,
  personaAuthorityState: 'legacy',
};

interface MemoryPersonaState extends MemoryPersonaBundle {
  applyMemoryPersona(partial: Partial<MemoryPersonaBundle>): void;
}

export const useMemoryPersona = create<MemoryPersonaState>()(
  subscribeWithSelector((set) => ({
    ...DEFAULT_MEMORY_PERSONA,
    applyMemoryPersona: (partial) => set(partial),
  })),
);

export function memoryPersona(): MemoryPersonaBundle {
  const s = useMemoryPersona.getState();
  return { memoryMode: s.memoryMode, activePrompt: s.activePrompt, systemPrompt: s.systemPrompt, personaAuthorityState: s.personaAuthorityState };
}

// With the persona layer in charge and no Vault open there is no persona to show:
// memory mode "smart", no prompt, and no authority bound.
export function clearPersonaWithoutVault(vault: string | null, verticalActive = isMemoryPersonaVerticalActive()): void {
  if (vault !== null || !verticalActive) return;
  useMemoryPersona.getState().applyMemoryPersona({ memoryMode: 'smart', activePrompt: '', systemPrompt: '', personaAuthorityState: 'unbound' });
}

// The persona text a chat request may carry: none while a change is in progress,
// after a failure, or before any persona was read.
export function effectiveSystemPrompt(s: Pick<MemoryPersonaBundle, 'systemPrompt'> & { personaAuthorityState?: string }): string {
  const state = s.personaAuthorityState ?? 'legacy';
  return state === 'legacy' || state === 'ready' ? s.systemPrompt : '';
}

// ---- persona names and the places of persona files ---------------------------------------

// eslint-disable-next-line no-control-regex
const FORBIDDEN_IN_NAME = /[\u0000-\u001f\u007f/\\:*?"<>|]/u;
const DEVICE_NAME = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\..*)?$/su;

// A persona name: NFC text without leading or trailing white space, 1 to 120 code
// points, not "." or "..", not ending in ".", no device name, no control or
// path characters, not ending in ".md".
export function isValidPersonaName(v: unknown): v is string {
  if (typeof v !== 'string') return false;
  if (v.normalize('NFC') !== v || v.trim() !== v) return false;
  const length = [...v].length;
  if (length < 1 || length > 120) return false;
  if (v === '.' || v === '..' || v.endsWith('.')) return false;
  if (DEVICE_NAME.test(v.toUpperCase())) return false;
  if (FORBIDDEN_IN_NAME.test(v)) return false;
  return !v.toLowerCase().endsWith('.md');
}

export const PERSONA_FOLDER = 'SARVOKETRA/system-prompts';

export type PersonaPathPlace =
  | { place: 'ordinary' }
  | { place: 'authority-folder' }
  | { place: 'persona-resource'; name: string }
  | { place: 'authority-subtree' };

// Where a path lies for the persona files: the SARVOKETRA folder and the persona
// folder are authority folders, a valid persona name plus ".md" directly in the
// persona folder is a persona, anything else inside the persona folder belongs to
// the authority subtree; every other path is ordinary.
export function personaPathPlace(vault: string, path: string): PersonaPathPlace {
  const rel = vaultRelative(vault, path);
  if (rel === null) return { place: 'ordinary' };
  if (rel === 'SARVOKETRA' || rel === PERSONA_FOLDER) return { place: 'authority-folder' };
  if (!rel.startsWith(`${PERSONA_FOLDER}/`)) return { place: 'ordinary' };
  const rest = rel.slice(PERSONA_FOLDER.length + 1);
  if (!rest.includes('/') && rest.toLowerCase().endsWith('.md')) {
    const name = rest.slice(0, -3);
    if (rest.endsWith('.md') && isValidPersonaName(name)) return { place: 'persona-resource', name };
  }
  return { place: 'authority-subtree' };
}

// How a write to `path` must go while the memory persona is in charge: a persona
// file through the persona operations, other persona-folder paths not at all.
export type PersonaWriteRoute = { route: 'general' } | { route: 'persona'; name: string } | { route: 'refused' };

export function personaWriteRoute(vault: string, path: string, verticalActive = isMemoryPersonaVerticalActive()): PersonaWriteRoute {
  if (!verticalActive) return { route: 'general' };
  const p = personaPathPlace(vault, path);
  if (p.place === 'ordinary') return { route: 'general' };
  if (p.place === 'persona-resource') return { route: 'persona', name: p.name };
  return { route: 'refused' };
}

// Whether a move, a folder creation or a copy touching `path` is refused (the
// persona files change only through the persona operations).
export function personaPlaceRefusesMove(vault: string, path: string, verticalActive = isMemoryPersonaVerticalActive()): boolean {
  return verticalActive && personaPathPlace(vault, path).place !== 'ordinary';
}
