// Approving a paused call after the program restarted: the approved call runs alone
// (local capabilities only) against the current manifest and the stored project
// boundary, and the outcome is summarised for the user.
import type { FoundryCapability } from '../../../platform/foundry';
import { failedResult, isPlainObject, type Approval } from '../handlers/contract';
import { makeVaultContextEnricher } from '../handlers/enricher';
import type { HandlerEnv } from '../handlers/environment';
import { buildLocalCapabilityHandlers } from '../handlers/handlers';
import { catalogFromManifest, createRunContext, resolveModelCapabilityAllowlist } from './contract';
import { createDispatchLedger, dispatch, type ToolRequest } from './dispatcher';
import { engine } from '../../../workbench/registry';

export interface RestartSummary {
  done: boolean;
  indeterminate?: boolean;
  path?: string;
  message?: string;
}

const outputPath = (o: unknown): string | undefined => {
  if (!isPlainObject(o)) return undefined;
  for (const k of ['path', 'new_path', 'destination_path', 'saved_path']) if (typeof o[k] === 'string') return o[k] as string;
  return undefined;
};

export async function approveAfterRestart(o: {
  capabilities: readonly FoundryCapability[];
  env: HandlerEnv;
  runId: string;
  stepN: number;
  request: ToolRequest;
  approval: Approval;
  scopeSnapshot: { boundProjectId: string | null; memberAbsPaths: string[] } | null;
  allowlist?: readonly string[];
}): Promise<RestartSummary> {
  const env: HandlerEnv = {
    ...o.env,
    // Without a stored boundary, every project-scoped operation is blocked.
    scopeSource: o.scopeSnapshot
      ? { ...o.scopeSnapshot, snapshotAvailable: true }
      : { boundProjectId: o.env.scopeSource?.boundProjectId ?? null, memberAbsPaths: [], snapshotAvailable: false },
  };
  const outcome = await dispatch(o.request, {
    catalog: catalogFromManifest(o.capabilities),
    modelAllowlist: resolveModelCapabilityAllowlist(o.allowlist ?? null),
    localHandlers: buildLocalCapabilityHandlers(env),
    invokeServer: async () => failedResult('NoLocalHandler', 'Only local capabilities can be approved after a restart.'),
    ledger: createDispatchLedger(),
    enrichArguments: makeVaultContextEnricher(env, engine('private-domain').isSanctumPath),
    run: createRunContext({ run_id: o.runId, step_n: o.stepN, trigger: 'model_tool_call', foreground: true, approvals: [o.approval] }),
  });
  if (outcome.kind === 'refused') return { done: false, message: outcome.error.message };
  if (outcome.kind === 'requires_action') return { done: false, message: 'The restored approval did not match the pending action. No file was changed.' };
  const r = outcome.result;
  const details = isPlainObject(r.error?.details) ? (r.error!.details as Record<string, unknown>) : null;
  if (r.status === 'partial' && details?.commit_state === 'indeterminate' && details.retry_safe === false && r.output) {
    return {
      done: true,
      indeterminate: true,
      path: outputPath(r.output),
      message: r.error?.message || 'The approved filesystem mutation may already be committed. The local projection was refreshed; do not retry automatically.',
    };
  }
  if (r.status !== 'ok') {
    return { done: false, message: r.error?.message || r.semantic_note || `The approved action returned ${r.status}.` };
  }
  if (outcome.contract_violations?.length) {
    return { done: false, message: `The action ran, but its result violated the capability contract: ${outcome.contract_violations.join('; ')}` };
  }
  return { done: true, path: outputPath(r.output) };
}
