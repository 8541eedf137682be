// Public share links of HTML pages. Uploading makes the page public, so it is
// refused for pages in a private folder and while the private folders are not
// yet known.
import { cloudFetch, CLOUD_PATHS, type CloudSettings } from '../../../platform/cloud';
import { isSanctumPath, isSanctumSetReady } from '../../../platform/private-domain';

export const SHARE_PRIVATE_REFUSAL = 'This page is in a private folder; private pages cannot be shared publicly.';
export const SHARE_NOT_READY_REFUSAL = 'Private folders are still being checked; try sharing again in a moment.';
export const SHARE_KEY_REFUSAL = 'Please configure your API Key in Settings.';

export class HtmlArtifactShareMutationError extends Error {
  constructor(readonly code: string, message = code) {
    super(message);
    this.name = 'HtmlArtifactShareMutationError';
  }
}

const SLUG = /^[A-Za-z0-9_-]{3,160}$/;

// Why sharing `absPath` is refused, or null when it may go ahead.
export function htmlShareRefusal(absPath: string, settings: CloudSettings, ready = isSanctumSetReady(), privatePath = isSanctumPath): string | null {
  if (!ready) return SHARE_NOT_READY_REFUSAL;
  if (privatePath(absPath)) return SHARE_PRIVATE_REFUSAL;
  if (!(settings.apiKey ?? '').trim()) return SHARE_KEY_REFUSAL;
  return null;
}

export async function shareHtmlArtifact(settings: CloudSettings, title: string, html: string, slug?: string): Promise<{ url: string; slug: string }> {
  const res = await cloudFetch(settings, CLOUD_PATHS.prismShareUpload, { body: { title: title.replace(/\.html?$/i, ''), html, ...(slug ? { slug } : {}) } });
  const text = await res.text();
  if (!res.ok) throw new Error(`Share failed (${res.status}): ${text}`);
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    throw new Error('Share failed: malformed server response');
  }
  if (typeof body !== 'object' || body === null || Array.isArray(body)) throw new Error('Share failed: malformed server response');
  const b = body as Record<string, unknown>;
  if (typeof b.url !== 'string' || !b.url.startsWith('https://') || b.url.length > 2048) throw new Error('Share failed: server did not return a public URL');
  if (typeof b.slug !== 'string' || !SLUG.test(b.slug)) throw new Error('Share failed: server did not return a valid slug');
  return { url: b.url, slug: b.slug };
}

export async function revokeHtmlArtifactShare(settings: CloudSettings, slug: string): Promise<void> {
  if (!SLUG.test(slug)) throw new Error('Revoke failed: invalid slug');
  const res = await cloudFetch(settings, CLOUD_PATHS.prismShareRevoke, { body: { slug } });
  if (res.ok || res.status === 404) return;
  if (res.status === 409) throw new HtmlArtifactShareMutationError('LEGACY_SHARE_REVOKE_UNSUPPORTED');
  throw new Error(`Revoke failed (${res.status}): ${await res.text()}`);
}
