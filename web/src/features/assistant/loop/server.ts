// A capability the cloud service runs for the model, with no trusted host key and
// no host path in its arguments, and a result shell of exactly five keys.
import { CLOUD_PATHS, cloudFetch, type CloudSettings } from '../../../platform/cloud';
import { isPlainObject, type CapabilityDescriptor, type CapabilityResult } from '../handlers/contract';
import type { RunContext } from './contract';
import type { ToolRequest } from './dispatcher';

const TRUSTED_HOST_KEYS = new Set([
  'access_policy',
  'authenticated_user_key',
  'caller_endpoint',
  'cost_key',
  'idempotency_key',
  'outcome_event_id',
  'quota',
  'request_id',
  'user_key',
  'user_key_hash',
  'vault_context',
  'vault_path',
]);

const HOST_PATH_KEY = /(file_path|path|paths|directory)$/;
const ABSOLUTE = (s: string) => s.startsWith('/') || /^[A-Za-z]:[\\/]/.test(s);

function checkArguments(args: unknown, key: string | null = null): void {
  if (Array.isArray(args)) {
    for (const a of args) checkArguments(a, key);
    return;
  }
  if (isPlainObject(args)) {
    for (const [k, v] of Object.entries(args)) {
      if (TRUSTED_HOST_KEYS.has(k)) throw new Error(`[capability/invoke] the arguments may not carry the host key ${k}`);
      checkArguments(v, k);
    }
    return;
  }
  if (typeof args === 'string' && key !== null && HOST_PATH_KEY.test(key) && ABSOLUTE(args)) {
    throw new Error(`[capability/invoke] the arguments may not carry a host path under ${key}`);
  }
}

export function parseCapabilityShell(v: unknown): CapabilityResult {
  const drift = new Error('[capability/invoke] the service result shell drifted');
  if (!isPlainObject(v)) throw drift;
  if (Object.keys(v).sort().join(',') !== 'error,output,semantic_note,status,telemetry_ref') throw drift;
  if (v.status !== 'ok' && v.status !== 'partial' && v.status !== 'failed') throw drift;
  if (!(v.output === null || isPlainObject(v.output))) throw drift;
  const e = v.error;
  if (!(e === null || (isPlainObject(e) && typeof e.code === 'string' && typeof e.message === 'string'))) throw drift;
  if (!(v.telemetry_ref === null || typeof v.telemetry_ref === 'string')) throw drift;
  if (!(v.semantic_note === null || typeof v.semantic_note === 'string')) throw drift;
  const result: CapabilityResult = {
    status: v.status,
    output: v.output,
    error: e === null ? null : { code: (e as { code: string }).code, message: (e as { message: string }).message },
    telemetry_ref: v.telemetry_ref as string | null,
  };
  if (typeof v.semantic_note === 'string') result.semantic_note = v.semantic_note;
  return result;
}

export async function invokeServerCapability(
  settings: unknown,
  call: ToolRequest,
  descriptor: CapabilityDescriptor,
  run: RunContext,
  namespace: string,
  signal?: AbortSignal,
): Promise<CapabilityResult> {
  if (!isPlainObject(settings) || typeof settings.apiKey !== 'string' || (settings.serverUrl !== undefined && typeof settings.serverUrl !== 'string')) {
    throw new Error('[capability/invoke] the settings need a string apiKey and an optional string serverUrl');
  }
  checkArguments(call.arguments);
  const controller = new AbortController();
  const timeout = typeof descriptor.default_timeout === 'number' && descriptor.default_timeout > 0 ? descriptor.default_timeout : 0;
  let timedOut = false;
  const timer = timeout > 0 ? setTimeout(() => ((timedOut = true), controller.abort()), timeout * 1000) : null;
  const onAbort = () => controller.abort();
  signal?.addEventListener('abort', onAbort);
  try {
    const res = await cloudFetch(settings as CloudSettings, CLOUD_PATHS.capabilityInvoke, {
      body: {
        capability_id: call.capability_id,
        arguments: call.arguments,
        run_id: run.run_id,
        step_n: run.step_n,
        call_id: call.call_id,
        vault_context: { namespace },
      },
      signal: controller.signal,
    });
    if (!res.ok) throw new Error(res.statusText ? `HTTP ${res.status}: ${res.statusText}` : 'Capability invoke failed');
    return parseCapabilityShell(await res.json());
  } catch (e) {
    if (timedOut) throw new Error('Capability invoke timed out');
    throw e;
  } finally {
    if (timer) clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
  }
}
