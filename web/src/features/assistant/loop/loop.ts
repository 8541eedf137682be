// The orchestration loop: submit a step, run the model's requests one at a time
// (host follow-ups first), pause for the user's confirmation, feed every result of
// the run back with the next submission, and stop on a final answer, the step
// budget, a failed external call or a privacy block.
import { isPlainObject, type CapabilityResult } from '../handlers/contract';
import type { ContextContinuityPlan } from '../records/decision';
import type { DispatchOutcome, ToolRequest } from './dispatcher';

export const FAILED_RESULT_NOTE =
  'The named capability did not complete. Do not simulate, imitate, or claim its effect in ordinary answer text. Report the failure honestly and stop unless the user explicitly asks for a non-capability fallback.';

export interface ToolResultEntry {
  call_id: string;
  capability_id: string;
  provenance: { origin: 'provider' | 'host'; step_n: number; parent_call_id?: string };
  arguments: Record<string, unknown>;
  result: {
    status: CapabilityResult['status'];
    output: unknown;
    error: CapabilityResult['error'];
    telemetry_ref: string | null;
    semantic_note: string | null;
  };
}

export interface TerminalOutput {
  outcome: 'completed' | 'requires_action';
  response_text: string;
  tool_requests: ToolRequest[];
}

export interface PausedState {
  step_n: number;
  settled: ToolResultEntry[];
  carried: ToolResultEntry[];
  remaining: ToolRequest[];
  awaiting: Extract<DispatchOutcome, { kind: 'requires_action' }>['confirmation'];
  finalize_without_tools: boolean;
}

export type LoopOutcome =
  | { kind: 'completed'; steps: number; response_text: string; host_completion?: 'declined_content' | 'cancelled' }
  | { kind: 'paused'; paused: PausedState }
  | { kind: 'budget_exhausted'; steps: number; response_text: string }
  | { kind: 'sovereignty_blocked'; steps: number; response_text: string }
  | { kind: 'capability_failed'; steps: number; response_text: string; capability_id: string; error: CapabilityResult['error'] };

export interface Decision {
  approved: boolean;
  effective_arguments?: Record<string, unknown>;
  resolution?: 'present_content' | 'cancel' | 'replan';
  reason?: string;
}

export type LoopStart =
  | { kind: 'fresh' }
  | { kind: 'resume'; paused: PausedState; decision: Decision }
  // A step that stopped at a continuity decision, submitted again with the user's option.
  | { kind: 'continuity_resume'; step_n: number; tool_results: ToolResultEntry[]; finalize_without_tools: boolean; plan: ContextContinuityPlan; option: string };

export interface LoopPorts {
  submitTurn(stepN: number, results: ToolResultEntry[], namespace: string, finalize: boolean): Promise<TerminalOutput>;
  dispatchOne(request: ToolRequest, stepN: number): Promise<DispatchOutcome>;
  deriveFollowUpRequests(request: ToolRequest, result: CapabilityResult, queue: readonly ToolRequest[]): ToolRequest[];
  stopAfterFailure(request: ToolRequest, result: CapabilityResult): boolean;
  finalizeAfterSuccess(request: ToolRequest, result: CapabilityResult): boolean;
  egressGate(entries: readonly ToolResultEntry[]): { blocked: boolean };
  initialNamespace(): string;
  maxSteps: number;
  onExecuted?(request: ToolRequest, outcome: DispatchOutcome, stepN: number): void | Promise<void>;
}

export function toResultEntry(request: ToolRequest, stepN: number, outcome: DispatchOutcome): ToolResultEntry {
  let r: CapabilityResult;
  if (outcome.kind === 'executed') r = outcome.result;
  else if (outcome.kind === 'refused') r = { status: 'failed', output: null, error: { code: outcome.error.code, message: outcome.error.message } };
  else throw new Error('[loop] a call waiting for confirmation has no result');
  let note = typeof r.semantic_note === 'string' ? r.semantic_note : null;
  if (r.status === 'failed') note = note ? `${note} ${FAILED_RESULT_NOTE}` : FAILED_RESULT_NOTE;
  return {
    call_id: request.call_id,
    capability_id: request.capability_id,
    provenance: request.provenance ?? { origin: 'provider', step_n: stepN },
    arguments: request.arguments,
    result: {
      status: r.status,
      output: r.output ?? null,
      error: r.error ?? null,
      telemetry_ref: typeof r.telemetry_ref === 'string' ? r.telemetry_ref : null,
      semantic_note: note,
    },
  };
}

const identity = (e: ToolResultEntry) => `${e.provenance.origin}:${e.provenance.step_n}:${e.call_id}`;

function appendChecked(into: ToolResultEntry[], entries: readonly ToolResultEntry[]): void {
  const seen = new Set(into.map(identity));
  for (const e of entries) {
    const id = identity(e);
    if (seen.has(id)) throw new Error(`[loop] duplicate tool-result ledger identity ${id}`);
    seen.add(id);
    into.push(e);
  }
}

const resultOf = (o: DispatchOutcome): CapabilityResult | null =>
  o.kind === 'executed' ? o.result : o.kind === 'refused' ? { status: 'failed', output: null, error: { code: o.error.code, message: o.error.message } } : null;

type Drain =
  | { kind: 'done'; settled: ToolResultEntry[]; finalize: boolean }
  | { kind: 'paused'; settled: ToolResultEntry[]; remaining: ToolRequest[]; awaiting: PausedState['awaiting']; finalize: boolean }
  | { kind: 'stopped'; settled: ToolResultEntry[]; capability_id: string; error: CapabilityResult['error'] };

// The requests of one step, one at a time; host follow-ups go to the front of the queue.
async function drain(ports: LoopPorts, stepN: number, queue: ToolRequest[], settled: ToolResultEntry[], finalize: boolean): Promise<Drain> {
  while (queue.length > 0) {
    const request = queue[0];
    const outcome = await ports.dispatchOne(request, stepN);
    if (outcome.kind === 'requires_action') {
      return { kind: 'paused', settled, remaining: [...queue], awaiting: outcome.confirmation, finalize };
    }
    queue.shift();
    await ports.onExecuted?.(request, outcome, stepN);
    settled.push(toResultEntry(request, stepN, outcome));
    const result = resultOf(outcome)!;
    if (result.status === 'failed' && ports.stopAfterFailure(request, result)) {
      return { kind: 'stopped', settled, capability_id: request.capability_id, error: result.error };
    }
    if (result.status === 'ok') {
      if (ports.finalizeAfterSuccess(request, result)) finalize = true;
      queue.unshift(...ports.deriveFollowUpRequests(request, result, queue));
    }
  }
  return { kind: 'done', settled, finalize };
}

// How the turn ends when a drain paused or stopped it.
function drainEnd(drained: Exclude<Drain, { kind: 'done' }>, step: number, carried: ToolResultEntry[], lastText: string): LoopOutcome {
  if (drained.kind === 'paused') {
    return {
      kind: 'paused',
      paused: { step_n: step, settled: drained.settled, carried, remaining: drained.remaining, awaiting: drained.awaiting, finalize_without_tools: drained.finalize },
    };
  }
  return { kind: 'capability_failed', steps: step, response_text: lastText, capability_id: drained.capability_id, error: drained.error };
}

export async function runConduitLoop(ports: LoopPorts, start: LoopStart = { kind: 'fresh' }): Promise<LoopOutcome> {
  let step = 1;
  let carried: ToolResultEntry[] = [];
  let finalize = false;
  let lastText = '';

  if (start.kind === 'continuity_resume') {
    step = start.step_n;
    carried = [...start.tool_results];
    finalize = start.finalize_without_tools;
  } else if (start.kind === 'resume') {
    const p = start.paused;
    step = p.step_n;
    carried = [...p.carried];
    const settled = [...p.settled];
    const [awaited, ...rest] = p.remaining;
    const d = start.decision;
    finalize = p.finalize_without_tools;
    let queue = rest;
    if (d.approved) {
      const request = { ...awaited, arguments: d.effective_arguments ?? awaited.arguments };
      const outcome = await ports.dispatchOne(request, step);
      if (outcome.kind === 'requires_action') {
        return { kind: 'paused', paused: { ...p, settled, awaiting: outcome.confirmation, remaining: [request, ...rest] } };
      }
      await ports.onExecuted?.(request, outcome, step);
      settled.push(toResultEntry(request, step, outcome));
      const result = resultOf(outcome)!;
      if (result.status === 'failed' && ports.stopAfterFailure(request, result)) {
        return { kind: 'capability_failed', steps: step, response_text: lastText, capability_id: request.capability_id, error: result.error };
      }
      if (result.status === 'ok') {
        if (ports.finalizeAfterSuccess(request, result)) finalize = true;
        queue = [...ports.deriveFollowUpRequests(request, result, rest), ...rest];
      }
    } else if (d.resolution === 'present_content') {
      const content = typeof awaited.arguments.content === 'string' ? awaited.arguments.content : '';
      return { kind: 'completed', steps: step, response_text: content, host_completion: 'declined_content' };
    } else if (d.resolution === 'cancel') {
      return { kind: 'completed', steps: step, response_text: lastText, host_completion: 'cancelled' };
    } else {
      const declined: DispatchOutcome = {
        kind: 'executed',
        call_id: awaited.call_id,
        result: { status: 'failed', output: null, error: { code: 'UserDeclined', message: d.reason ?? 'The user refused this operation.' } },
      };
      settled.push(toResultEntry(awaited, step, declined));
      queue = [];
    }
    const drained = await drain(ports, step, queue, settled, finalize);
    if (drained.kind !== 'done') return drainEnd(drained, step, carried, lastText);
    finalize = drained.finalize;
    appendChecked(carried, drained.settled);
    step++;
  }

  for (;;) {
    if (step > ports.maxSteps) return { kind: 'budget_exhausted', steps: step - 1, response_text: lastText };
    let namespace = ports.initialNamespace();
    if (carried.length > 0) {
      if (ports.egressGate(carried).blocked) return { kind: 'sovereignty_blocked', steps: step - 1, response_text: lastText };
      namespace = 'master';
    }
    const wasFinal = finalize;
    const out = await ports.submitTurn(step, carried, namespace, finalize);
    finalize = false;
    if (out.response_text !== '') lastText = out.response_text;
    if (wasFinal && out.tool_requests.length > 0) {
      throw new Error('[loop] the closing turn after a one-shot delivery may not request capabilities');
    }
    if (out.tool_requests.length === 0) return { kind: 'completed', steps: step, response_text: out.response_text };
    const queue = out.tool_requests.map((r) => ({ ...r, provenance: r.provenance ?? { origin: 'provider' as const, step_n: step } }));
    const drained = await drain(ports, step, queue, [], false);
    if (drained.kind !== 'done') return drainEnd(drained, step, carried, lastText);
    finalize = drained.finalize;
    appendChecked(carried, drained.settled);
    step++;
  }
}

// Follow-up reads for a context lookup: its hits' ordinals as ranges of at most 64.
export function lookupFollowUps(request: ToolRequest, result: CapabilityResult, queue: readonly ToolRequest[]): ToolRequest[] {
  const hits = isPlainObject(result.output) && Array.isArray(result.output.hits) ? result.output.hits : [];
  const ordinals = [
    ...new Set(hits.map((h) => (isPlainObject(h) ? h.ordinal : undefined)).filter((o): o is number => Number.isSafeInteger(o) && (o as number) > 0)),
  ].sort((a, b) => a - b);
  const ranges: [number, number][] = [];
  for (const o of ordinals) {
    const last = ranges[ranges.length - 1];
    if (last && o === last[1] + 1 && o - last[0] < 64) last[1] = o;
    else ranges.push([o, o]);
  }
  const queued = new Set(
    queue
      .filter((q) => q.capability_id === 'conduit.context.rehydrate' && isPlainObject(q.arguments.locator))
      .map((q) => {
        const l = q.arguments.locator as Record<string, unknown>;
        return `${String(l.start_ordinal)}-${String(l.end_ordinal)}`;
      }),
  );
  const out: ToolRequest[] = [];
  let k = 0;
  for (const [start, end] of ranges) {
    if (queued.has(`${start}-${end}`)) continue;
    k++;
    out.push({
      call_id: `${request.call_id}__exact_${k}`,
      capability_id: 'conduit.context.rehydrate',
      arguments: { locator: { start_ordinal: start, end_ordinal: end } },
      provenance: { origin: 'host', step_n: request.provenance?.step_n ?? 1, parent_call_id: request.call_id },
    });
  }
  return out;
}

// The host stamps a note the model created into the chat's project.
export function projectStampFollowUp(
  request: ToolRequest,
  result: CapabilityResult,
  queue: readonly ToolRequest[],
  projectId: string | null,
): ToolRequest[] {
  const o = result.output;
  if (!projectId || !isPlainObject(o)) return [];
  if ((o.disposition !== 'created' && o.disposition !== 'created_unique') || typeof o.path !== 'string' || o.path === '' || typeof o.new_revision !== 'string') {
    return [];
  }
  const stamps = queue.filter((q) => q.capability_id === 'sarv.project.stamp' && q.arguments.project_id === projectId);
  if (stamps.some((q) => Array.isArray(q.arguments.rel_paths) && q.arguments.rel_paths.includes(o.path))) return [];
  const ids = new Set(queue.map((q) => q.call_id));
  const base = `${request.call_id}__host_project_stamp`;
  let id = base;
  for (let n = 2; ids.has(id); n++) id = `${base}_${n}`;
  return [
    {
      call_id: id,
      capability_id: 'sarv.project.stamp',
      arguments: { project_id: projectId, rel_paths: [o.path], via: 'agent' },
      provenance: { origin: 'host', step_n: request.provenance?.step_n ?? 1, parent_call_id: request.call_id },
    },
  ];
}
