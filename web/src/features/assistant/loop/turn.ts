// One orchestrated chat turn: the catalogue and tool surface from the manifest,
// the local handlers with their trusted derivations, the egress gate and the
// loop's ports, composed and run to an outcome.
import { vaultRoot as rootOf } from '../../../base/paths';
import { chatTurnRecovery, type ChatTurnPayload, type CloudSettings, type StreamChatTurnOptions, type StreamFrame } from '../../../platform/cloud';
import { useFoundryStore, type FoundryCapability } from '../../../platform/foundry';
import { failedResult, isPlainObject, type Approval, type CapabilityHandler, type CapabilityResult } from '../handlers/contract';
import { makeVaultContextEnricher } from '../handlers/enricher';
import type { HandlerEnv } from '../handlers/environment';
import { buildLocalCapabilityHandlers } from '../handlers/handlers';
import { deriveProducedArtifact, type ProducedArtifact } from '../handlers/artifact';
import { mediaAttachments } from '../handlers/media';
import { attachStepRefs, deriveStepLine, type CapabilityResultLike, type StepLine } from '../steps/lines';
import type { ContextContinuityPlan } from '../records/decision';
import {
  PROJECT_MEMBERSHIP_POLICY,
  catalogFromManifest,
  createRunContext,
  resolveModelCapabilityAllowlist,
  resolveSideEffects,
  resolveStepBudget,
  type Catalog,
} from './contract';
import { buildModelToolSurface, createDispatchLedger, dispatch, type ToolRequest } from './dispatcher';
import { lookupFollowUps, projectStampFollowUp, runConduitLoop, type LoopOutcome, type LoopPorts, type LoopStart, type ToolResultEntry } from './loop';
import { invokeServerCapability } from './server';
import { continuityChoiceFor, createChatTurnSubmitter, type ContinuityChoice } from './submitter';
import { engine } from '../../../workbench/registry';

export interface ArtifactFollowUp {
  repair_instruction?: string;
  model_instruction?: string;
}

export interface ConduitTurnOptions {
  settings: CloudSettings;
  capabilities?: readonly FoundryCapability[];
  env: HandlerEnv;
  run_id: string;
  basePayload: () => ChatTurnPayload;
  offerCapabilities?: boolean;
  capabilityAvailable?: (id: string) => boolean;
  allowlist?: readonly string[];
  approvals?: readonly Approval[];
  maxSteps?: number;
  start?: LoopStart;
  signal?: AbortSignal;
  onChunk?: (text: string) => void;
  onFrame?: (frame: StreamFrame) => void;
  beginStepText?: (step: number) => { append(text: string): void; replace(text: string): void };
  onTurnResult?: (result: Record<string, unknown>, step: number) => void;
  onStep?: (line: StepLine, step: number) => void;
  // May answer, for an HTML page, the instruction the model reads in the call's note
  // (a repair instruction also marks the result "partial").
  onArtifact?: (artifact: ProducedArtifact) => void | Promise<ArtifactFollowUp | void>;
  onOrchestrationStep?: (step: number) => void;
  onContextStateExpired?: (step: number) => void | Promise<void>;
  onContextContinuityDecision?: (plan: ContextContinuityPlan, step: number) => Promise<ContinuityChoice>;
  turnOptions?: (step: number) => StreamChatTurnOptions;
  localHandlers?: Map<string, CapabilityHandler>;
  stream?: Parameters<typeof createChatTurnSubmitter>[0]['stream'];
  isPrivatePath?: (absolutePath: string) => boolean;
}

const PRIVACY_CODES = new Set(['SovereignDataViolation', 'SovereigntyBlocked']);

// Drops what touches the private domain before results go back to the cloud.
export function egressGateFor(vaultRoot: string, isPrivate: (p: string) => boolean) {
  const root = rootOf(vaultRoot);
  const abs = (p: string) => (p.startsWith('/') ? p : p === '.' ? root : `${root}/${p}`);
  const touches = (e: ToolResultEntry) => {
    if (e.result.error && PRIVACY_CODES.has(e.result.error.code)) return true;
    const paths = [e.arguments.path];
    const out = e.result.output;
    if (isPlainObject(out)) paths.push(out.path, out.directory);
    return paths.some((p) => typeof p === 'string' && p !== '' && isPrivate(abs(p)));
  };
  return (entries: readonly ToolResultEntry[]) => ({ blocked: entries.some(touches) });
}

export function composeLoop(o: ConduitTurnOptions) {
  const capabilities = o.capabilities ?? useFoundryStore.getState().manifest.capabilities;
  const catalog: Catalog = catalogFromManifest(capabilities);
  const allowlist = resolveModelCapabilityAllowlist(o.allowlist ?? null, o.offerCapabilities !== false);
  const isPrivate = o.isPrivatePath ?? engine('private-domain').isSanctumPath;
  const handlers = o.localHandlers ?? buildLocalCapabilityHandlers(o.env);
  const enrich = makeVaultContextEnricher(o.env, isPrivate);
  const ledger = createDispatchLedger();
  const approvals: Approval[] = [...(o.approvals ?? [])];
  let lastNamespace = (o.basePayload().vault_context?.namespace as string | undefined) ?? 'master';
  const surface = () => buildModelToolSurface(catalog, allowlist, undefined, undefined, o.capabilityAvailable);
  let current = surface();
  const submit = createChatTurnSubmitter({
    settings: o.settings,
    basePayload: o.basePayload,
    runId: o.run_id,
    tools: () => (current = surface()),
    media: o.env.media ?? mediaAttachments,
    signal: o.signal,
    onChunk: o.onChunk,
    onFrame: o.onFrame,
    beginStepText: o.beginStepText,
    onTurnResult: o.onTurnResult,
    onContextStateExpired: o.onContextStateExpired,
    onContextContinuityDecision: o.onContextContinuityDecision,
    turnOptions: o.turnOptions,
    stream: o.stream,
    continuation: { offer_capabilities: o.offerCapabilities !== false, capabilities: allowlist, scope_source: o.env.scopeSource ?? null },
    preselected: o.start?.kind === 'continuity_resume' ? { step_n: o.start.step_n, choice: continuityChoiceFor(o.start.plan, o.start.option) } : undefined,
  });
  const runContextFor = (step: number) => createRunContext({ run_id: o.run_id, step_n: step, approvals });
  const effectOf = (id: string) => {
    const d = catalog.byId.get(id);
    return d ? resolveSideEffects(d) : null;
  };

  const ports: LoopPorts = {
    submitTurn: async (step, results, namespace, finalize) => {
      lastNamespace = namespace;
      o.onOrchestrationStep?.(step);
      return submit(step, results, namespace, finalize);
    },
    dispatchOne: (request, step) =>
      dispatch(request, {
        catalog,
        modelAllowlist: allowlist,
        localHandlers: handlers,
        invokeServer: (call, d, run) => invokeServerCapability(o.settings, call, d, run, lastNamespace, o.signal),
        ledger,
        enrichArguments: enrich,
        run: runContextFor(step),
      }),
    deriveFollowUpRequests: (request, result, queue) => {
      const out: ToolRequest[] = [];
      if (request.capability_id === 'conduit.context.lookup') out.push(...lookupFollowUps(request, result, queue));
      const policy = Object.hasOwn(PROJECT_MEMBERSHIP_POLICY, request.capability_id) ? PROJECT_MEMBERSHIP_POLICY[request.capability_id] : undefined;
      if (!policy) throw new Error(`[dispatcher/NotModelExposable] ${request.capability_id} has no project membership policy`);
      const scope = o.env.scopeSource;
      if (policy.effect === 'stamp_new_text_output' && scope?.boundProjectId && scope.snapshotAvailable) {
        out.push(...projectStampFollowUp(request, result, [...out, ...queue], scope.boundProjectId));
      }
      return out;
    },
    stopAfterFailure: (request) => effectOf(request.capability_id) === 'external',
    finalizeAfterSuccess: (request, result) =>
      effectOf(request.capability_id) === 'external' &&
      isPlainObject(result.output) &&
      (result.output.outcome === 'saved' || result.output.outcome === 'handoff_completed'),
    egressGate: egressGateFor(o.env.vaultPath, isPrivate),
    initialNamespace: () => (o.basePayload().vault_context?.namespace as string | undefined) ?? 'master',
    maxSteps: resolveStepBudget(o.maxSteps),
    onExecuted: async (request, outcome, step) => {
      if (outcome.kind !== 'executed') return;
      const result = outcome.result;
      const d = catalog.byId.get(request.capability_id);
      if (d && !(result.error && PRIVACY_CODES.has(result.error.code))) {
        const like = result as CapabilityResultLike;
        const line = attachStepRefs(deriveStepLine(d, like), like, o.env.vaultPath);
        o.onStep?.(line, step);
      }
      const indeterminate =
        result.status === 'partial' &&
        isPlainObject(result.error?.details) &&
        (result.error!.details as Record<string, unknown>).commit_state === 'indeterminate' &&
        (result.error!.details as Record<string, unknown>).retry_safe === false;
      if (result.status === 'ok' || indeterminate) {
        const a = deriveProducedArtifact(result.output, request.arguments);
        const follow = a ? await o.onArtifact?.(a) : undefined;
        const note = follow ? (follow.repair_instruction ?? follow.model_instruction) : undefined;
        if (follow && note) {
          const r = result as { status: string; semantic_note?: string | null };
          if (follow.repair_instruction) r.status = 'partial';
          r.semantic_note = r.semantic_note ? `${r.semantic_note}\n${note}` : note;
        }
      }
    },
  };
  return { ports, tools: () => current.tools, tool_name_index: () => current.index, approvals };
}

export async function runConduitTurn(o: ConduitTurnOptions): Promise<LoopOutcome> {
  // Nothing runs before the Vault's private folders are known.
  if (o.env.vaultPath && !engine('private-domain').isSanctumSetReady()) {
    await engine('private-domain').initSanctumSet(o.env.vaultPath);
  }
  const forget = () => chatTurnRecovery().forgetRun(o.run_id);
  try {
    const { ports } = composeLoop(o);
    const outcome = await runConduitLoop(ports, o.start ?? { kind: 'fresh' });
    // A paused run is resumed from its pending run; any other outcome ends it.
    if (outcome.kind !== 'paused') await forget();
    return outcome;
  } catch (e) {
    // Stopped by the user: nothing of it is resumed later. Other failures keep what recovery needs.
    if (o.signal?.aborted || (e instanceof Error && e.name === 'AbortError')) await forget();
    throw e;
  } finally {
    (o.env.media ?? mediaAttachments).drop(o.run_id);
  }
}

export type { CapabilityResult };
export const adapterError = (message: string) => failedResult('AdapterError', message);
