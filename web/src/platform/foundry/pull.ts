// Pulling the capability manifest and the policy from the cloud service, with
// three tries and back-off (1 s, then 2 s). A try fails on a network error, a
// non-success status, a body that is not JSON or a body of the wrong shape.
import { errorText, sleep } from '../../base/async';
import { CLOUD_PATHS, cloudHeaders, cloudUrl } from '../cloud';
import type { FoundryManifest, FoundryPolicy } from './store';

export const MAX_RETRIES = 3;
export const BACKOFF_BASE_MS = 1000;

export interface CloudConnection {
  serverUrl: string;
  apiKey: string;
}

export interface PullDeps {
  fetch?: typeof fetch;
  sleep?: (ms: number) => Promise<void>;
  // The application's version, sent with the policy request; empty leaves the header out.
  clientVersion?: () => Promise<string>;
}

async function errorFromResponse(res: Response): Promise<string> {
  const fallback = `HTTP ${res.status}`;
  try {
    const body: unknown = JSON.parse(await res.text());
    if (body && typeof body === 'object' && 'error' in body && (body as { error: unknown }).error) {
      const { error, message } = body as { error: unknown; message?: unknown };
      return message ? `${String(error)}: ${String(message)}` : String(error);
    }
  } catch {
    // not JSON: the status says it all
  }
  return fallback;
}

async function getJsonOnce(url: string, headers: Record<string, string>, f: typeof fetch): Promise<unknown> {
  const res = await f(url, { method: 'GET', headers, redirect: 'error', credentials: 'omit', cache: 'no-store' });
  if (!res.ok) throw new Error(await errorFromResponse(res));
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new Error('malformed response: body is not JSON');
  }
}

async function withRetry<T>(attempt: () => Promise<T>, wait: (ms: number) => Promise<void>): Promise<T> {
  let last: unknown;
  for (let i = 1; i <= MAX_RETRIES; i++) {
    if (i > 1) await wait(BACKOFF_BASE_MS * 2 ** (i - 2));
    try {
      return await attempt();
    } catch (e) {
      last = e;
    }
  }
  throw last instanceof Error ? last : new Error(errorText(last));
}


export function checkManifest(body: unknown): FoundryManifest {
  const caps = (body as { capabilities?: unknown } | null)?.capabilities;
  if (!Array.isArray(caps)) throw new Error('malformed manifest: capabilities not an array');
  return body as FoundryManifest;
}

export function checkPolicy(body: unknown): FoundryPolicy {
  if (!body || typeof body !== 'object' || Array.isArray(body) || !(body as { timeout?: unknown }).timeout) {
    throw new Error('malformed policy: missing timeout');
  }
  return body as FoundryPolicy;
}

export function pullManifest(conn: CloudConnection, deps: PullDeps = {}): Promise<FoundryManifest> {
  const f = deps.fetch ?? fetch;
  return withRetry(
    async () => checkManifest(await getJsonOnce(cloudUrl(conn, CLOUD_PATHS.foundryManifest), cloudHeaders(conn, true), f)),
    deps.sleep ?? sleep,
  );
}

export async function pullPolicy(conn: CloudConnection, deps: PullDeps = {}): Promise<FoundryPolicy> {
  const f = deps.fetch ?? fetch;
  const headers = cloudHeaders(conn, true);
  let version = '';
  try {
    version = ((await deps.clientVersion?.()) ?? '').trim();
  } catch {
    version = '';
  }
  if (version !== '') headers['X-Sarvoketra-Client-Version'] = version;
  return withRetry(
    async () => checkPolicy(await getJsonOnce(cloudUrl(conn, CLOUD_PATHS.foundryPolicy), headers, f)),
    deps.sleep ?? sleep,
  );
}
