// The canonical validator: every interface change of an existing crystal is sent to
// the cloud service's validator first and written only when it answers ok.
import { CLOUD_PATHS, cloudFetch } from '../../../platform/cloud';

export type ValidationAnswer = { ok: true } | { ok: false; error: string };
export type CrystalValidator = (markdown: string) => Promise<ValidationAnswer>;

export const VALIDATE_TIMEOUT_MS = 15_000;

export function buildValidateCrystalClient(serverUrl: string, apiKey: string, timeoutMs = VALIDATE_TIMEOUT_MS): CrystalValidator {
  return async (markdown) => {
    if (!serverUrl.trim() || !apiKey.trim()) return { ok: false, error: 'Crystal validation is unavailable offline or without an API key.' };
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    try {
      const res = await cloudFetch({ serverUrl, apiKey }, CLOUD_PATHS.validateCrystal, { body: { markdown }, signal: abort.signal });
      if (res.status === 401) return { ok: false, error: 'Crystal validation authorization failed.' };
      if (!res.ok) return { ok: false, error: `Crystal validation failed (${res.status}).` };
      const body = (await res.json().catch(() => ({}))) as { ok?: unknown; error?: unknown };
      if (body.ok === true) return { ok: true };
      return { ok: false, error: typeof body.error === 'string' && body.error ? body.error : 'Canonical validator rejected the crystal.' };
    } catch (e) {
      if (abort.signal.aborted) return { ok: false, error: 'Crystal validation timed out. Please check the network and try again.' };
      return { ok: false, error: e instanceof Error ? e.message : String(e) };
    } finally {
      clearTimeout(timer);
    }
  };
}

let configured: CrystalValidator | null = null;

export function configureConfidenceValidator(v: CrystalValidator | null): void {
  configured = v;
}

export function currentValidator(): CrystalValidator {
  if (!configured) throw new Error('Confidence validator is not configured');
  return configured;
}

export async function validateOrThrow(validator: CrystalValidator, markdown: string): Promise<void> {
  const answer = await validator(markdown);
  if (!answer.ok) throw new Error(`Canonical crystal validation rejected write: ${answer.error || 'unknown error'}`);
}
