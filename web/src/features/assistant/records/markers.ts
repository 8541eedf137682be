// Machine state kept after an assistant message in a chat history file: the step
// lines it performed (narrative), the outputs it produced (artifacts) and the
// decision it waits on. Each is one HTML comment line
//   "<!-- sarvoketra:<name>:v<n> <Base64 of the JSON> -->"
// in the trailing marker block: the lines after the message text that are all
// markers or blank. Only markers in that block are believed; a marker-shaped text
// elsewhere is removed from the text and its value ignored, and the text of a
// message has "<!-- sarvoketra:" neutralized when it is saved, so words the model
// quotes can never become state. Extraction never throws.
import { base64ToUtf8, isPlainObject, utf8ToBase64 } from '../../../base/encoding';
import { parseDecisionState, type DecisionState } from './decision';
import { sanitizeProducedOutput, type ProducedOutput } from './produced-output';
import { sanitizePersistedStepRefs } from '../steps/refs';
import { STEP_KINDS, type NarrativeAction, type NarrativeSemantic, type StepKind } from '../steps/kinds';

export const MARKER_OPEN = '<!-- sarvoketra:';
const NEUTRALIZED_OPEN = '&lt;!-- sarvoketra:';
const MARKER_CLOSE = ' -->';

// What a saved message text may hold: the marker opening is escaped so it renders
// as the literal text the model wrote and can never be read back as a marker.
export function neutralizeMarkerText(content: string): string {
  return content.split(MARKER_OPEN).join(NEUTRALIZED_OPEN);
}

// The message text as saved, then one blank line and the non-empty markers, one a line.
export function appendMessageMarkers(content: string, markers: readonly string[]): string {
  const lines = markers.filter((m) => m !== '');
  const text = neutralizeMarkerText(content);
  return lines.length === 0 ? text : `${text}\n\n${lines.join('\n')}`;
}

function isMarkerLine(line: string): boolean {
  const l = line.endsWith('\r') ? line.slice(0, -1) : line;
  return l.startsWith(MARKER_OPEN) && l.endsWith(MARKER_CLOSE) && l.length >= MARKER_OPEN.length + MARKER_CLOSE.length;
}

// The offset where the trailing marker block begins (text.length when there is none).
export function trailingMarkerBlockStart(text: string): number {
  let end = text.length;
  let start = text.length;
  while (end > 0) {
    const nl = text.lastIndexOf('\n', end - 1);
    const lineStart = nl + 1;
    const line = text.slice(lineStart, end);
    if (line.trim() === '') {
      // blank lines belong to the block only when a marker line follows them
    } else if (isMarkerLine(line)) {
      start = lineStart;
    } else {
      break;
    }
    if (nl < 0) break;
    end = nl;
  }
  return start;
}

const isB64Char = (c: number) =>
  (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || (c >= 48 && c <= 57) || c === 43 || c === 47 || c === 61;

interface Found {
  payload: string;
  trusted: boolean;
}

// Removes every "<!-- <prefix> <Base64> -->" (with at most one line break before and
// after it) for any of `prefixes`, replacing it with `replacement`; answers the
// trimmed text and the payloads in order, marking those inside the trailing block.
export function scanMarkers(text: string, prefixes: readonly string[], replacement: string): { text: string; found: Found[] } {
  const blockStart = trailingMarkerBlockStart(text);
  const found: Found[] = [];
  let out = '';
  let copied = 0;
  let from = 0;
  for (;;) {
    const at = text.indexOf('<!-- ', from);
    if (at < 0) break;
    let matched = -1;
    for (const prefix of prefixes) {
      if (text.startsWith(prefix + ' ', at + 5)) {
        matched = at + 5 + prefix.length + 1;
        break;
      }
    }
    if (matched < 0) {
      from = at + 5;
      continue;
    }
    let j = matched;
    while (j < text.length && isB64Char(text.charCodeAt(j))) j++;
    if (!text.startsWith(MARKER_CLOSE, j)) {
      from = at + 5;
      continue;
    }
    let start = at;
    let end = j + MARKER_CLOSE.length;
    if (start >= copied + 1 && text[start - 1] === '\n') start -= start >= copied + 2 && text[start - 2] === '\r' ? 2 : 1;
    if (text.startsWith('\r\n', end)) end += 2;
    else if (text[end] === '\n') end += 1;
    found.push({ payload: text.slice(matched, j), trusted: at >= blockStart });
    out += text.slice(copied, start) + replacement;
    copied = end;
    from = end;
  }
  out += text.slice(copied);
  return { text: out.trim(), found };
}

function decodePayload(payload: string): unknown {
  const json = base64ToUtf8(payload);
  if (json === null) return undefined;
  try {
    return JSON.parse(json);
  } catch {
    return undefined;
  }
}

function markerFor(prefix: string, value: unknown): string {
  return `<!-- ${prefix} ${utf8ToBase64(JSON.stringify(value))}${MARKER_CLOSE}`;
}

// The value of the last trusted marker that decodes and validates.
function lastValid<T>(found: Found[], validate: (v: unknown) => T | null): T | null {
  let result: T | null = null;
  for (const f of found) {
    if (!f.trusted) continue;
    const v = decodePayload(f.payload);
    if (v === undefined) continue;
    const ok = validate(v);
    if (ok !== null) result = ok;
  }
  return result;
}

// ---- narrative -------------------------------------------------------------

export type { NarrativeAction, NarrativeSemantic };

const NARRATIVE_WRITE = 'sarvoketra:narrative:v2';
const NARRATIVE_READ = ['sarvoketra:narrative:v2', 'sarvoketra:narrative:v1'];
const ARTIFACTS_PREFIX = 'sarvoketra:artifacts:v1';
const DECISION_PREFIX = 'sarvoketra:decision:v1';

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function sanitizeSemantic(v: unknown): NarrativeSemantic | null {
  if (!isPlainObject(v)) return null;
  if (typeof v.kind !== 'string' || !(STEP_KINDS as readonly string[]).includes(v.kind) || typeof v.onDevice !== 'boolean') return null;
  const out: NarrativeSemantic = { kind: v.kind as StepKind, onDevice: v.onDevice };
  if (v.count !== undefined) {
    if (!finite(v.count)) return null;
    out.count = v.count;
  }
  if (v.name !== undefined) {
    if (typeof v.name !== 'string') return null;
    out.name = v.name;
  }
  if (v.dropped !== undefined) {
    if (!finite(v.dropped)) return null;
    out.dropped = v.dropped;
  }
  if (v.scope !== undefined) {
    if (v.scope !== 'current_project' && v.scope !== 'previous_project') return null;
    out.scope = v.scope;
  }
  if (v.refs !== undefined) {
    const refs = sanitizePersistedStepRefs(v.refs);
    if (!refs) return null;
    out.refs = refs;
  }
  return out;
}

export function sanitizeNarrativeAction(v: unknown): NarrativeAction | null {
  if (!isPlainObject(v) || typeof v.id !== 'string') return null;
  if (v.status !== 'success' && v.status !== 'error') return null;
  if (!finite(v.afterContent) || v.afterContent < 0) return null;
  const semantic = sanitizeSemantic(v.semantic);
  if (!semantic && typeof v.label !== 'string') return null;
  const out: NarrativeAction = { id: v.id, status: v.status, afterContent: Math.trunc(v.afterContent) };
  if (typeof v.label === 'string') out.label = v.label;
  if (typeof v.meta === 'string') out.meta = v.meta;
  if (semantic) out.semantic = semantic;
  if (typeof v.detail === 'string') out.detail = v.detail;
  return out;
}

export function serializeNarrativeActions(actions: readonly unknown[]): string {
  const clean = actions.map(sanitizeNarrativeAction).filter((a): a is NarrativeAction => a !== null);
  return clean.length === 0 ? '' : markerFor(NARRATIVE_WRITE, clean);
}

export function extractNarrativeActions(text: string): { text: string; narrativeActions?: NarrativeAction[] } {
  const { text: rest, found } = scanMarkers(text, NARRATIVE_READ, '\n');
  const value = lastValid(found, (v) => {
    if (!Array.isArray(v)) return null;
    const clean = v.map(sanitizeNarrativeAction);
    return clean.every((a) => a !== null) ? (clean as NarrativeAction[]) : null;
  });
  return value === null ? { text: rest } : { text: rest, narrativeActions: value };
}

// ---- artifacts -------------------------------------------------------------

function sanitizeOutputs(v: unknown): ProducedOutput[] | null {
  if (!Array.isArray(v) || v.length === 0) return null;
  const clean = v.slice(0, 12).map(sanitizeProducedOutput);
  return clean.every((o) => o !== null) ? (clean as ProducedOutput[]) : null;
}

export function serializeChatArtifacts(outputs: readonly unknown[]): string {
  const clean = sanitizeOutputs(outputs);
  return clean === null ? '' : markerFor(ARTIFACTS_PREFIX, clean);
}

export function extractChatArtifacts(text: string): { text: string; artifacts?: ProducedOutput[] } {
  const { text: rest, found } = scanMarkers(text, [ARTIFACTS_PREFIX], '\n');
  const value = lastValid(found, sanitizeOutputs);
  return value === null ? { text: rest } : { text: rest, artifacts: value };
}

// ---- decision --------------------------------------------------------------

export function serializeDecisionState(state: DecisionState | null | undefined): string {
  if (!state) return '';
  return markerFor(DECISION_PREFIX, parseDecisionState(state));
}

export function extractDecisionState(text: string): { text: string; pendingDecision?: DecisionState } {
  const { text: rest, found } = scanMarkers(text, [DECISION_PREFIX], '');
  const value = lastValid(found, (v) => {
    try {
      return parseDecisionState(v);
    } catch {
      return null;
    }
  });
  return value === null ? { text: rest } : { text: rest, pendingDecision: value };
}

// Every marker of this module removed, in the order they are written.
export function stripMessageMarkers(text: string): string {
  return extractDecisionState(extractChatArtifacts(extractNarrativeActions(text).text).text).text;
}

// Removes every whole line that begins with `prefix` and ends " -->" (with the line
// break before it); answers the payloads of those inside the trailing block.
export function scanMarkerLines(text: string, prefix: string): { text: string; payloads: string[] } {
  const blockStart = trailingMarkerBlockStart(text);
  const payloads: string[] = [];
  const kept: string[] = [];
  let offset = 0;
  for (const line of text.split('\n')) {
    const l = line.endsWith('\r') ? line.slice(0, -1) : line;
    if (l.startsWith(prefix) && l.endsWith(MARKER_CLOSE) && l.length >= prefix.length + MARKER_CLOSE.length) {
      if (offset >= blockStart) payloads.push(l.slice(prefix.length, l.length - MARKER_CLOSE.length));
    } else {
      kept.push(line);
    }
    offset += line.length + 1;
  }
  return { text: kept.join('\n'), payloads };
}
