// A turn that stopped at a continuity decision when the program went away: its stored
// continuation read back, and what the loop needs to submit that step again with the
// user's option.
import type { ChatTurnPayload } from '../../../platform/cloud';
import { isPlainObject } from '../handlers/contract';
import type { ScopeSnapshot } from '../handlers/scope';
import { resolveModelCapabilityAllowlist } from '../loop/contract';
import type { LoopStart, ToolResultEntry } from '../loop/loop';
import type { ContextContinuityPlan } from '../records/decision';

export const CONTINUITY_RECORD_SCHEMA = 'sarvoketra.conduit.continuity-resume/v1';

export interface Continuation {
  step_n: number;
  tool_results: ToolResultEntry[];
  namespace: 'master' | 'sanctum';
  finalize_without_tools: boolean;
  capabilities: string[];
  scope_source: ScopeSnapshot | null;
  offer_capabilities: boolean;
}

export interface ContinuityRecord {
  task_id: string;
  run_id: string;
  stable_event_id: string;
  payload: ChatTurnPayload;
  submit: Continuation;
}

const isText = (v: unknown): v is string => typeof v === 'string' && v !== '';

// The record as the browser database gave it back; anything else is refused whole.
export function parseContinuityRecord(v: unknown): ContinuityRecord {
  const invalid = (what: string) => new Error(`continuity resume record is invalid: ${what}`);
  if (!isPlainObject(v) || v.schema !== CONTINUITY_RECORD_SCHEMA) throw invalid('schema');
  if (!isText(v.task_id) || !isText(v.run_id) || !isText(v.stable_event_id)) throw invalid('identity');
  if (!isPlainObject(v.payload)) throw invalid('payload');
  const s = v.submit;
  if (!isPlainObject(s) || !Number.isSafeInteger(s.step_n) || (s.step_n as number) < 1) throw invalid('step');
  if (!Array.isArray(s.tool_results) || !s.tool_results.every((e) => isPlainObject(e) && isText(e.call_id) && isText(e.capability_id) && isPlainObject(e.result))) {
    throw invalid('tool results');
  }
  if (!Array.isArray(s.capabilities) || !s.capabilities.every(isText)) throw invalid('capabilities');
  if (typeof s.finalize_without_tools !== 'boolean' || typeof s.offer_capabilities !== 'boolean') throw invalid('flags');
  return {
    task_id: v.task_id,
    run_id: v.run_id,
    stable_event_id: v.stable_event_id,
    payload: v.payload as ChatTurnPayload,
    submit: {
      step_n: s.step_n as number,
      tool_results: s.tool_results as ToolResultEntry[],
      namespace: s.namespace === 'sanctum' ? 'sanctum' : 'master',
      finalize_without_tools: s.finalize_without_tools,
      capabilities: s.capabilities as string[],
      scope_source: isPlainObject(s.scope_source) ? (s.scope_source as unknown as ScopeSnapshot) : null,
      offer_capabilities: s.offer_capabilities,
    },
  };
}

// What every submission sets for itself is taken off the stored step's request.
const PER_SUBMISSION = ['tools', 'tool_name_index', 'citation_mode', 'tool_results', 'context_continuity_selection'] as const;

export function continuityBasePayload(r: ContinuityRecord): ChatTurnPayload {
  const base: ChatTurnPayload = { ...r.payload, stable_event_id: r.stable_event_id, vault_context: { namespace: r.submit.namespace } };
  for (const k of PER_SUBMISSION) delete base[k];
  return base;
}

// The capabilities offered again: those of the stored turn that today's policy still allows.
export function continuityAllowlist(r: ContinuityRecord): string[] {
  if (!r.submit.offer_capabilities) return [];
  const allowed = new Set(resolveModelCapabilityAllowlist(null, true));
  return r.submit.capabilities.filter((id) => allowed.has(id));
}

export function continuityResumeStart(r: ContinuityRecord, plan: ContextContinuityPlan, option: string): Extract<LoopStart, { kind: 'continuity_resume' }> {
  return {
    kind: 'continuity_resume',
    step_n: r.submit.step_n,
    tool_results: r.submit.tool_results,
    finalize_without_tools: r.submit.finalize_without_tools,
    plan,
    option,
  };
}
