// HTML artifacts: the pages the assistant writes into the Vault. They are untrusted
// code, so everything here is plain text work: the external-resource scan, the
// source audit, the isolation policy, the quality report and what the chat does
// with it (badges, the one automatic repair, the instructions for the model).
import { t as uiText } from '../../../platform/i18n';

export type HtmlQualityStatus = 'checking' | 'pass' | 'review_required' | 'fail' | 'error';
export type HtmlTheme = 'light' | 'dark';

export const MAX_EXTERNAL_ORIGINS = 24;
export const MAX_ISSUES = 24;
export const HTML_ARTIFACT_QUALITY_VIEWPORTS = [320, 736, 1024] as const;
export const HTML_ARTIFACT_QUALITY_THEMES: HtmlTheme[] = ['light', 'dark'];

export const ISSUE_CODES = [
  'document_shell',
  'sandbox_same_origin',
  'console_error',
  'empty_document',
  'rendered_text',
  'text_overlap',
  'overflow_or_clipping',
  'contrast',
  'contrast_review',
  'touch_target',
  'external_resources_pending_consent',
  'gate_timeout',
  'gate_runtime',
] as const;
export type HtmlIssueCode = (typeof ISSUE_CODES)[number];
export const DELIVERY_BLOCKING_ISSUE_CODES: ReadonlySet<string> = new Set(['document_shell', 'sandbox_same_origin', 'console_error', 'empty_document']);

export interface ExternalResource {
  origin: string;
  domain: string;
}

export interface HtmlQualityIssue {
  code: HtmlIssueCode;
  detail: string;
  viewport?: number;
  theme?: HtmlTheme;
}

export interface HtmlQualityReport {
  schema_version: 1;
  status: HtmlQualityStatus;
  checked_at: string;
  viewports: number[];
  themes: HtmlTheme[];
  external_access_required: boolean;
  issues: HtmlQualityIssue[];
}

export const fold = (s: string, max: number) => s.replace(/\s+/g, ' ').trim().slice(0, max);

export { isHtmlArtifactPath } from './paths';

// ---- external resources ---------------------------------------------------------

const SKIPPED_SCHEMES = /^(?:data|blob|about|javascript|mailto|tel):/i;
const NAMESPACES = new Set(['www.w3.org']);

export function scanHtmlExternalResources(source: string): ExternalResource[] {
  const candidates: string[] = [];
  for (const m of source.matchAll(/\b(?:src|href|poster|action|data)\s*=\s*("([^"]*)"|'([^']*)')/gi)) candidates.push(m[2] ?? m[3] ?? '');
  for (const m of source.matchAll(/\bsrcset\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))/gi)) candidates.push(m[2] ?? m[3] ?? m[4] ?? '');
  for (const m of source.matchAll(/url\(\s*([^)]*?)\s*\)/gi)) candidates.push(m[1] ?? '');
  for (const m of source.matchAll(/@import\s+(?:url\()?\s*("([^"]*)"|'([^']*)'|([^\s;)]+))/gi)) candidates.push(m[2] ?? m[3] ?? m[4] ?? '');
  for (const m of source.matchAll(/(?:https?:)?\/\/[^\s"'<>`)]+/gi)) candidates.push(m[0]);
  const parts: string[] = [];
  for (const c of candidates) {
    if (c.includes(',')) for (const p of c.split(',')) parts.push(p.trim().split(/\s+/)[0] ?? '');
    else parts.push(c);
  }
  const byOrigin = new Map<string, ExternalResource>();
  for (let raw of parts) {
    raw = raw.trim().replace(/^["']|["']$/g, '').trim();
    if (raw === '' || SKIPPED_SCHEMES.test(raw)) continue;
    if (raw.startsWith('//')) raw = `https:${raw}`;
    let url: URL;
    try {
      url = new URL(raw);
    } catch {
      continue;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') continue;
    const domain = url.hostname.toLowerCase();
    if (NAMESPACES.has(domain)) continue;
    if (!byOrigin.has(url.origin)) byOrigin.set(url.origin, { origin: url.origin, domain });
    if (byOrigin.size === MAX_EXTERNAL_ORIGINS) break;
  }
  return [...byOrigin.values()].sort((a, b) => (a.domain === b.domain ? (a.origin < b.origin ? -1 : 1) : a.domain < b.domain ? -1 : 1));
}

// ---- the source audit -----------------------------------------------------------

const SHELL_DETAIL = 'Explicit doctype, html, head and body document shell is required';
const SAME_ORIGIN_DETAIL = 'Source assigns allow-same-origin to an iframe sandbox';

function stripEdges(source: string): string {
  let s = source.replace(/^\uFEFF/, '');
  for (;;) {
    const t = s.trim();
    if (t.startsWith('<!--')) {
      const end = t.indexOf('-->');
      if (end < 0) return '';
      s = t.slice(end + 3);
      continue;
    }
    if (t.endsWith('-->')) {
      const start = t.lastIndexOf('<!--');
      if (start < 0) return t;
      s = t.slice(0, start);
      continue;
    }
    return t;
  }
}

export function hasDocumentShell(source: string): boolean {
  const s = stripEdges(source).toLowerCase();
  if (!s.startsWith('<!doctype html') || !s.endsWith('</html>')) return false;
  const html = s.search(/<html[\s>]/);
  const head = s.search(/<head[\s>]/);
  const headEnd = s.indexOf('</head>');
  const body = s.search(/<body[\s>]/);
  const bodyEnd = s.lastIndexOf('</body>');
  return html > 0 && head > html && headEnd > head && body > headEnd && bodyEnd > body;
}

export function assignsSameOriginSandbox(source: string): boolean {
  for (const m of source.matchAll(/\bsandbox\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))/gi)) {
    if (/\ballow-same-origin\b/i.test(m[2] ?? m[3] ?? m[4] ?? '')) return true;
  }
  const code: string[] = [];
  for (const m of source.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script\s*>/gi)) code.push(m[1] ?? '');
  for (const m of source.matchAll(/\son[a-z]+\s*=\s*("([^"]*)"|'([^']*)')/gi)) code.push(m[2] ?? m[3] ?? '');
  for (const c of code) {
    if (!/\.sandbox\b|setAttribute\s*\(\s*["'`]sandbox["'`]/i.test(c)) continue;
    if (/allow-same-origin/i.test(c)) return true;
    const pieces = [...c.matchAll(/"([^"]*)"|'([^']*)'|`([^`]*)`/g)].map((m) => (m[1] ?? m[2] ?? m[3] ?? '').toLowerCase());
    const head = pieces.some((p) => p === 'allow' || p.endsWith('allow-'));
    const tail = pieces.some((p) => p.startsWith('same-origin') || p.startsWith('-same-origin'));
    if (head && tail) return true;
  }
  return false;
}

export function auditHtmlSource(source: string): HtmlQualityIssue[] {
  const issues: HtmlQualityIssue[] = [];
  if (!hasDocumentShell(source)) issues.push({ code: 'document_shell', detail: SHELL_DETAIL });
  if (assignsSameOriginSandbox(source)) issues.push({ code: 'sandbox_same_origin', detail: SAME_ORIGIN_DETAIL });
  return issues;
}

// ---- the report -------------------------------------------------------------------

export function htmlArtifactDeliveryStatus(issues: HtmlQualityIssue[]): 'pass' | 'fail' {
  return issues.some((i) => DELIVERY_BLOCKING_ISSUE_CODES.has(i.code)) ? 'fail' : 'pass';
}

export function finishIssues(issues: HtmlQualityIssue[]): HtmlQualityIssue[] {
  const seen = new Set<string>();
  const unique = issues.filter((i) => {
    const key = `${i.code}\u0000${i.viewport ?? ''}\u0000${i.theme ?? ''}\u0000${i.detail}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  const firsts: HtmlQualityIssue[] = [];
  const rest: HtmlQualityIssue[] = [];
  const codes = new Set<string>();
  for (const i of unique) {
    if (codes.has(i.code)) rest.push(i);
    else {
      codes.add(i.code);
      firsts.push(i);
    }
  }
  return [...firsts, ...rest].slice(0, MAX_ISSUES);
}

export function makeReport(status: HtmlQualityStatus, issues: HtmlQualityIssue[], external: boolean, now = new Date()): HtmlQualityReport {
  return {
    schema_version: 1,
    status,
    checked_at: now.toISOString(),
    viewports: [...HTML_ARTIFACT_QUALITY_VIEWPORTS],
    themes: [...HTML_ARTIFACT_QUALITY_THEMES],
    external_access_required: external,
    issues: finishIssues(issues.map((i) => ({ ...i, detail: fold(i.detail, 240) }))),
  };
}

export function issueSummary(i: HtmlQualityIssue): string {
  return [i.viewport !== undefined ? `${i.viewport}px` : '', i.theme ?? '', i.code, i.detail].filter((p) => p !== '').join(' · ');
}

export function summarizeHtmlArtifactQualityIssues(report: HtmlQualityReport): string[] {
  return [...new Set(report.issues.map((i) => fold(issueSummary(i), 240)))];
}

export function summarizeHtmlArtifactAutomaticRepairIssues(report: HtmlQualityReport): string[] {
  return [...new Set(report.issues.filter((i) => DELIVERY_BLOCKING_ISSUE_CODES.has(i.code)).map((i) => fold(issueSummary(i), 240)))];
}

export function shouldAutomaticallyRepairHtmlArtifact(report: HtmlQualityReport): boolean {
  return report.status === 'fail' && report.issues.some((i) => DELIVERY_BLOCKING_ISSUE_CODES.has(i.code));
}

export function isHtmlArtifactAutomaticRepairIssueSummary(summary: string): boolean {
  let best: { at: number; code: string } | null = null;
  for (const code of ISSUE_CODES) {
    const at = summary.startsWith(`${code} · `) ? 0 : summary.indexOf(` · ${code} · `);
    if (at >= 0 && (best === null || at < best.at)) best = { at, code };
  }
  return best !== null && DELIVERY_BLOCKING_ISSUE_CODES.has(best.code);
}

// ---- the isolation policy ------------------------------------------------------------

const attr = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

export function htmlArtifactPolicy(origins: string[], probe: boolean): string {
  const o = origins.map(attr).map((x) => ` ${x}`).join('');
  return [
    "default-src 'none'",
    `script-src 'unsafe-inline' 'unsafe-eval'${o}`,
    `style-src 'unsafe-inline'${o}`,
    `img-src data: blob:${o}`,
    `font-src data:${o}`,
    `media-src data: blob:${o}`,
    origins.length > 0 ? `connect-src${o}` : "connect-src 'none'",
    probe ? `frame-src data: blob: 'self'${o}` : `frame-src 'self'${o}`,
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    "navigate-to 'none'",
  ].join('; ');
}

export function buildIsolatedHtmlPreview(source: string, resources: ExternalResource[]): string {
  const policy = htmlArtifactPolicy(resources.map((r) => r.origin), false);
  return `<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="${attr(policy)}"><meta name="referrer" content="no-referrer">${source}`;
}

// The address of an isolated frame: the shell answers it with a loader document
// under the same policy as a response header (frames of the page's own origin,
// srcdoc, blob: and data: would run under the application's policy instead).
export function isolatedFrameUrl(origins: string[], probe: boolean): string {
  const q = origins.map((o) => `o=${encodeURIComponent(o)}`);
  if (probe) q.push('probe=1');
  return `artifact://frame/${q.length > 0 ? `?${q.join('&')}` : ''}`;
}

// ---- what the chat tells the model --------------------------------------------------------

export function postCommitInstruction(path: string, status: HtmlQualityStatus, issues: string[], repairing: boolean): string {
  const list = issues.join('; ');
  if (repairing) {
    return [
      `The landed HTML artifact ${path} has deterministic blocking defects in its rendered quality gate.`,
      'Read the landed snapshot and repair this same file exactly once with sarv.vault.patch using only minimal targeted hunks.',
      'Fix the root cause responsively. Preserve the visual language and working interactions; do not globally enlarge, rescale or reflow unrelated typography, controls, charts or layout merely to chase a threshold.',
      'Never fall back to a whole-file write. The App will reread the committed snapshot and rerun the gate after Patch.',
      `Blocking defects: ${list}`,
    ].join(' ');
  }
  switch (status) {
    case 'pass':
      return `POST_COMMIT_HTML_GATE: ${path} has no deterministic delivery blockers and is ready to use. Visual diagnostics, if any, are advisory only: do not present them as failures or trigger another automatic repair.`;
    case 'review_required':
      return `POST_COMMIT_HTML_GATE: ${path} requires visual or consent review. Do not claim it passed. Report this truth and stop: ${list}`;
    case 'fail':
      return `POST_COMMIT_HTML_GATE: ${path} still has a deterministic delivery blocker after the allowed action. Do not claim it is ready and do not start another automatic repair. Report the blocker truthfully and stop so the user can guide the next Patch: ${list}`;
    default:
      return `POST_COMMIT_HTML_GATE: ${path} could not be verified. Do not claim it passed. Report the gate error truthfully and stop: ${list}`;
  }
}

export function buildHtmlArtifactManualRepairRequest(path: string, summaries: string[]): string {
  const p = path.replace(/[\r\n`]/g, '').trim().slice(0, 512);
  const issues = summaries.map((s) => fold(s, 240)).filter((s) => s !== '').slice(0, 24);
  return [
    `请修复已经落盘的 HTML 文件 \`${p}\`。`,
    '只修改这个同一文件，不新建副本；保留用户已有内容和可用交互。',
    '先读取该文件的当前完整快照，结合我的意见判断真正根因，再使用 sarv.vault.patch 只提交精确差量；不要为了追逐单项数字机械放大全局字号、控件或图表。Patch 失败时如实停止，不得回退为整篇覆盖。',
    '需要修复的质量问题：',
    ...(issues.length > 0 ? issues.map((i) => `- ${i}`) : ['- 重新检查实际渲染质量并修复所有未通过项。']),
    '完成后重新运行质量闸，并如实报告最终状态。',
  ].join('\n');
}

// ---- what the card shows ---------------------------------------------------------------

export interface HtmlOutputState {
  html_quality_status?: HtmlQualityStatus;
  html_quality_issues?: readonly string[];
  html_quality_repair_count?: 1;
  html_quality_repair_state?: 'requested' | 'completed';
}

const blocking = (o: HtmlOutputState) => (o.html_quality_issues ?? []).some(isHtmlArtifactAutomaticRepairIssueSummary);

export function htmlCardBadge(o: HtmlOutputState): string {
  switch (o.html_quality_status) {
    case undefined:
      return uiText('chat.html_badge_ready');
    case 'checking':
      return uiText('chat.html_badge_checking');
    case 'pass':
      return uiText('chat.html_badge_pass');
    case 'review_required':
      return (o.html_quality_issues ?? []).some((i) => i.includes('external_resources_pending_consent'))
        ? uiText('chat.html_badge_consent')
        : uiText('chat.html_badge_review');
    case 'fail':
      return blocking(o) ? uiText('chat.html_badge_attention') : uiText('chat.html_badge_usable');
    default:
      return uiText('chat.html_badge_error');
  }
}

export function htmlRepairLabel(o: HtmlOutputState): string | null {
  if (o.html_quality_repair_count !== 1) return null;
  if (o.html_quality_repair_state === 'requested') return uiText('chat.html_repair_requested');
  if (o.html_quality_status === 'checking') return uiText('chat.html_repair_rechecking');
  if (o.html_quality_status === 'pass') return uiText('chat.html_repair_done');
  if (o.html_quality_status === 'fail') {
    return blocking(o)
      ? uiText('chat.html_repair_done_attention')
      : uiText('chat.html_repair_done_review');
  }
  return uiText('chat.html_repair_applied');
}

// The canvas's badge: as the card's, except that it names a pending review plainly
// and shows nothing for a page that was never checked.
export function htmlCanvasBadge(o: HtmlOutputState): string | null {
  if (o.html_quality_status === undefined) return null;
  return o.html_quality_status === 'review_required' ? uiText('chat.html_badge_review') : htmlCardBadge(o);
}
