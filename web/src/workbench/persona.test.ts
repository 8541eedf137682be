import { describe, expect, it } from 'vitest';
import { clearPersonaWithoutVault, memoryPersona, personaPathPlace, personaPlaceRefusesMove, personaWriteRoute, useMemoryPersona } from './persona';

describe('the places of persona files', () => {
  const V = '/v';
  it.each([
    ['/v/SARVOKETRA', 'authority-folder'],
    ['/v/SARVOKETRA/', 'authority-folder'],
    ['/v/SARVOKETRA/system-prompts', 'authority-folder'],
    ['/v/SARVOKETRA/system-prompts/Editor.md', 'persona-resource'],
    ['/v/SARVOKETRA/./system-prompts//Editor.md', 'persona-resource'],
    ['/v/SARVOKETRA/system-prompts/Editor.MD', 'authority-subtree'],
    ['/v/SARVOKETRA/system-prompts/CON.md', 'authority-subtree'],
    ['/v/SARVOKETRA/system-prompts/README.txt', 'authority-subtree'],
    ['/v/SARVOKETRA/system-prompts/old/Editor.md', 'authority-subtree'],
    ['/v/SARVOKETRA/history/20260101_000000.md', 'ordinary'],
    ['/v/notes/SARVOKETRA/system-prompts/Editor.md', 'ordinary'],
    ['/v/notes/../SARVOKETRA/system-prompts/Editor.md', 'persona-resource'],
    ['/elsewhere/SARVOKETRA/system-prompts/Editor.md', 'ordinary'],
  ])('%s is %s', (path, place) => {
    expect(personaPathPlace(V, path).place).toBe(place);
  });

  it('routes writes and moves only while the memory persona is in charge', () => {
    expect(personaWriteRoute(V, '/v/SARVOKETRA/system-prompts/Editor.md', false)).toEqual({ route: 'general' });
    expect(personaWriteRoute(V, '/v/SARVOKETRA/system-prompts/Editor.md', true)).toEqual({ route: 'persona', name: 'Editor' });
    expect(personaWriteRoute(V, '/v/SARVOKETRA/system-prompts/README.txt', true)).toEqual({ route: 'refused' });
    expect(personaWriteRoute(V, '/v/notes/a.md', true)).toEqual({ route: 'general' });
    expect(personaPlaceRefusesMove(V, '/v/SARVOKETRA/system-prompts', true)).toBe(true);
    expect(personaPlaceRefusesMove(V, '/v/SARVOKETRA/system-prompts', false)).toBe(false);
    expect(personaPlaceRefusesMove(V, '/v/notes', true)).toBe(false);
  });
});

describe('the persona without a Vault', () => {
  const shown = { memoryMode: 'always', activePrompt: 'Editor', systemPrompt: 'You edit.', personaAuthorityState: 'ready' };
  const cleared = { memoryMode: 'smart', activePrompt: '', systemPrompt: '', personaAuthorityState: 'unbound' };
  it.each([
    [null, true, cleared],
    [null, false, shown],
    ['/v', true, shown],
  ])('Vault %s, persona layer active %s', (vault, active, want) => {
    useMemoryPersona.getState().applyMemoryPersona(shown);
    clearPersonaWithoutVault(vault, active);
    expect(memoryPersona()).toEqual(want);
  });
});
