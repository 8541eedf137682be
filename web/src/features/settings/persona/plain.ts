// The persona controls on the plain-file path (the path this build ships with):
// persona files in the Vault's persona folder, written through the Vault's file
// rows, and the "activePrompt" key of the settings file.
import { vaultAbsolute } from '../../../base/paths';
import { saveSetting } from '../../../platform/storage';
import { VaultFileError, vaultFiles, isNotFound } from '../../../platform/vault/vault-files';
import { useMemoryPersona } from '../../../workbench';
import { DEFAULT_PROMPT_CONTENT, DEFAULT_PROMPT_NAME, PROMPTS_FOLDER, isValidPersonaName } from './rules';

export const personaFile = (vault: string, name: string) => vaultAbsolute(vault, `${PROMPTS_FOLDER}/${name}.md`);
const folder = (vault: string) => vaultAbsolute(vault, PROMPTS_FOLDER);

const byName = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

// The names of the Markdown files of the persona folder, without ".md", sorted.
export async function listPromptNames(vault: string): Promise<string[]> {
  const entries = await vaultFiles.readDir(folder(vault));
  return entries
    .filter((e) => e.isFile && !e.isSymlink && /\.md$/i.test(e.name) && !e.name.startsWith('.'))
    .map((e) => e.name.slice(0, -3))
    .sort(byName);
}

export interface PlainPersonaList {
  names: string[];
  content: string | null; // the active persona's text, when its file exists
}

// Loads the list: the folder is made when missing, and the default persona's file
// when the folder holds no persona (a new Vault's folder holds only its read-me);
// the active persona's text is read into the shown settings.
export async function loadPlainPersonas(vault: string): Promise<PlainPersonaList> {
  if (!(await vaultFiles.exists(folder(vault)))) await vaultFiles.mkdir(folder(vault), true);
  let names = await listPromptNames(vault);
  if (names.length === 0) {
    await vaultFiles.createNew(personaFile(vault, DEFAULT_PROMPT_NAME), DEFAULT_PROMPT_CONTENT).catch((e) => {
      if (!(e instanceof VaultFileError && e.code === 'VAULT_FILE_EXISTS')) throw e;
    });
    names = await listPromptNames(vault);
  }
  const active = useMemoryPersona.getState().activePrompt;
  let content: string | null = null;
  if (names.includes(active)) {
    content = (await vaultFiles.readText(personaFile(vault, active))).content;
    useMemoryPersona.getState().applyMemoryPersona({ systemPrompt: content });
  }
  return { names, content };
}

// Makes `name` the active persona: its text is read, shown and "activePrompt" saved.
export async function selectPlainPersona(vault: string, name: string): Promise<string> {
  const content = (await vaultFiles.readText(personaFile(vault, name))).content;
  useMemoryPersona.getState().applyMemoryPersona({ activePrompt: name, systemPrompt: content });
  await saveSetting('activePrompt', name);
  return content;
}

export async function savePlainPersonaContent(vault: string, name: string, content: string): Promise<void> {
  await vaultFiles.write(personaFile(vault, name), content);
  if (useMemoryPersona.getState().activePrompt === name) useMemoryPersona.getState().applyMemoryPersona({ systemPrompt: content });
}

// The name the add dialog makes of what was typed: trimmed, without the characters
// a file name cannot hold.
export const cleanPromptName = (raw: string): string => raw.trim().replace(/[\\/:*?"<>|]/g, '');

export class PersonaNameRefused extends Error {
  constructor(readonly reason: 'invalid' | 'taken') {
    super(reason === 'taken' ? 'A persona of that name exists.' : 'Invalid Persona name.');
    this.name = 'PersonaNameRefused';
  }
}

// Adds a persona and makes it active. Answers the name made, or null when the
// typed name was empty after cleaning. A name another persona has (ignoring
// case) or one the name rule refuses is refused; an existing file is never
// written over.
export async function addPlainPersona(vault: string, rawName: string, rawContent: string, existing: readonly string[]): Promise<string | null> {
  const name = cleanPromptName(rawName);
  if (name === '') return null;
  if (!isValidPersonaName(name)) throw new PersonaNameRefused('invalid');
  if (existing.some((n) => n.toLowerCase() === name.toLowerCase())) throw new PersonaNameRefused('taken');
  const content = rawContent === '' ? DEFAULT_PROMPT_CONTENT : rawContent;
  await vaultFiles.createNew(personaFile(vault, name), content, { createParents: true });
  useMemoryPersona.getState().applyMemoryPersona({ activePrompt: name, systemPrompt: content });
  await saveSetting('activePrompt', name);
  return name;
}

// Removes the active persona's file (when present); the first remaining name
// becomes active. Answers the new list.
export async function deletePlainPersona(vault: string, name: string): Promise<string[]> {
  try {
    await vaultFiles.remove(personaFile(vault, name));
  } catch (e) {
    if (!isNotFound(e)) throw e;
  }
  const names = await listPromptNames(vault);
  if (names.length > 0) await selectPlainPersona(vault, names[0]);
  return names;
}
