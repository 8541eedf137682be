// A produced output of a run (a file the assistant made), as the Dodi record and the
// chat-artifact marker keep it. `sanitizeProducedOutput` answers the cleaned record
// or null; it never throws.
import { isPlainObject } from '../../../base/encoding';

export type ProducedOutputKind = 'chat' | 'document' | 'audio' | 'image' | 'deck' | 'capture' | 'other';
export type HtmlQualityStatus = 'checking' | 'pass' | 'review_required' | 'fail' | 'error';

export interface ProducedOutput {
  kind: ProducedOutputKind;
  label: string;
  path: string;
  html_external_domains?: string[];
  html_quality_status?: HtmlQualityStatus;
  html_quality_issues?: string[];
  html_quality_checked_at?: string;
  html_quality_repair_count?: 1;
  html_quality_repair_state?: 'requested' | 'completed';
}

const KINDS = new Set(['chat', 'document', 'audio', 'image', 'deck', 'capture', 'other']);
const QUALITY = new Set(['checking', 'pass', 'review_required', 'fail', 'error']);
const DOMAIN = /^(?:[a-z0-9](?:[a-z0-9-]{0,62})\.)+[a-z0-9-]{2,63}$/i;

// Whitespace runs folded to one blank, trimmed, cut; empty counts as absent.
export function foldText(v: unknown, max: number): string | null {
  if (typeof v !== 'string') return null;
  const folded = v.slice(0, max * 4 + 64).replace(/\s+/g, ' ').trim().slice(0, max);
  return folded === '' ? null : folded;
}

export function cleanVaultPath(v: unknown): string | null {
  const folded = foldText(v, 1024);
  if (folded === null) return null;
  let p = folded.replace(/\\/g, '/');
  if (p.startsWith('./')) p = p.slice(2).replace(/^\/+/, '');
  if (p === '' || p.startsWith('/') || /^[A-Za-z]:\//.test(p)) return null;
  if (p.split('/').some((seg) => seg === '' || seg === '..')) return null;
  return p;
}

const isDate = (v: string) => !Number.isNaN(Date.parse(v));

export const isHtmlQualityStatus = (v: unknown): v is HtmlQualityStatus => typeof v === 'string' && QUALITY.has(v);

// The external host names of an HTML page: valid, lower-cased, unique, at most 24.
export function cleanExternalDomains(v: unknown): string[] {
  const domains: string[] = [];
  if (!Array.isArray(v)) return domains;
  for (const d of v) {
    if (typeof d !== 'string' || d.length > 512) continue;
    const x = d.trim().toLowerCase();
    if (DOMAIN.test(x) && !domains.includes(x)) domains.push(x);
    if (domains.length === 24) break;
  }
  return domains;
}

// Quality issue summaries: folded to 240 characters, unique, at most 8.
export function cleanIssueSummaries(v: unknown): string[] {
  const issues: string[] = [];
  if (!Array.isArray(v)) return issues;
  for (const i of v) {
    const x = foldText(i, 240);
    if (x !== null && !issues.includes(x)) issues.push(x);
    if (issues.length === 8) break;
  }
  return issues;
}

export function sanitizeProducedOutput(value: unknown): ProducedOutput | null {
  if (!isPlainObject(value)) return null;
  if (typeof value.kind !== 'string' || !KINDS.has(value.kind)) return null;
  const label = foldText(value.label, 120);
  const path = cleanVaultPath(value.path);
  if (label === null || path === null) return null;
  const out: ProducedOutput = { kind: value.kind as ProducedOutputKind, label, path };
  if (!/\.html?$/i.test(path)) return out;
  const domains = cleanExternalDomains(value.html_external_domains);
  if (domains.length > 0) out.html_external_domains = domains;
  if (isHtmlQualityStatus(value.html_quality_status)) out.html_quality_status = value.html_quality_status;
  const issues = cleanIssueSummaries(value.html_quality_issues);
  if (issues.length > 0) out.html_quality_issues = issues;
  const checked = foldText(value.html_quality_checked_at, 64);
  if (checked !== null && isDate(checked) && out.html_quality_status !== 'checking') out.html_quality_checked_at = checked;
  if (value.html_quality_repair_count === 1) {
    out.html_quality_repair_count = 1;
    if (value.html_quality_repair_state === 'requested' || value.html_quality_repair_state === 'completed') {
      out.html_quality_repair_state = value.html_quality_repair_state;
    }
  }
  return out;
}
