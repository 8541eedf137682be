// The API-key check: a POST to "/check_key" signed with the key, with the JSON
// content type and no body. Only an HTTP success whose JSON says the key is valid
// counts; every other answer, a refused address or a network failure does not.
import { cloudHeaders, cloudUrl, type CloudSettings } from './config';
import { CLOUD_PATHS } from './paths';

export async function checkApiKey(settings: CloudSettings, signal?: AbortSignal): Promise<boolean> {
  try {
    const res = await fetch(cloudUrl(settings, CLOUD_PATHS.checkKey), {
      method: 'POST',
      headers: cloudHeaders(settings, true),
      signal,
      redirect: 'error',
      credentials: 'omit',
      cache: 'no-store',
    });
    if (!res.ok) return false;
    const body = (await res.json().catch(() => null)) as { status?: unknown; valid?: unknown } | null;
    return !!body && (body.status === 'valid' || body.status === 'success' || body.valid === true);
  } catch {
    return false;
  }
}
