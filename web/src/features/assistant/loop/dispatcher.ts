// One capability call from request to result: catalogue, allow-list, locus and
// background checks, trusted enrichment, schema and path checks, confirmation, and
// the handler or the server; plus the per-turn tool surface offered to the model.
import {
  argumentsFingerprint,
  failedResult,
  isPlainObject,
  type Approval,
  type CapabilityDescriptor,
  type CapabilityHandler,
  type CapabilityResult,
  type HandlerCall,
} from '../handlers/contract';
import {
  CONFIRMATION_POLICY,
  CONTEXT_REHYDRATE_ENV_DERIVED_TOOL_FIELDS,
  DispatchContractError,
  ENV_DERIVED_TOOL_FIELDS,
  buildToolNameIndex,
  constantArguments,
  dispatchKey,
  resolveExecutionLocus,
  resolveSideEffects,
  toToolDefinition,
  type Catalog,
  type PreflightErrorCode,
  type RunContext,
  type ToolDefinition,
} from './contract';
import { leaksHostPath, validateAgainstSchema } from './schema';

export interface ToolRequest {
  call_id: string;
  capability_id: string;
  arguments: Record<string, unknown>;
  provenance?: { origin: 'provider' | 'host'; step_n: number; parent_call_id?: string };
}

export type Confirmation =
  | { required: false; reason: 'user_initiated' | 'background_run' | 'no_side_effects' | 'read_only' | 'already_approved' }
  | {
      required: true;
      reason: 'approval_stale' | 'external_side_effect' | 'write_side_effect';
      capability_id: string;
      call_id: string;
      arguments: Record<string, unknown>;
      arguments_fingerprint: string;
    };

export type DispatchOutcome =
  | { kind: 'executed'; call_id: string; result: CapabilityResult; contract_violations?: string[] }
  | { kind: 'refused'; call_id: string; error: { code: PreflightErrorCode; message: string; capability_id: string; call_id: string } }
  | { kind: 'requires_action'; call_id: string; confirmation: Confirmation & { required: true } };

export interface DispatchLedger {
  done: Map<string, DispatchOutcome>;
  inFlight: Map<string, Promise<DispatchOutcome>>;
}

export const createDispatchLedger = (): DispatchLedger => ({ done: new Map(), inFlight: new Map() });

export interface DispatchContext {
  catalog: Catalog;
  modelAllowlist: readonly string[];
  localHandlers: ReadonlyMap<string, CapabilityHandler>;
  invokeServer: (call: ToolRequest, descriptor: CapabilityDescriptor, run: RunContext) => Promise<CapabilityResult>;
  ledger?: DispatchLedger;
  enrichArguments?: (call: HandlerCall, descriptor: CapabilityDescriptor) => Promise<Record<string, unknown>>;
  run: RunContext;
}

export function deriveConfirmation(
  descriptor: CapabilityDescriptor,
  call: ToolRequest,
  args: Record<string, unknown>,
  run: RunContext,
): Confirmation | PreflightErrorCode {
  if (run.trigger === 'user_direct') return { required: false, reason: 'user_initiated' };
  const effects = resolveSideEffects(descriptor);
  // A background run started by the user still asks before it writes or calls out.
  const userDerivedSideEffect = run.background_origin === 'user_derived' && (effects === 'write' || effects === 'external');
  if (run.trigger === 'background' && !userDerivedSideEffect) return { required: false, reason: 'background_run' };
  if (effects === null) return 'UnknownSideEffects';
  if (effects === 'none') return { required: false, reason: 'no_side_effects' };
  if (!CONFIRMATION_POLICY[effects]) return { required: false, reason: 'read_only' };
  const fingerprint = argumentsFingerprint(args);
  const mine = run.approvals.filter((a) => a.run_id === run.run_id && a.step_n === run.step_n && a.call_id === call.call_id);
  if (mine.some((a) => a.arguments_fingerprint === fingerprint)) return { required: false, reason: 'already_approved' };
  return {
    required: true,
    reason: mine.length > 0 ? 'approval_stale' : effects === 'external' ? 'external_side_effect' : 'write_side_effect',
    capability_id: call.capability_id,
    call_id: call.call_id,
    arguments: args,
    arguments_fingerprint: fingerprint,
  };
}

function deepMerge(base: Record<string, unknown>, over: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...base };
  for (const [k, v] of Object.entries(over)) {
    out[k] = isPlainObject(v) && isPlainObject(out[k]) ? deepMerge(out[k] as Record<string, unknown>, v) : v;
  }
  return out;
}

const SOVEREIGNTY_CUT = 'A host path was cut at the dispatcher boundary: AI-visible Vault paths must remain Vault-relative.';
const LEAK_VIOLATION = '$.output: AI-visible Vault path must remain Vault-relative';

async function execute(call: ToolRequest, descriptor: CapabilityDescriptor, args: Record<string, unknown>, ctx: DispatchContext): Promise<DispatchOutcome> {
  const locus = resolveExecutionLocus(descriptor);
  let result: CapabilityResult;
  try {
    if (locus === 'client') {
      const handler = ctx.localHandlers.get(call.capability_id)!;
      result = await handler(
        { call_id: call.call_id, capability_id: call.capability_id, arguments: args, run_id: ctx.run.run_id, step_n: ctx.run.step_n, approvals: ctx.run.approvals },
        descriptor,
      );
    } else {
      result = await ctx.invokeServer({ ...call, arguments: args }, descriptor, ctx.run);
    }
  } catch (e) {
    result = failedResult('AdapterError', e instanceof Error ? e.message : String(e));
  }
  const violations: string[] = [];
  if (locus === 'client' && descriptor.vault_aware === true && leaksHostPath(result.output)) {
    const effects = resolveSideEffects(descriptor);
    result = {
      status: effects === 'write' || effects === 'external' ? 'partial' : 'failed',
      output: null,
      error: { code: 'SovereignDataViolation', message: SOVEREIGNTY_CUT },
    };
    violations.push(LEAK_VIOLATION);
  } else if (result.status === 'ok' && descriptor.output_schema !== undefined) {
    const v = validateAgainstSchema(descriptor.output_schema, result.output);
    if (v.length > 0) {
      console.warn(`[dispatcher] ${call.capability_id} output breaks its schema:`, v.join(' · '));
      violations.push(...v);
    }
  }
  return violations.length > 0
    ? { kind: 'executed', call_id: call.call_id, result, contract_violations: violations }
    : { kind: 'executed', call_id: call.call_id, result };
}

async function dispatchUncached(call: ToolRequest, ctx: DispatchContext): Promise<DispatchOutcome> {
  const refuse = (code: PreflightErrorCode, message: string): DispatchOutcome => ({
    kind: 'refused',
    call_id: call.call_id,
    error: { code, message: new DispatchContractError(code, message).message, capability_id: call.capability_id, call_id: call.call_id },
  });
  const descriptor = ctx.catalog.byId.get(call.capability_id);
  if (!descriptor) return refuse('UnknownCapability', `${call.capability_id} is not in the capability catalogue`);
  const run = ctx.run;
  if (run.trigger === 'model_tool_call' && !ctx.modelAllowlist.includes(call.capability_id)) {
    return refuse('NotModelExposable', `${call.capability_id} is not offered to the model`);
  }
  const locus = resolveExecutionLocus(descriptor);
  if (locus === null) return refuse('UnknownExecutionLocus', `${call.capability_id} has no known execution locus`);
  if (run.trigger === 'background') {
    if (!run.background_allowlist.includes(call.capability_id)) {
      return refuse('NotInBackgroundAllowlist', `${call.capability_id} may not run in the background`);
    }
    const effects = resolveSideEffects(descriptor);
    if (effects === null) return refuse('UnknownSideEffects', `${call.capability_id} has unknown side effects`);
    if (run.background_origin === 'system' && (effects === 'write' || effects === 'external')) {
      return refuse('BackgroundWriteForbidden', `a system background run may not run ${call.capability_id}`);
    }
  }
  let args = deepMerge(call.arguments, constantArguments(descriptor.input_schema));
  if (ctx.enrichArguments) {
    try {
      const derived = await ctx.enrichArguments(
        { call_id: call.call_id, capability_id: call.capability_id, arguments: args, run_id: run.run_id, step_n: run.step_n, approvals: run.approvals },
        descriptor,
      );
      args = deepMerge(args, derived);
    } catch (e) {
      return refuse('InvalidArguments', `The trusted derivation did not complete, so the capability did not run: ${e instanceof Error ? e.message : String(e)}`);
    }
  }
  const violations = validateAgainstSchema(descriptor.input_schema, args);
  if (violations.length > 0) return refuse('InvalidArguments', violations.join(' · '));
  if (locus === 'client' && descriptor.vault_aware === true && leaksHostPath(call.arguments)) {
    return refuse('InvalidArguments', 'Vault paths must be NFC, POSIX and relative to the Vault root.');
  }
  const confirmation = deriveConfirmation(descriptor, call, args, run);
  if (typeof confirmation === 'string') return refuse(confirmation, `${call.capability_id} declares unknown side effects`);
  if (confirmation.required) {
    return { kind: 'requires_action', call_id: call.call_id, confirmation };
  }
  if (locus === 'client' && !ctx.localHandlers.has(call.capability_id)) {
    return refuse('NoLocalHandler', `${call.capability_id} has no local handler on this device`);
  }
  return execute(call, descriptor, args, ctx);
}

export async function dispatch(call: ToolRequest, ctx: DispatchContext): Promise<DispatchOutcome> {
  const ledger = ctx.ledger;
  if (!ledger) return dispatchUncached(call, ctx);
  const key = dispatchKey(ctx.run.run_id, ctx.run.step_n, call.call_id);
  const done = ledger.done.get(key);
  if (done) return done;
  const running = ledger.inFlight.get(key);
  if (running) return running;
  const p = dispatchUncached(call, ctx).then((o) => {
    if (o.kind === 'executed') ledger.done.set(key, o);
    return o;
  });
  ledger.inFlight.set(key, p);
  try {
    return await p;
  } finally {
    ledger.inFlight.delete(key);
  }
}

export interface ModelToolSurface {
  tools: ToolDefinition[];
  index: Map<string, string>;
}

export function buildModelToolSurface(
  catalog: Catalog,
  allowlist: readonly string[],
  hidden: readonly string[] = ENV_DERIVED_TOOL_FIELDS,
  hiddenBy: Record<string, readonly string[]> = { 'conduit.context.rehydrate': CONTEXT_REHYDRATE_ENV_DERIVED_TOOL_FIELDS },
  available?: (id: string) => boolean,
): ModelToolSurface {
  const offered = catalog.list.filter((d) => allowlist.includes(d.id) && (!available || available(d.id)));
  const index = buildToolNameIndex(offered.map((d) => d.id));
  const tools = offered.map((d) => toToolDefinition(d, new Set([...hidden, ...(hiddenBy[d.id] ?? [])])));
  assertToolSurfaceIntegrity(tools, index, catalog, allowlist);
  return { tools, index };
}

export function assertToolSurfaceIntegrity(tools: readonly ToolDefinition[], index: ReadonlyMap<string, string>, catalog: Catalog, allowlist: readonly string[]): void {
  const names = tools.map((t) => t.name);
  if (new Set(names).size !== names.length) throw new DispatchContractError('NotModelExposable', 'a tool name repeats');
  if (names.length !== index.size || names.some((n) => !index.has(n))) {
    throw new DispatchContractError('NotModelExposable', 'the tool name index does not name exactly the tools sent');
  }
  const ids = [...index.values()];
  for (const id of ids) {
    if (!catalog.byId.has(id)) throw new DispatchContractError('UnknownCapability', `${id} is not in the catalogue`);
    if (!allowlist.includes(id)) throw new DispatchContractError('NotModelExposable', `${id} is not allowlisted`);
  }
  if (new Set(ids).size !== ids.length) throw new DispatchContractError('NotModelExposable', 'a capability is mapped twice');
}

export const toolNameIndexPayload = (index: ReadonlyMap<string, string>): Record<string, string> => Object.fromEntries(index);

export type { Approval };
