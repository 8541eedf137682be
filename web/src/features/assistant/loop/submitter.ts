// One submission of an orchestrated chat turn: the base request with this step's
// tool surface, results, namespace and attachments, streamed as a cloud task; the
// terminal output is checked before anything it asks for can run.
import { streamChatTurnViaTask, type ChatTurnPayload, type CloudSettings, type StreamChatTurnOptions, type StreamFrame } from '../../../platform/cloud';
import { isPlainObject } from '../handlers/contract';
import type { MediaAttachmentStore } from '../handlers/media';
import { citationModeForChatFiles, type ChatFile } from '../chat/request';
import { DECISION_SELECTION_SCHEMA, parseContextContinuityPlan, type ContextContinuityPlan } from '../records/decision';
import { DispatchContractError, type ToolDefinition } from './contract';
import { toolNameIndexPayload, type ToolRequest } from './dispatcher';
import type { TerminalOutput, ToolResultEntry } from './loop';

export class ChatTurnOutputError extends Error {
  constructor(reason: string) {
    super(`[chat.turn/output] ${reason}`);
    this.name = 'ChatTurnOutputError';
  }
}

export function validateTerminalOutput(v: unknown): TerminalOutput {
  if (!isPlainObject(v)) throw new ChatTurnOutputError('the terminal output is not an object');
  if (v.outcome !== 'completed' && v.outcome !== 'requires_action') throw new ChatTurnOutputError(`unknown outcome ${String(v.outcome)}`);
  if (typeof v.response_text !== 'string') throw new ChatTurnOutputError('response_text is not a string');
  if (!Array.isArray(v.tool_requests)) throw new ChatTurnOutputError('tool_requests is not an array');
  const requests: ToolRequest[] = v.tool_requests.map((r, i) => {
    if (!isPlainObject(r)) throw new ChatTurnOutputError(`tool_requests[${i}] is not an object`);
    if (typeof r.call_id !== 'string' || r.call_id === '') throw new ChatTurnOutputError(`tool_requests[${i}].call_id is empty`);
    if (typeof r.capability_id !== 'string' || r.capability_id === '') throw new ChatTurnOutputError(`tool_requests[${i}].capability_id is empty`);
    if (!r.capability_id.includes('.')) throw new ChatTurnOutputError(`tool_requests[${i}].capability_id ${r.capability_id} is an old tool name`);
    if (!isPlainObject(r.arguments)) throw new ChatTurnOutputError(`tool_requests[${i}].arguments is not an object`);
    return { call_id: r.call_id, capability_id: r.capability_id, arguments: r.arguments };
  });
  if (v.outcome === 'requires_action' && requests.length === 0) throw new ChatTurnOutputError('requires_action without tool requests');
  return { outcome: v.outcome, response_text: v.response_text, tool_requests: requests };
}

// Every requested capability must be one this turn offered (fail-closed: nothing runs).
export function assertToolRequestsWithinTurn(requests: readonly ToolRequest[], index: ReadonlyMap<string, string>): void {
  const offered = new Set(index.values());
  const outside = requests.filter((r) => !offered.has(r.capability_id)).map((r) => r.capability_id);
  if (outside.length > 0) {
    throw new DispatchContractError('NotModelExposable', `the model asked for capabilities this turn did not offer: ${outside.join(', ')}`);
  }
}

export interface ContinuityChoice {
  decision_id: string;
  option_id: string;
  selected_at: string;
  larger_model?: { model: string; effort: string };
}

// The option the user took on a plan, as the resubmitted step carries it (a larger
// model applies to that step only).
export function continuityChoiceFor(plan: ContextContinuityPlan, optionId: string, selectedAt = new Date().toISOString()): ContinuityChoice {
  if (!plan.available_option_ids.includes(optionId)) throw new Error('Context continuity option is invalid');
  const larger = plan.larger_model_option;
  return {
    decision_id: plan.decision_id,
    option_id: optionId,
    selected_at: selectedAt,
    ...(larger && larger.option_id === optionId ? { larger_model: { model: larger.model, effort: larger.effort } } : {}),
  };
}

const continuityNonce = (c: ContinuityChoice) => `context-continuity-${c.decision_id}-${c.option_id}`;

export interface SubmitterOptions {
  settings: CloudSettings;
  basePayload: () => ChatTurnPayload;
  runId: string;
  tools: () => { tools: ToolDefinition[]; index: ReadonlyMap<string, string> };
  media?: MediaAttachmentStore;
  signal?: AbortSignal;
  onChunk?: (text: string) => void;
  onFrame?: (frame: StreamFrame) => void;
  beginStepText?: (step: number) => { append(text: string): void; replace(text: string): void };
  onTurnResult?: (result: Record<string, unknown>, step: number) => void;
  onContextStateExpired?: (step: number) => void | Promise<void>;
  onContextContinuityDecision?: (plan: ContextContinuityPlan, step: number) => Promise<ContinuityChoice>;
  turnOptions?: (step: number) => StreamChatTurnOptions;
  stream?: typeof streamChatTurnViaTask;
  continuation?: Record<string, unknown>;
  // A decision taken before this submitter existed (a turn resumed after a restart).
  preselected?: { step_n: number; choice: ContinuityChoice };
}

export function createChatTurnSubmitter(o: SubmitterOptions) {
  const stream = o.stream ?? streamChatTurnViaTask;
  const selections = new Map<number, ContinuityChoice>();
  if (o.preselected) selections.set(o.preselected.step_n, o.preselected.choice);

  return async function submitTurn(stepN: number, results: ToolResultEntry[], namespace: string, finalize: boolean): Promise<TerminalOutput> {
    let nonce = o.preselected?.step_n === stepN ? continuityNonce(o.preselected.choice) : undefined;
    let expiredRetried = false;
    for (;;) {
      const base = { ...o.basePayload() };
      delete base.tools;
      delete base.tool_name_index;
      delete base.citation_mode;
      const files: ChatFile[] = Array.isArray(base.files) ? [...(base.files as ChatFile[])] : [];
      for (const a of o.media?.list(o.runId) ?? []) {
        if (!files.some((f) => f.name === a.name)) files.push({ name: a.name, type: a.mime_type, mimeType: a.mime_type, data: a.content_base64 });
      }
      const choice = selections.get(stepN);
      const model = choice?.larger_model?.model ?? (typeof base.requested_model === 'string' ? base.requested_model : '');
      const payload: ChatTurnPayload = { ...base, vault_context: { namespace: namespace === 'sanctum' ? 'sanctum' : 'master' } };
      if (files.length > 0) payload.files = files;
      const citation = citationModeForChatFiles(model, files);
      if (citation) payload.citation_mode = citation;
      const surface = o.tools();
      if (surface.tools.length > 0 || finalize) {
        payload.tools = finalize ? [] : surface.tools;
        payload.tool_name_index = finalize ? {} : toolNameIndexPayload(surface.index);
      }
      if (results.length > 0) payload.tool_results = results;
      if (choice) {
        // The decision selection record of the choice.
        payload.context_continuity_selection = {
          schema: DECISION_SELECTION_SCHEMA,
          decision_id: choice.decision_id,
          option_id: choice.option_id,
          selected_at: choice.selected_at,
        };
        if (choice.larger_model) {
          payload.requested_model = choice.larger_model.model;
          payload.requested_effort = choice.larger_model.effort;
        }
      }

      let terminal: Record<string, unknown> | null = null;
      const writer = o.beginStepText?.(stepN);
      let streamed = '';
      try {
        await stream(
          o.settings,
          payload,
          (chunk) => {
            streamed += chunk;
            if (writer) writer.append(chunk);
            else o.onChunk?.(chunk);
          },
          o.signal,
          o.onFrame,
          {
            ...o.turnOptions?.(stepN),
            runId: o.runId,
            stepN,
            nonce,
            continuityResume: { ...o.continuation, step_n: stepN, tool_results: results, namespace, finalize_without_tools: finalize },
            onCanonicalText: (text) => {
              if (writer && text !== streamed) writer.replace(text);
            },
            onTurnResult: (r) => {
              terminal = r;
            },
          },
        );
      } catch (e) {
        const message = e instanceof Error ? e.message : String(e);
        if (message.includes('context_state_expired') && !expiredRetried) {
          expiredRetried = true;
          await o.onContextStateExpired?.(stepN);
          nonce = `context-state-expired-${crypto.randomUUID()}`;
          continue;
        }
        throw e;
      }
      if (terminal === null) {
        throw new Error('[loop] the chat turn delivered no final result, so the loop cannot tell whether the step ended');
      }
      const t = terminal as Record<string, unknown>;
      o.onTurnResult?.(t, stepN);
      if (t.context_continuity_plan !== undefined && t.context_continuity_plan !== null) {
        if (!o.onContextContinuityDecision) throw new Error('[loop] context continuity decision has no product host');
        if (selections.has(stepN)) throw new Error('[loop] context continuity decision repeated after an explicit selection');
        const plan = parseContextContinuityPlan(t.context_continuity_plan);
        const chosen = await o.onContextContinuityDecision(plan, stepN);
        selections.set(stepN, chosen);
        nonce = continuityNonce(chosen);
        continue;
      }
      const out = validateTerminalOutput(t);
      assertToolRequestsWithinTurn(out.tool_requests, surface.index);
      return out;
    }
  };
}
