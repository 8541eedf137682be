// Public share links of HTML pages. Uploading makes the page public, so it is
// refused for pages in a private folder and while the private folders are not
// yet known.
import { vaultAbsolute } from '../../../base/paths';
import { cloudFetch, CLOUD_PATHS, type CloudSettings } from '../../../platform/cloud';
import { scanHtmlExternalResources } from './artifact';
import {
  clearHtmlArtifactShareMetadata,
  pluginLedgerFs,
  upsertHtmlArtifactMetadata,
  type HtmlArtifactMetadata,
  type HtmlArtifactMetadataPatch,
  type LedgerFs,
} from './ledger';
import { engine } from '../../../workbench/registry';

export const SHARE_PRIVATE_REFUSAL = 'This page is in a private folder; private pages cannot be shared publicly.';
export const SHARE_NOT_READY_REFUSAL = 'Private folders are still being checked; try sharing again in a moment.';
export const SHARE_KEY_REFUSAL = 'Please configure your API Key in Settings.';

// A failed share change. `metadata` is what the page's share state really is when
// the local record could not follow the server (so the live link stays usable).
export class HtmlArtifactShareMutationError extends Error {
  constructor(readonly code: string, message = code, readonly metadata?: HtmlArtifactMetadata) {
    super(message);
    this.name = 'HtmlArtifactShareMutationError';
  }
}

const SLUG = /^[A-Za-z0-9_-]{3,160}$/;

// Why sharing `absPath` is refused, or null when it may go ahead.
export function htmlShareRefusal(absPath: string, settings: CloudSettings, ready = engine('private-domain').isSanctumSetReady(), privatePath = engine('private-domain').isSanctumPath): string | null {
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

// ---- sharing with the local record ----------------------------------------------------

export interface ShareWithLedger {
  vaultRoot: string;
  path: string; // Vault-relative
  settings: CloudSettings;
  metadata: HtmlArtifactMetadata | null; // the entry as last read
  metadataBlocked?: boolean; // the ledger is known to be unwritable
  fs?: LedgerFs;
  // The server calls (the defaults above; tests replace them).
  share?: typeof shareHtmlArtifact;
  revoke?: typeof revokeHtmlArtifactShare;
  privacy?: { ready: boolean; isPrivate: (absPath: string) => boolean };
}

const shareFields = (m: HtmlArtifactMetadata | null): HtmlArtifactMetadataPatch => ({
  share_url: m?.share_url,
  share_slug: m?.share_slug,
  shared_at: m?.shared_at,
});

const blocked = () => new HtmlArtifactShareMutationError('HTML_SHARE_METADATA_BLOCKED');

export async function publishHtmlArtifactWithLedger(i: ShareWithLedger & { html: string }): Promise<HtmlArtifactMetadata> {
  const fs = i.fs ?? pluginLedgerFs;
  const share = i.share ?? shareHtmlArtifact;
  const revoke = i.revoke ?? revokeHtmlArtifactShare;
  if (!(i.settings.apiKey ?? '').trim()) throw new HtmlArtifactShareMutationError('HTML_SHARE_API_KEY_REQUIRED', SHARE_KEY_REFUSAL);
  const why = htmlShareRefusal(vaultAbsolute(i.vaultRoot, i.path), i.settings, i.privacy?.ready, i.privacy?.isPrivate);
  if (why) throw new HtmlArtifactShareMutationError('HTML_SHARE_REFUSED', why);
  if (i.metadataBlocked) throw blocked();
  const domains = [...new Set(scanHtmlExternalResources(i.html).map((r) => r.domain))];
  // The record must take the link before a link exists.
  try {
    await upsertHtmlArtifactMetadata(i.vaultRoot, i.path, { external_domains: domains, ...shareFields(i.metadata) }, fs);
  } catch {
    throw blocked();
  }
  const existing = i.metadata?.share_slug;
  const link = await share(i.settings, i.path.split('/').pop() ?? i.path, i.html, existing);
  const now = new Date().toISOString();
  const fields = { share_url: link.url, share_slug: link.slug, shared_at: now };
  try {
    return await upsertHtmlArtifactMetadata(i.vaultRoot, i.path, fields, fs);
  } catch {
    const live = { ...(i.metadata ?? { path: i.path }), external_domains: domains, ...fields, updated_at: now } as HtmlArtifactMetadata;
    if (!existing) {
      // A first link nobody can find again must not stay public.
      const revoked = await revoke(i.settings, link.slug).then(() => true, () => false);
      if (revoked) throw new HtmlArtifactShareMutationError('HTML_SHARE_LOCAL_ROLLBACK');
    }
    throw new HtmlArtifactShareMutationError('HTML_SHARE_LOCAL_UNSAVED', 'HTML_SHARE_LOCAL_UNSAVED', live);
  }
}

export async function revokeHtmlArtifactWithLedger(i: ShareWithLedger): Promise<HtmlArtifactMetadata> {
  const fs = i.fs ?? pluginLedgerFs;
  const revoke = i.revoke ?? revokeHtmlArtifactShare;
  const slug = i.metadata?.share_slug;
  if (!slug) throw new HtmlArtifactShareMutationError('HTML_SHARE_SLUG_MISSING');
  if (!i.metadataBlocked) {
    try {
      await upsertHtmlArtifactMetadata(i.vaultRoot, i.path, shareFields(i.metadata), fs);
    } catch {
      throw blocked();
    }
  }
  await revoke(i.settings, slug);
  try {
    return await clearHtmlArtifactShareMetadata(i.vaultRoot, i.path, fs);
  } catch {
    const { share_url: _u, share_slug: _s, shared_at: _a, ...cleared } = i.metadata!;
    throw new HtmlArtifactShareMutationError('HTML_REVOKE_LOCAL_UNSAVED', 'HTML_REVOKE_LOCAL_UNSAVED', { ...cleared, updated_at: new Date().toISOString() });
  }
}
