// What the local capability handlers share: the capability ids, the result shapes,
// the call and environment types, the arguments fingerprint and the mapping of a
// native capability error into a result.

export const CAP_COGNITIVE_RECALL = 'sarv.cognitive.recall';
export const CAP_VAULT_LIST = 'sarv.vault.list';
export const CAP_VAULT_READ = 'sarv.vault.read';
export const CAP_VAULT_WRITE = 'sarv.vault.write';
export const CAP_VAULT_APPEND = 'sarv.vault.append';
export const CAP_VAULT_PATCH = 'sarv.vault.patch';
export const CAP_VAULT_COPY = 'sarv.vault.copy';
export const CAP_VAULT_CREATE_FOLDER = 'sarv.vault.create_folder';
export const CAP_VAULT_MOVE = 'sarv.vault.move';
export const CAP_VAULT_RENAME = 'sarv.vault.rename';
export const CAP_VAULT_SAVE_AUDIO = 'sarv.vault.save_audio';
export const CAP_VAULT_READ_MEDIA = 'sarv.vault.read_media';
export const CAP_DOCUMENT_EXPORT = 'document.export';
export const CAP_PROJECT_STAMP = 'sarv.project.stamp';
export const CAP_PROJECT_UNSTAMP = 'sarv.project.unstamp';
export const CAP_PROJECT_RESOLVE = 'sarv.project.resolve';
export const CAP_CONTEXT_LOOKUP = 'conduit.context.lookup';
export const CAP_CONTEXT_REHYDRATE = 'conduit.context.rehydrate';

export interface CapabilityError {
  code: string;
  message: string;
  details?: unknown;
}

export interface CapabilityResult {
  status: 'ok' | 'partial' | 'failed';
  output: unknown;
  error: CapabilityError | null;
  semantic_note?: string;
  telemetry_ref?: string | null;
}

export const okResult = (output: unknown, semantic_note?: string): CapabilityResult =>
  semantic_note === undefined ? { status: 'ok', output, error: null } : { status: 'ok', output, error: null, semantic_note };

export const invalidResult = (message: string): CapabilityResult => ({
  status: 'failed',
  output: null,
  error: { code: 'InvalidRequest', message },
});

export const failedResult = (code: string, message: string, details?: unknown): CapabilityResult => ({
  status: 'failed',
  output: null,
  error: details === undefined ? { code, message } : { code, message, details },
});

export const partialResult = (output: unknown, code: string, message: string, details?: unknown): CapabilityResult => ({
  status: 'partial',
  output,
  error: details === undefined ? { code, message } : { code, message, details },
});

// An approval of one call of one step: the fingerprint is of the arguments that will run.
export interface Approval {
  run_id: string;
  step_n: number;
  call_id: string;
  arguments_fingerprint: string;
}

export interface CapabilityDescriptor {
  id: string;
  input_schema?: unknown;
  side_effects?: string;
  default_timeout?: number;
  execution_locus?: string | null;
  [field: string]: unknown;
}

// One call as a handler receives it: the model's arguments (already merged with the
// trusted derivations) and the run it belongs to.
export interface HandlerCall {
  call_id: string;
  capability_id: string;
  arguments: Record<string, unknown>;
  run_id: string;
  step_n: number;
  approvals?: readonly Approval[];
}

export type CapabilityHandler = (call: HandlerCall, descriptor: CapabilityDescriptor) => Promise<CapabilityResult>;

export const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

// The JSON text of the arguments with every object's keys sorted (arrays keep their order).
export function argumentsFingerprint(args: unknown): string {
  const canon = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(canon);
    if (isPlainObject(v)) {
      const out: Record<string, unknown> = {};
      for (const k of Object.keys(v).sort()) out[k] = canon(v[k]);
      return out;
    }
    return v;
  };
  return JSON.stringify(canon(args));
}

export function holdsApproval(call: HandlerCall, args: Record<string, unknown>): boolean {
  const fp = argumentsFingerprint(args);
  return (call.approvals ?? []).some(
    (a) => a.run_id === call.run_id && a.step_n === call.step_n && a.call_id === call.call_id && a.arguments_fingerprint === fp,
  );
}

const PUBLICATION_NOTE =
  'The filesystem publication boundary was reached. Treat the receipt as a possible committed side effect, refresh client projections, and do not retry this mutation automatically.';

// A native rejection that is a capability error record becomes a failed result (or a
// partial one for a publication whose outcome is unknown); anything else is thrown on.
export function resultFromNativeRejection(e: unknown): CapabilityResult {
  if (!isPlainObject(e) || typeof e.error_code !== 'string' || typeof e.message !== 'string') throw e;
  const details = e.details;
  if (
    isPlainObject(details) &&
    details.commit_state === 'indeterminate' &&
    details.retry_safe === false &&
    isPlainObject(details.receipt)
  ) {
    return { ...partialResult(details.receipt, e.error_code, e.message, details), semantic_note: PUBLICATION_NOTE };
  }
  return failedResult(e.error_code, e.message, details);
}

export const SHA256_REVISION = /^sha256:[0-9a-f]{64}$/;
export const ENTRY_REVISION = /^entry:[0-9a-f]{64}$/;
export const TREE_REVISION = /^tree:[0-9a-f]{64}$/;
