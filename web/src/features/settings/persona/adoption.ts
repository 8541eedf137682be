// The one-time adoption of a Vault's memory persona into canonical settings. A
// Vault adopted before must still show a consistent picture; a Vault adopted now
// takes the canonical values, else (when it holds the installation's legacy claim)
// the old "memoryMode" and "activePrompt" keys, else the defaults, and everything
// is written in one commit.
import {
  SETTING_IDS, createSettingsValueEnvelope, decodeSettingsValueEnvelope, settingsDocumentValueKey, type SettingDefinition,
  type SettingValue, type SettingsContext, type SettingsDocumentStore, type SettingsMutation,
} from '../../../platform/settings';
import type { MemoryPersonaBundle } from '../../../workbench';
import {
  DEFAULT_PERSONA_CONTENT, DEFAULT_PERSONA_NAME, MEMORY_PERSONA_DEFINITIONS, byNfc, isValidPersonaName, validateMemoryRetrievalMode,
  validatePersonaName,
} from './rules';
import { LegacyClaimError, PersonaResourceError, type MemoryPersonaNativeClaimSession, type PersonaVaultResourceSession } from './sessions';

export const MEMORY_MARKER_PREFIX = 'sarvoketra.settings.migration.memory-persona.memory.v1';
export const PERSONA_MARKER_PREFIX = 'sarvoketra.settings.migration.memory-persona.persona.v1';
export const MEMORY_PERSONA_CLAIM_KEY = 'sarvoketra.settings.migration.memory-persona.claim.v1';

export const memoryMarkerKey = (vaultId: string) => `${MEMORY_MARKER_PREFIX}:${encodeURIComponent(vaultId)}`;
export const personaMarkerKey = (vaultId: string) => `${PERSONA_MARKER_PREFIX}:${encodeURIComponent(vaultId)}`;
export const MARKER_VALUE = Object.freeze({ schemaVersion: 1, migrated: true });
export const CLAIM_VALUE = Object.freeze({ schemaVersion: 1, status: 'claim-established' });

export type PromotionCode =
  | 'vault-context-stale' | 'vault-context-unbound' | 'adoption-marker-inconsistent' | 'adoption-claim-inconsistent'
  | 'adoption-canonical-inconsistent' | 'adoption-failed' | 'permission-denied' | 'resource-unavailable';

export class MemoryPersonaPromotionError extends Error {
  constructor(readonly code: PromotionCode, readonly retryable = false) {
    super(code);
    this.name = 'MemoryPersonaPromotionError';
  }
}

export interface MemoryPersonaSession {
  vaultId: string;
  resources: PersonaVaultResourceSession;
  legacyClaim: MemoryPersonaNativeClaimSession;
}

type Marker = 'missing' | 'valid' | 'invalid';
type Canonical<T> = { state: 'missing' } | { state: 'valid'; value: T } | { state: 'invalid' };

function markerState(v: unknown): Marker {
  if (v === undefined) return 'missing';
  const ok = !!v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 2
    && (v as Record<string, unknown>).schemaVersion === 1 && (v as Record<string, unknown>).migrated === true;
  return ok ? 'valid' : 'invalid';
}

function canonicalState<T>(v: unknown, validate: (x: unknown) => T): Canonical<T> {
  if (v === undefined) return { state: 'missing' };
  const env = decodeSettingsValueEnvelope(v);
  if (!env) return { state: 'invalid' };
  try {
    return { state: 'valid', value: validate(env.value) };
  } catch {
    return { state: 'invalid' };
  }
}

export const definitionOf = (id: string): SettingDefinition => MEMORY_PERSONA_DEFINITIONS.find((d) => d.id === id)!;

export function canonicalKeys(context: SettingsContext): { mode: string; pointer: string } | undefined {
  const mode = settingsDocumentValueKey(definitionOf(SETTING_IDS.memoryRetrievalMode), context);
  const pointer = settingsDocumentValueKey(definitionOf(SETTING_IDS.personaActive), context);
  return mode && pointer ? { mode, pointer } : undefined;
}

// Reads a persona for adoption: missing counts as absent, a refused permission
// stays, anything else leaves the resource unavailable.
async function readForAdoption(resources: PersonaVaultResourceSession, name: string): Promise<string | null> {
  try {
    return (await resources.read(name)).content;
  } catch (e) {
    const code = e instanceof PersonaResourceError ? e.code : 'resource-io-failed';
    if (code === 'persona-missing') return null;
    if (code === 'permission-denied') throw new MemoryPersonaPromotionError('permission-denied');
    throw new MemoryPersonaPromotionError('resource-unavailable', true);
  }
}

const listFailure = (e: unknown) =>
  e instanceof PersonaResourceError && e.code === 'permission-denied'
    ? new MemoryPersonaPromotionError('permission-denied')
    : new MemoryPersonaPromotionError('resource-unavailable', true);

// The persona a Vault falls back to: "The Architect" when listed, else the first
// name in NFC order; with no persona at all, "The Architect" is created.
async function fallbackPersona(resources: PersonaVaultResourceSession): Promise<{ name: string; content: string }> {
  let names: string[];
  try {
    names = [...(await resources.list())].sort(byNfc);
  } catch (e) {
    throw listFailure(e);
  }
  let name = names.includes(DEFAULT_PERSONA_NAME) ? DEFAULT_PERSONA_NAME : names[0];
  if (name === undefined) {
    name = DEFAULT_PERSONA_NAME;
    try {
      await resources.createExclusive(name, DEFAULT_PERSONA_CONTENT);
    } catch (e) {
      if (!(e instanceof PersonaResourceError && e.code === 'persona-name-collision')) throw listFailure(e);
    }
  }
  const content = await readForAdoption(resources, name);
  if (content === null) throw new MemoryPersonaPromotionError('resource-unavailable', true);
  return { name, content };
}

const claimFailure = (e: unknown) => new MemoryPersonaPromotionError('adoption-failed', e instanceof LegacyClaimError ? e.retryable : true);

// `stored`, when given, receives the document's entries under the two canonical keys
// as they stand after the adoption, so that the Vault's runtime need not read them again.
export async function promoteMemoryPersonaVault(
  document: SettingsDocumentStore, context: SettingsContext, session: MemoryPersonaSession,
  stored?: Map<string, SettingValue | undefined>,
): Promise<MemoryPersonaBundle> {
  if (!context.vaultId || context.vaultId !== session.vaultId) throw new MemoryPersonaPromotionError('vault-context-stale');
  const keys = canonicalKeys(context);
  if (!keys) throw new MemoryPersonaPromotionError('vault-context-unbound');
  const vaultId = context.vaultId;
  const [memoryMarker, personaMarker, modeEntry, pointerEntry] = await Promise.all([
    document.get(memoryMarkerKey(vaultId)), document.get(personaMarkerKey(vaultId)), document.get(keys.mode), document.get(keys.pointer),
  ]).catch(() => {
    throw new MemoryPersonaPromotionError('adoption-failed', true);
  });
  const markers = [markerState(memoryMarker), markerState(personaMarker)];
  if (markers.includes('invalid') || markers[0] !== markers[1]) throw new MemoryPersonaPromotionError('adoption-marker-inconsistent');
  const mode = canonicalState(modeEntry, validateMemoryRetrievalMode);
  const pointer = canonicalState(pointerEntry, validatePersonaName);

  if (markers[0] === 'valid') {
    // The persona's text is read while the claim is inspected; the claim's answer decides first.
    const reading = mode.state === 'valid' && pointer.state === 'valid'
      ? readForAdoption(session.resources, pointer.value).then((content) => ({ content }), (error: unknown) => ({ error }))
      : undefined;
    let observation: string;
    try {
      observation = await session.legacyClaim.inspect();
    } catch (e) {
      throw claimFailure(e);
    }
    if (observation === 'missing') throw new MemoryPersonaPromotionError('adoption-claim-inconsistent');
    if (mode.state !== 'valid' || pointer.state !== 'valid' || !reading) throw new MemoryPersonaPromotionError('adoption-canonical-inconsistent');
    const read = await reading;
    if ('error' in read) throw read.error;
    if (read.content === null) throw new MemoryPersonaPromotionError('adoption-canonical-inconsistent');
    stored?.set(keys.mode, modeEntry);
    stored?.set(keys.pointer, pointerEntry);
    return { memoryMode: mode.value, activePrompt: pointer.value, systemPrompt: read.content, personaAuthorityState: 'ready' };
  }

  if (mode.state === 'invalid' || pointer.state === 'invalid') throw new MemoryPersonaPromotionError('adoption-canonical-inconsistent');
  let claimed: string;
  try {
    claimed = await session.legacyClaim.claim();
  } catch (e) {
    throw claimFailure(e);
  }
  const inherit = claimed !== 'existing-other';
  const legacy = async (key: string): Promise<unknown> => (inherit ? document.get(key).catch(() => undefined) : undefined);

  let memoryMode: string = 'smart';
  if (mode.state === 'valid') memoryMode = mode.value;
  else {
    const old = await legacy('memoryMode');
    if (typeof old === 'string' && ['always', 'smart', 'off'].includes(old)) memoryMode = old;
  }

  let persona: { name: string; content: string } | null = null;
  if (pointer.state === 'valid') {
    const content = await readForAdoption(session.resources, pointer.value);
    if (content !== null) persona = { name: pointer.value, content };
  }
  if (!persona && inherit) {
    const old = await legacy('activePrompt');
    if (isValidPersonaName(old)) {
      const content = await readForAdoption(session.resources, old).catch(() => null);
      if (content !== null) persona = { name: old, content };
    }
  }
  if (!persona) persona = await fallbackPersona(session.resources);

  const batch: SettingsMutation[] = [];
  const modeAfter = mode.state !== 'valid' ? createSettingsValueEnvelope(memoryMode) : modeEntry;
  const pointerAfter = pointer.state !== 'valid' || pointer.value !== persona.name ? createSettingsValueEnvelope(persona.name) : pointerEntry;
  if (modeAfter !== modeEntry) batch.push({ type: 'set', key: keys.mode, value: modeAfter });
  if (pointerAfter !== pointerEntry) batch.push({ type: 'set', key: keys.pointer, value: pointerAfter });
  batch.push({ type: 'set', key: memoryMarkerKey(vaultId), value: { ...MARKER_VALUE } });
  batch.push({ type: 'set', key: personaMarkerKey(vaultId), value: { ...MARKER_VALUE } });
  batch.push({ type: 'set', key: MEMORY_PERSONA_CLAIM_KEY, value: { ...CLAIM_VALUE } });
  try {
    await document.commit(batch);
  } catch {
    throw new MemoryPersonaPromotionError('adoption-failed', true);
  }
  stored?.set(keys.mode, modeAfter as SettingValue | undefined);
  stored?.set(keys.pointer, pointerAfter as SettingValue | undefined);
  return { memoryMode, activePrompt: persona.name, systemPrompt: persona.content, personaAuthorityState: 'ready' };
}
