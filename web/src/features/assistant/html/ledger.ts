// The local record of the HTML pages of a Vault: each page's disclosed domains,
// last quality result, repair state and public share link, in one JSON file in the
// Vault. Writes of one Vault run one after another in this window; because other
// windows write the same file, every write re-reads it and applies its change to
// what is there now, and the file is replaced through a synced temporary sibling.
import { vaultAbsolute } from '../../../base/paths';
import { isPlainObject } from '../../../base/encoding';
import { fileService } from '../../../platform/vault/file-service';
import { cleanExternalDomains, cleanIssueSummaries, cleanVaultPath, isHtmlQualityStatus } from '../records/produced-output';
import { isHtmlArtifactPath, type HtmlQualityStatus } from './artifact';

import { vaultFs } from '../../../platform/vault/vault-files';
export const LEDGER_RELATIVE_PATH = '.sarvoketra/conduit/html-artifacts.json';
export const MAX_LEDGER_ENTRIES = 256;
const EPOCH = '1970-01-01T00:00:00.000Z';
const SLUG = /^[A-Za-z0-9_-]{3,160}$/;

export interface HtmlArtifactMetadata {
  path: string;
  external_domains?: string[];
  quality_status?: HtmlQualityStatus;
  quality_issues?: string[];
  quality_checked_at?: string;
  quality_repair_count?: 1;
  quality_repair_state?: 'requested' | 'completed';
  share_url?: string;
  share_slug?: string;
  shared_at?: string;
  updated_at: string;
}

type Field = Exclude<keyof HtmlArtifactMetadata, 'path' | 'updated_at'>;
// A field named with no value (undefined or null) is removed from the entry.
export type HtmlArtifactMetadataPatch = { [K in Field]?: HtmlArtifactMetadata[K] | null };

export const SHARE_FIELDS = ['share_url', 'share_slug', 'shared_at'] as const;

export class HtmlArtifactLedgerError extends Error {
  constructor(readonly code: 'HTML_ARTIFACT_LEDGER_INVALID' | 'HTML_ARTIFACT_PATH_INVALID' | 'HTML_ARTIFACT_METADATA_INVALID' | 'HTML_ARTIFACT_METADATA_MISSING') {
    super(code);
    this.name = 'HtmlArtifactLedgerError';
  }
}

const isTime = (v: unknown): v is string => typeof v === 'string' && v.length <= 64 && !Number.isNaN(Date.parse(v));

export function isLedgerPath(path: unknown): path is string {
  return typeof path === 'string' && cleanVaultPath(path) === path && isHtmlArtifactPath(path);
}

// The entry as stored: keys in the ledger's order, invalid values dropped; null
// when the path itself is not a Vault-relative HTML path.
export function sanitizeHtmlArtifactMetadata(path: string, v: Record<string, unknown>): HtmlArtifactMetadata | null {
  if (!isLedgerPath(path)) return null;
  const out: Partial<HtmlArtifactMetadata> & { path: string } = { path };
  const domains = cleanExternalDomains(v.external_domains);
  if (domains.length > 0) out.external_domains = domains;
  if (isHtmlQualityStatus(v.quality_status)) out.quality_status = v.quality_status;
  const issues = cleanIssueSummaries(v.quality_issues);
  if (issues.length > 0) out.quality_issues = issues;
  if (isTime(v.quality_checked_at) && out.quality_status !== 'checking') out.quality_checked_at = v.quality_checked_at;
  if (v.quality_repair_count === 1) {
    out.quality_repair_count = 1;
    if (v.quality_repair_state === 'requested' || v.quality_repair_state === 'completed') out.quality_repair_state = v.quality_repair_state;
  }
  if (typeof v.share_url === 'string' && v.share_url.startsWith('https://') && v.share_url.length <= 2048) out.share_url = v.share_url;
  if (typeof v.share_slug === 'string' && SLUG.test(v.share_slug)) out.share_slug = v.share_slug;
  if (isTime(v.shared_at)) out.shared_at = v.shared_at;
  out.updated_at = isTime(v.updated_at) ? v.updated_at : EPOCH;
  return out as HtmlArtifactMetadata;
}

export type Ledger = Map<string, HtmlArtifactMetadata>;

// Reading keeps the last 256 entries in file order; a missing file is empty.
export function parseLedger(text: string | null): Ledger {
  const ledger: Ledger = new Map();
  if (text === null) return ledger;
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    throw new HtmlArtifactLedgerError('HTML_ARTIFACT_LEDGER_INVALID');
  }
  if (!isPlainObject(doc) || doc.schema_version !== 1 || !isPlainObject(doc.artifacts)) throw new HtmlArtifactLedgerError('HTML_ARTIFACT_LEDGER_INVALID');
  const entries = Object.entries(doc.artifacts);
  for (const [key, raw] of entries.slice(-MAX_LEDGER_ENTRIES)) {
    const entry = isPlainObject(raw) ? sanitizeHtmlArtifactMetadata(key, raw) : null;
    if (entry) ledger.set(key, entry);
  }
  return ledger;
}

// Writing keeps the 256 most recently updated entries, oldest first.
export function serializeLedger(ledger: Ledger): string {
  const at = (e: HtmlArtifactMetadata) => Date.parse(e.updated_at);
  const kept = [...ledger.values()].sort((a, b) => at(a) - at(b)).slice(-MAX_LEDGER_ENTRIES);
  const artifacts: Record<string, HtmlArtifactMetadata> = {};
  for (const e of kept) artifacts[e.path] = e;
  return `${JSON.stringify({ schema_version: 1, artifacts }, null, 2)}\n`;
}

// ---- the file ---------------------------------------------------------------------

export interface LedgerFs {
  read(path: string): Promise<string | null>;
  // Replaces the file whole (synced temporary sibling + rename), creating its folder.
  write(path: string, text: string): Promise<void>;
}

export const pluginLedgerFs: LedgerFs = {
  read: async (path) => ((await vaultFs.exists(path)) ? vaultFs.readTextFile(path) : null),
  write: (path, text) => fileService.writeFile(path, text),
};

export const ledgerPath = (vaultRoot: string) => vaultAbsolute(vaultRoot, LEDGER_RELATIVE_PATH);

const chains = new Map<string, Promise<unknown>>();

function queued<T>(vaultRoot: string, job: () => Promise<T>): Promise<T> {
  const run = (chains.get(vaultRoot) ?? Promise.resolve()).then(job);
  chains.set(vaultRoot, run.catch(() => undefined));
  return run;
}

// How often a write recomputes its change because another window wrote in between.
const MERGE_ATTEMPTS = 4;

// Applies `change` to the ledger as it is on disk and writes the result. When the
// file changed between reading and writing, the change is applied again to the
// newer text, so entries other windows wrote meanwhile are kept.
function mutate<T>(vaultRoot: string, change: (ledger: Ledger) => T, fs: LedgerFs): Promise<T> {
  return queued(vaultRoot, async () => {
    const path = ledgerPath(vaultRoot);
    let before = await fs.read(path);
    for (let attempt = 1; ; attempt++) {
      const ledger = parseLedger(before);
      const result = change(ledger);
      const text = serializeLedger(ledger);
      if (attempt < MERGE_ATTEMPTS) {
        const now = await fs.read(path);
        if (now !== before) {
          before = now;
          continue;
        }
      }
      await fs.write(path, text);
      return result;
    }
  });
}

export function readHtmlArtifactLedger(vaultRoot: string, fs: LedgerFs = pluginLedgerFs): Promise<Ledger> {
  return queued(vaultRoot, async () => parseLedger(await fs.read(ledgerPath(vaultRoot))));
}

export async function readHtmlArtifactMetadata(vaultRoot: string, path: string, fs: LedgerFs = pluginLedgerFs): Promise<HtmlArtifactMetadata | null> {
  return (await readHtmlArtifactLedger(vaultRoot, fs)).get(path) ?? null;
}

function merged(stored: HtmlArtifactMetadata | undefined, path: string, patch: HtmlArtifactMetadataPatch): HtmlArtifactMetadata {
  const next: Record<string, unknown> = { ...stored };
  for (const [k, v] of Object.entries(patch)) {
    if (v === undefined || v === null) delete next[k];
    else next[k] = v;
  }
  next.path = path;
  next.updated_at = new Date().toISOString();
  const entry = sanitizeHtmlArtifactMetadata(path, next);
  if (!entry) throw new HtmlArtifactLedgerError('HTML_ARTIFACT_METADATA_INVALID');
  return entry;
}

export function upsertHtmlArtifactMetadata(vaultRoot: string, path: string, patch: HtmlArtifactMetadataPatch, fs: LedgerFs = pluginLedgerFs): Promise<HtmlArtifactMetadata> {
  if (!isLedgerPath(path)) return Promise.reject(new HtmlArtifactLedgerError('HTML_ARTIFACT_PATH_INVALID'));
  return mutate(
    vaultRoot,
    (ledger) => {
      const entry = merged(ledger.get(path), path, patch);
      ledger.delete(path);
      ledger.set(path, entry);
      return entry;
    },
    fs,
  );
}

export function clearHtmlArtifactShareMetadata(vaultRoot: string, path: string, fs: LedgerFs = pluginLedgerFs): Promise<HtmlArtifactMetadata> {
  if (!isLedgerPath(path)) return Promise.reject(new HtmlArtifactLedgerError('HTML_ARTIFACT_PATH_INVALID'));
  return mutate(
    vaultRoot,
    (ledger) => {
      const stored = ledger.get(path);
      if (!stored) throw new HtmlArtifactLedgerError('HTML_ARTIFACT_METADATA_MISSING');
      const entry = merged(stored, path, { share_url: null, share_slug: null, shared_at: null });
      ledger.set(path, entry);
      return entry;
    },
    fs,
  );
}

