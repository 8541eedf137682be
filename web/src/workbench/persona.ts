// The memory persona of the open Vault as this window shows it: how eagerly chat
// draws on memory, the active persona and its text, and who is in charge of them
// (`legacy`: the plain settings file; the other states come from the persona
// controllers). The settings centre, the composer and start-up write it; chat
// reads the effective system prompt from it.
import { create } from 'zustand';
import { subscribeWithSelector } from 'zustand/middleware';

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

// The persona text a chat request may carry: none while a change is in progress,
// after a failure, or before any persona was read.
export function effectiveSystemPrompt(s: Pick<MemoryPersonaBundle, 'systemPrompt'> & { personaAuthorityState?: string }): string {
  const state = s.personaAuthorityState ?? 'legacy';
  return state === 'legacy' || state === 'ready' ? s.systemPrompt : '';
}
