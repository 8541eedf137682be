// Decision requests that an answer waits on, the user's selection, the state the
// decision marker carries, and the context-continuity plan the cloud sends when a
// conversation no longer fits the model's window. Every reader checks an exact
// key set and throws one fixed message per failure class.
import { codePointLength, cutCodePoints, hasExactKeys, isPlainObject } from '../../../base/encoding';

export const DECISION_REQUEST_SCHEMA = 'sarvoketra.conduit.decision/v1';
export const DECISION_SELECTION_SCHEMA = 'sarvoketra.conduit.decision-selection/v1';
export const CONTEXT_CONTINUITY_PLAN_SCHEMA = 'sarvoketra.conduit.context-continuity-plan/v1';

export interface DecisionOption {
  id: string;
  title: string;
  consequence: string;
  available: boolean;
  recommended?: boolean;
  unavailable_reason?: string;
}

export interface DecisionRequest {
  schema: typeof DECISION_REQUEST_SCHEMA;
  decision_id: string;
  kind: string;
  options: DecisionOption[];
  default_option_id: string;
  requires_explicit_continue: true;
}

export interface DecisionSelection {
  schema: typeof DECISION_SELECTION_SCHEMA;
  decision_id: string;
  option_id: string;
  selected_at: string;
}

export interface DecisionState {
  request: DecisionRequest;
  selection: DecisionSelection | null;
}

export interface ContextContinuityPlan {
  schema: typeof CONTEXT_CONTINUITY_PLAN_SCHEMA;
  decision_id: string;
  initial_provider_request_sha256: string;
  context_policy_revision: string;
  resolved_model: string;
  resolved_provider: string;
  compiler_model: string;
  compiler_provider: string;
  estimated_segment_count: number;
  recent_start_ordinal: number;
  source_message_count: number;
  larger_model_option?: { option_id: string; model: string; effort: string; provider: string };
  available_option_ids: string[];
}

const DECISION_ID = /^decision_[0-9a-f]{40}$/;
const KIND = /^[a-z][a-z0-9_.-]{1,63}$/;
const OPTION_ID = /^[a-z][a-z0-9_.-]{0,63}$/;
const SHA256 = /^[0-9a-f]{64}$/;
const LARGER_MODEL_OPTION_ID = /^switch_model_[a-z0-9.-]{2,48}$/;

// Non-blank, no NUL, at most `max` code points. Patterns run only on short strings.
function isText(v: unknown, max: number): v is string {
  return typeof v === 'string' && v.trim() !== '' && !v.includes('\0') && codePointLength(v) <= max;
}

const matches = (re: RegExp, v: unknown, maxLen = 128): v is string =>
  typeof v === 'string' && v.length <= maxLen && re.test(v);

function parseOption(v: unknown): DecisionOption {
  const fail = () => {
    throw new Error('Decision option shape is invalid');
  };
  if (!isPlainObject(v) || !hasExactKeys(v, ['id', 'title', 'consequence', 'available'], ['recommended', 'unavailable_reason'])) fail();
  const o = v as Record<string, unknown>;
  if (!matches(OPTION_ID, o.id) || !isText(o.title, 80) || !isText(o.consequence, 280) || typeof o.available !== 'boolean') fail();
  if ('recommended' in o && typeof o.recommended !== 'boolean') fail();
  const hasReason = 'unavailable_reason' in o;
  if (hasReason && !isText(o.unavailable_reason, 200)) fail();
  if (o.available === hasReason) fail();
  const out: DecisionOption = { id: o.id as string, title: o.title as string, consequence: o.consequence as string, available: o.available as boolean };
  if ('recommended' in o) out.recommended = o.recommended as boolean;
  if (hasReason) out.unavailable_reason = o.unavailable_reason as string;
  return out;
}

export function parseDecisionRequest(value: unknown): DecisionRequest {
  const fail = () => {
    throw new Error('Decision request shape is invalid');
  };
  if (!isPlainObject(value)) return fail();
  const keys = ['schema', 'decision_id', 'kind', 'options', 'default_option_id', 'requires_explicit_continue'];
  if (!hasExactKeys(value, keys)) fail();
  const v = value;
  if (v.schema !== DECISION_REQUEST_SCHEMA || !matches(DECISION_ID, v.decision_id) || !matches(KIND, v.kind)) fail();
  if (!Array.isArray(v.options) || v.options.length < 2 || v.options.length > 6) fail();
  if (!matches(OPTION_ID, v.default_option_id) || v.requires_explicit_continue !== true) fail();
  const options = (v.options as unknown[]).map(parseOption);
  const ids = new Set(options.map((o) => o.id));
  const def = options.find((o) => o.id === v.default_option_id);
  if (ids.size !== options.length || !def || !def.available || options.filter((o) => o.recommended === true).length > 1) {
    throw new Error('Decision request options are inconsistent');
  }
  return {
    schema: DECISION_REQUEST_SCHEMA,
    decision_id: v.decision_id as string,
    kind: v.kind as string,
    options,
    default_option_id: v.default_option_id as string,
    requires_explicit_continue: true,
  };
}

function parseSelection(request: DecisionRequest, value: unknown): DecisionSelection {
  const invalid = () => {
    throw new Error('Decision selection is invalid');
  };
  if (!isPlainObject(value) || !hasExactKeys(value, ['schema', 'decision_id', 'option_id', 'selected_at'])) return invalid();
  if (value.schema !== DECISION_SELECTION_SCHEMA || value.decision_id !== request.decision_id) invalid();
  if (!matches(OPTION_ID, value.option_id) || !isText(value.selected_at, 64)) invalid();
  const option = request.options.find((o) => o.id === value.option_id);
  if (!option || !option.available) throw new Error('Decision selection is unavailable');
  return { schema: DECISION_SELECTION_SCHEMA, decision_id: request.decision_id, option_id: option.id, selected_at: value.selected_at as string };
}

// A state already settled keeps its selection; choosing it again changes nothing.
export function selectDecision(state: DecisionState | { request: unknown; selection?: unknown }, selection: unknown): DecisionState {
  const request = parseDecisionRequest(state.request);
  const chosen = parseSelection(request, selection);
  const previous = state.selection ?? null;
  if (previous !== null) {
    const settled = parseSelection(request, previous);
    if (settled.option_id !== chosen.option_id) throw new Error('Decision was already settled with another option');
    return { request, selection: settled };
  }
  return { request, selection: chosen };
}

export function parseDecisionState(value: unknown): DecisionState {
  if (!isPlainObject(value) || !hasExactKeys(value, ['request', 'selection'])) {
    throw new Error('Persisted decision state is invalid');
  }
  const request = parseDecisionRequest(value.request);
  if (value.selection === null) return { request, selection: null };
  return { request, selection: parseSelection(request, value.selection) };
}

export function parseContextContinuityPlan(value: unknown): ContextContinuityPlan {
  const fail = (): never => {
    throw new Error('Context continuity plan shape is invalid');
  };
  const keys = [
    'schema', 'decision_id', 'initial_provider_request_sha256', 'context_policy_revision', 'resolved_model',
    'compiler_model', 'resolved_provider', 'compiler_provider', 'estimated_segment_count', 'recent_start_ordinal',
    'source_message_count', 'available_option_ids',
  ];
  if (!isPlainObject(value) || !hasExactKeys(value, keys, ['larger_model_option'])) return fail();
  const v = value;
  const safeInt = (n: unknown, min: number): n is number => Number.isSafeInteger(n) && (n as number) >= min;
  if (v.schema !== CONTEXT_CONTINUITY_PLAN_SCHEMA || !matches(DECISION_ID, v.decision_id)) fail();
  if (!matches(SHA256, v.initial_provider_request_sha256)) fail();
  if (!isText(v.context_policy_revision, 160) || !isText(v.resolved_model, 160) || !isText(v.compiler_model, 160)) fail();
  if (!isText(v.resolved_provider, 80) || !isText(v.compiler_provider, 80)) fail();
  if (!safeInt(v.estimated_segment_count, 1) || !safeInt(v.recent_start_ordinal, 1)) fail();
  if (!safeInt(v.source_message_count, v.recent_start_ordinal as number)) fail();
  let larger: ContextContinuityPlan['larger_model_option'];
  if ('larger_model_option' in v) {
    const o = v.larger_model_option;
    if (!isPlainObject(o) || !hasExactKeys(o, ['option_id', 'model', 'effort', 'provider'])) return fail();
    if (!matches(LARGER_MODEL_OPTION_ID, o.option_id) || !isText(o.model, 160) || !isText(o.effort, 32) || !isText(o.provider, 80)) fail();
    larger = { option_id: o.option_id as string, model: o.model as string, effort: o.effort as string, provider: o.provider as string };
  }
  const ids = v.available_option_ids;
  if (!Array.isArray(ids)) return fail();
  const recent = ids[0] === 'recent_only';
  const expected = [...(recent ? ['recent_only'] : []), 'atlas', ...(larger ? [larger.option_id] : [])];
  if (ids.length !== expected.length || ids.some((id, i) => id !== expected[i])) fail();
  const plan: ContextContinuityPlan = {
    schema: CONTEXT_CONTINUITY_PLAN_SCHEMA,
    decision_id: v.decision_id as string,
    initial_provider_request_sha256: v.initial_provider_request_sha256 as string,
    context_policy_revision: v.context_policy_revision as string,
    resolved_model: v.resolved_model as string,
    resolved_provider: v.resolved_provider as string,
    compiler_model: v.compiler_model as string,
    compiler_provider: v.compiler_provider as string,
    estimated_segment_count: v.estimated_segment_count as number,
    recent_start_ordinal: v.recent_start_ordinal as number,
    source_message_count: v.source_message_count as number,
    available_option_ids: [...expected],
  };
  if (larger) plan.larger_model_option = larger;
  return plan;
}

// The texts of the continuity decision, in the user's language.
export interface ContinuityTexts {
  recentTitle: string;
  recentConsequence: string;
  recentUnavailable: string;
  largerTitle: (model: string) => string;
  largerConsequence: (provider: string) => string;
  atlasTitle: string;
  atlasConsequence: string;
}

export const ENGLISH_CONTINUITY_TEXTS: ContinuityTexts = {
  recentTitle: 'Continue with the recent part',
  recentConsequence: 'Continue now. Earlier context stays out unless the AI explicitly asks to look it up.',
  recentUnavailable: 'No complete recent conversation segment fits in this model window.',
  largerTitle: (model) => `Use ${model} for this turn`,
  largerConsequence: (provider) =>
    `This model has a larger verified context window and is available to this account. Continue with ${provider} without creating a long-term index.`,
  atlasTitle: 'Enable a long-term index',
  atlasConsequence: 'Build an index that can return to the original words, then maintain only new segments.',
};

export function contextContinuityDecisionRequest(value: unknown, texts: ContinuityTexts = ENGLISH_CONTINUITY_TEXTS): DecisionRequest {
  const plan = parseContextContinuityPlan(value);
  const recentOffered = plan.available_option_ids.includes('recent_only');
  const options: DecisionOption[] = [
    recentOffered
      ? { id: 'recent_only', title: texts.recentTitle, consequence: texts.recentConsequence, available: true }
      : { id: 'recent_only', title: texts.recentTitle, consequence: texts.recentConsequence, available: false, unavailable_reason: texts.recentUnavailable },
  ];
  const larger = plan.larger_model_option;
  if (larger) {
    // A long model name is cut to what a title may hold.
    options.push({
      id: larger.option_id,
      title: cutCodePoints(texts.largerTitle(larger.model), 80).trimEnd(),
      consequence: cutCodePoints(texts.largerConsequence(larger.provider), 280).trimEnd(),
      available: true,
    });
  }
  options.push({ id: 'atlas', title: texts.atlasTitle, consequence: texts.atlasConsequence, available: true, recommended: true });
  return parseDecisionRequest({
    schema: DECISION_REQUEST_SCHEMA,
    decision_id: plan.decision_id,
    kind: 'context_continuity',
    options,
    default_option_id: recentOffered ? 'recent_only' : 'atlas',
    requires_explicit_continue: true,
  });
}
