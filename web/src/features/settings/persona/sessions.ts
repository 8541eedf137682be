// The native sessions through which persona files and the legacy claim are
// reached for one Vault and its expected Vault id. Names and contents are checked
// before any call; every native failure becomes one of the session's codes.
import { invoke as nativeInvoke } from '../../../platform/ipc';
import { isValidPersonaName } from './rules';

export const PERSONA_RESOURCE_CODES = [
  'vault-context-stale', 'invalid-persona-name', 'persona-missing', 'persona-name-collision', 'permission-denied',
  'resource-root-invalid', 'resource-symlink-forbidden', 'resource-non-regular', 'resource-changed', 'resource-read-failed',
  'resource-write-failed', 'resource-remove-failed', 'resource-io-failed',
] as const;
export type PersonaResourceCode = (typeof PERSONA_RESOURCE_CODES)[number];
const RETRYABLE_RESOURCE: ReadonlySet<string> = new Set([
  'resource-changed', 'resource-read-failed', 'resource-write-failed', 'resource-remove-failed', 'resource-io-failed',
]);

export class PersonaResourceError extends Error {
  readonly retryable: boolean;
  constructor(readonly code: PersonaResourceCode) {
    super(code);
    this.name = 'PersonaResourceError';
    this.retryable = RETRYABLE_RESOURCE.has(code);
  }
}

export const LEGACY_CLAIM_CODES = ['legacy-claim-malformed', 'legacy-claim-unreadable', 'legacy-claim-lock-failed', 'legacy-claim-io-failed'] as const;
export type LegacyClaimCode = (typeof LEGACY_CLAIM_CODES)[number];

export class LegacyClaimError extends Error {
  readonly retryable: boolean;
  constructor(readonly code: LegacyClaimCode) {
    super(code);
    this.name = 'LegacyClaimError';
    this.retryable = code === 'legacy-claim-lock-failed' || code === 'legacy-claim-io-failed';
  }
}

// The text of a native failure (the bridge answers the code as text).
function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') return (e as { message: string }).message;
  return '';
}

function resourceCode(e: unknown): PersonaResourceCode {
  const text = failureText(e).trim();
  return (PERSONA_RESOURCE_CODES as readonly string[]).includes(text) ? (text as PersonaResourceCode) : 'resource-io-failed';
}

function claimCode(e: unknown): LegacyClaimCode {
  const text = failureText(e).trim();
  return (LEGACY_CLAIM_CODES as readonly string[]).includes(text) ? (text as LegacyClaimCode) : 'legacy-claim-io-failed';
}

const exactKeys = (v: unknown, keys: readonly string[]): v is Record<string, unknown> => {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return false;
  const k = Object.keys(v).sort();
  return k.length === keys.length && [...keys].sort().every((x, i) => x === k[i]);
};

export type NativeCall = (command: string, args: Record<string, unknown>) => Promise<unknown>;
const defaultCall: NativeCall = (command, args) => (nativeInvoke as unknown as NativeCall)(command, args);

export interface PersonaVaultResourceSession {
  readonly vaultId: string;
  list(): Promise<string[]>;
  read(name: string): Promise<{ name: string; content: string }>;
  createExclusive(name: string, content: string): Promise<void>;
  writeExisting(name: string, content: string): Promise<void>;
  removeExisting(name: string): Promise<void>;
}

export function createPersonaVaultResourceSession(vaultPath: string, expectedVaultId: string, call: NativeCall = defaultCall): PersonaVaultResourceSession {
  const base = { vaultPath, expectedVaultId };
  const run = async (command: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    try {
      return await call(command, { ...base, ...args });
    } catch (e) {
      throw new PersonaResourceError(resourceCode(e));
    }
  };
  const named = (name: unknown) => {
    if (!isValidPersonaName(name)) throw new PersonaResourceError('invalid-persona-name');
  };
  const withContent = (name: unknown, content: unknown) => {
    named(name);
    if (typeof content !== 'string') throw new PersonaResourceError('invalid-persona-name');
  };
  return {
    vaultId: expectedVaultId,
    async list() {
      const r = await run('settings_persona_list');
      if (!Array.isArray(r) || !r.every(isValidPersonaName)) throw new PersonaResourceError('resource-io-failed');
      return [...r];
    },
    async read(name) {
      named(name);
      const r = await run('settings_persona_read', { name });
      if (!exactKeys(r, ['name', 'content']) || r.name !== name || typeof r.content !== 'string') throw new PersonaResourceError('resource-read-failed');
      return { name, content: r.content };
    },
    async createExclusive(name, content) {
      withContent(name, content);
      await run('settings_persona_create_exclusive', { name, content });
    },
    async writeExisting(name, content) {
      withContent(name, content);
      await run('settings_persona_write_existing', { name, content });
    },
    async removeExisting(name) {
      named(name);
      await run('settings_persona_remove_existing', { name });
    },
  };
}

export type ClaimObservation = 'missing' | 'existing-self' | 'existing-other';
export type ClaimAnswer = 'created-self' | 'existing-self' | 'existing-other';

export interface MemoryPersonaNativeClaimSession {
  readonly vaultId: string;
  inspect(): Promise<ClaimObservation>;
  claim(): Promise<ClaimAnswer>;
}

export function createMemoryPersonaNativeClaimSession(vaultPath: string, expectedVaultId: string, call: NativeCall = defaultCall): MemoryPersonaNativeClaimSession {
  const observe = async <T extends string>(command: string, allowed: readonly T[]): Promise<T> => {
    let r: unknown;
    try {
      r = await call(command, { vaultPath, expectedVaultId });
    } catch (e) {
      throw new LegacyClaimError(claimCode(e));
    }
    if (!exactKeys(r, ['observation']) || !(allowed as readonly unknown[]).includes(r.observation)) throw new LegacyClaimError('legacy-claim-malformed');
    return r.observation as T;
  };
  return {
    vaultId: expectedVaultId,
    inspect: () => observe<ClaimObservation>('settings_inspect_memory_persona_legacy_claim', ['missing', 'existing-self', 'existing-other']),
    claim: () => observe<ClaimAnswer>('settings_claim_memory_persona_legacy', ['created-self', 'existing-self', 'existing-other']),
  };
}
