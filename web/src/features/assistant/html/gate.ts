// The runtime quality gate: renders the page at three widths in light and dark in
// hidden isolated frames, one after another, and turns what the probe saw into a
// report. Gates of one window run one at a time.
import {
  auditHtmlSource,
  fold,
  htmlArtifactDeliveryStatus,
  HTML_ARTIFACT_QUALITY_THEMES,
  HTML_ARTIFACT_QUALITY_VIEWPORTS,
  isolatedFrameUrl,
  makeReport,
  scanHtmlExternalResources,
  type ExternalResource,
  type HtmlQualityIssue,
  type HtmlQualityReport,
  type HtmlTheme,
} from './artifact';
import { buildInstrumentedSource, OBSERVATION_TYPE } from './probe';

export interface Observation {
  token: string;
  width: number;
  theme: HtmlTheme;
  error?: string;
  text_count?: number;
  smallest_size?: number | null;
  hard?: string[];
  comfort?: string[];
  collisions?: string[];
  clipped?: string[];
  contrast?: string[];
  contrast_unknown?: string[];
  console_errors?: string[];
  touch?: string[];
  same_origin?: string[];
  overflow?: number;
}

export interface GateOptions {
  externalResources?: ExternalResource[];
  allowExternalResources?: boolean;
  settleMs?: number;
  timeoutMs?: number;
  signal?: AbortSignal;
}

const clamp = (v: number | undefined, lo: number, hi: number, d: number) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : d);

// What came from the frame is only text: every list is re-capped and folded here.
function texts(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const x of v.slice(0, 12)) if (typeof x === 'string') out.push(fold(x, 240));
  return out.filter((x) => x !== '');
}

export function readObservation(v: unknown, token: string): Observation | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  if (o.token !== token) return null;
  const base = { token, width: Number(o.width) || 0, theme: (o.theme === 'dark' ? 'dark' : 'light') as HtmlTheme };
  if (o.error !== undefined) return { ...base, error: fold(String(o.error), 240) || 'probe error' };
  return {
    ...base,
    text_count: typeof o.text_count === 'number' && Number.isFinite(o.text_count) ? o.text_count : 0,
    hard: texts(o.hard),
    comfort: texts(o.comfort),
    collisions: texts(o.collisions),
    clipped: texts(o.clipped),
    contrast: texts(o.contrast),
    contrast_unknown: texts(o.contrast_unknown),
    console_errors: texts(o.console_errors),
    touch: texts(o.touch),
    same_origin: texts(o.same_origin),
    overflow: typeof o.overflow === 'number' && Number.isFinite(o.overflow) ? o.overflow : 0,
  };
}

export function observationIssues(o: Observation, viewport: number, theme: HtmlTheme): HtmlQualityIssue[] {
  const out: HtmlQualityIssue[] = [];
  const add = (code: HtmlQualityIssue['code'], list: string[] | undefined) => {
    for (const detail of list ?? []) out.push({ code, detail, viewport, theme });
  };
  if (!o.text_count) out.push({ code: 'empty_document', detail: 'No rendered text was found', viewport, theme });
  add('rendered_text', o.hard);
  add('rendered_text', o.comfort);
  add('text_overlap', o.collisions);
  add('overflow_or_clipping', o.clipped);
  if ((o.overflow ?? 0) > 1) out.push({ code: 'overflow_or_clipping', detail: `Horizontal overflow ${Math.round(o.overflow!)}px`, viewport, theme });
  add('contrast', o.contrast);
  add('contrast_review', o.contrast_unknown);
  add('console_error', o.console_errors);
  add('touch_target', o.touch);
  add('sandbox_same_origin', o.same_origin);
  return out;
}

function randomToken(): string {
  const w = new Uint32Array(4);
  crypto.getRandomValues(w);
  return [...w].map((x) => x.toString(16).padStart(8, '0')).join('');
}

class GateError extends Error {}

function runObservation(source: string, origins: string[], width: number, theme: HtmlTheme, settle: number, timeout: number, signal?: AbortSignal): Promise<Observation> {
  return new Promise((resolve, reject) => {
    const token = randomToken();
    const frame = document.createElement('iframe');
    frame.title = `HTML artifact quality probe ${width}px ${theme}`;
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.setAttribute('referrerpolicy', 'no-referrer');
    frame.style.cssText = `position:fixed;top:0;left:0;width:${width}px;height:900px;border:0;opacity:0.001;pointer-events:none;z-index:-2147483647`;
    const html = buildInstrumentedSource(source, origins, { token, width, theme, settle });
    let timer = 0;
    const cleanup = () => {
      window.clearTimeout(timer);
      window.removeEventListener('message', onMessage);
      signal?.removeEventListener('abort', onAbort);
      frame.remove();
    };
    const onMessage = (e: MessageEvent) => {
      if (e.source !== frame.contentWindow || e.source === null) return;
      const d = e.data as { type?: unknown; observation?: unknown } | null;
      if (!d || typeof d !== 'object') return;
      if (d.type === 'sarvoketra:html-artifact-loader-ready') {
        frame.contentWindow?.postMessage({ type: 'sarvoketra:html-artifact-document', html }, '*');
        return;
      }
      if (d.type !== OBSERVATION_TYPE) return;
      const o = readObservation(d.observation, token);
      if (!o) return;
      cleanup();
      if (o.error !== undefined) reject(new GateError(o.error));
      else resolve(o);
    };
    const onAbort = () => {
      cleanup();
      reject(signal?.reason ?? new DOMException('Aborted', 'AbortError'));
    };
    if (signal?.aborted) return onAbort();
    window.addEventListener('message', onMessage);
    signal?.addEventListener('abort', onAbort);
    timer = window.setTimeout(() => {
      cleanup();
      reject(new GateError(`HTML_QUALITY_GATE_TIMEOUT:${width}:${theme}`));
    }, timeout);
    frame.src = isolatedFrameUrl(origins, true);
    document.body.appendChild(frame);
  });
}

let queue: Promise<unknown> = Promise.resolve();

export function runHtmlArtifactQualityGate(source: string, options: GateOptions = {}): Promise<HtmlQualityReport> {
  const run = queue.then(() => gate(source, options));
  queue = run.catch(() => undefined);
  return run;
}

async function gate(source: string, o: GateOptions): Promise<HtmlQualityReport> {
  const audit = auditHtmlSource(source);
  const resources = o.externalResources ?? scanHtmlExternalResources(source);
  const external = resources.length > 0;
  if (audit.length > 0) return makeReport('fail', audit, external);
  if (external && !o.allowExternalResources) {
    return makeReport('review_required', [
      { code: 'external_resources_pending_consent', detail: `Rendered checks wait for explicit consent to ${[...new Set(resources.map((r) => r.domain))].join(', ')}` },
    ], external);
  }
  const settle = clamp(o.settleMs, 100, 1200, 350);
  const timeout = clamp(o.timeoutMs, 1500, 8000, 3500);
  const origins = o.allowExternalResources ? resources.map((r) => r.origin) : [];
  const issues: HtmlQualityIssue[] = [];
  try {
    for (const theme of HTML_ARTIFACT_QUALITY_THEMES) {
      for (const width of HTML_ARTIFACT_QUALITY_VIEWPORTS) {
        const obs = await runObservation(source, origins, width, theme, settle, timeout, o.signal);
        issues.push(...observationIssues(obs, width, theme));
      }
    }
  } catch (e) {
    if (o.signal?.aborted) throw e;
    const text = e instanceof Error ? e.message : String(e);
    return makeReport('error', [{ code: text.startsWith('HTML_QUALITY_GATE_TIMEOUT') ? 'gate_timeout' : 'gate_runtime', detail: text }], external);
  }
  return makeReport(htmlArtifactDeliveryStatus(issues), issues, external);
}
