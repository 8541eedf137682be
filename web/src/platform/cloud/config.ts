// Where the cloud service is and how a request proves who sends it. The base
// address comes from the `serverUrl` setting (the built-in default when empty);
// the user's key travels only as the bearer header of requests to that origin,
// never in a URL, a log line or an error text.

export const DEFAULT_SERVER_URL = 'https://api.sarvoketra.app';

// What a cloud call needs of the running settings.
export interface CloudSettings {
  serverUrl?: string;
  apiKey?: string;
  outputLanguage?: string;
}

export class CloudConfigError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CloudConfigError';
  }
}

function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h === '[::1]') return true;
  return /^127(\.\d{1,3}){3}$/.test(h);
}

// The base address without trailing slashes, checked: https, or plain http only
// for a loopback address; no user name or password in it, no query or fragment.
export function cloudBase(settings: CloudSettings): string {
  const raw = (settings.serverUrl ?? '').trim() || DEFAULT_SERVER_URL;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    throw new CloudConfigError('The cloud service address is not a valid URL');
  }
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && isLoopbackHost(url.hostname))) {
    throw new CloudConfigError('The cloud service address must use https (plain http only for a loopback address)');
  }
  if (url.username || url.password) throw new CloudConfigError('The cloud service address may not carry a user name or password');
  if (url.search || url.hash) throw new CloudConfigError('The cloud service address may not carry a query or fragment');
  return `${url.origin}${url.pathname}`.replace(/\/+$/, '');
}

// The full URL of a service path ("/api/task/…"), with optional query values.
export function cloudUrl(settings: CloudSettings, path: string, query?: Record<string, string | number | undefined>): string {
  let url = cloudBase(settings) + path;
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined) q.set(k, String(v));
    const s = q.toString();
    if (s) url += `?${s}`;
  }
  return url;
}

// The authorization header value. A key with characters a header cannot carry is
// refused here, before the transport would echo it in its own error text.
function bearer(settings: CloudSettings): string {
  const key = (settings.apiKey ?? '').trim();
  if (!/^[\x21-\x7e]*$/.test(key)) throw new CloudConfigError('The API key contains characters that cannot be sent');
  return `Bearer ${key}`;
}

// Headers of a request: the bearer header always, the JSON content type when a body is sent.
export function cloudHeaders(settings: CloudSettings, json: boolean): Record<string, string> {
  const h: Record<string, string> = { Authorization: bearer(settings) };
  if (json) h['Content-Type'] = 'application/json';
  return h;
}

export interface CloudRequest {
  method?: 'GET' | 'POST';
  query?: Record<string, string | number | undefined>;
  // A JSON body (sent with the JSON content type).
  body?: unknown;
  signal?: AbortSignal;
}

// One authenticated request to the service. Redirects are refused so that the key
// is never replayed to another address.
export function cloudFetch(settings: CloudSettings, path: string, req: CloudRequest = {}): Promise<Response> {
  const hasBody = req.body !== undefined;
  return fetch(cloudUrl(settings, path, req.query), {
    method: req.method ?? (hasBody ? 'POST' : 'GET'),
    headers: cloudHeaders(settings, hasBody),
    body: hasBody ? JSON.stringify(req.body) : undefined,
    signal: req.signal,
    redirect: 'error',
    credentials: 'omit',
    cache: 'no-store',
  });
}

// A path segment from outside (task ids, auxiliary names) can never add a segment or a query.
export function segment(value: string): string {
  if (value === '' || value === '.' || value === '..') throw new CloudConfigError(`Invalid path segment ${JSON.stringify(value)}`);
  return encodeURIComponent(value);
}
