// The pure half of the long-conversation index: logical time, the record
// envelopes, message stubs with their terms and identifiers, the derived ids of
// entries, segments and state events, segment verification against the local
// messages and the reduction of the state-event ledger. Nothing here touches disk.
import { codePointLength, hasExactKeys, isPlainObject, sha256Hex, utf8Length } from '../../../base/encoding';
import { canonicalContextMessagesSha256, canonicalJson, type ContextMessage } from './identity';

export const CONTEXT_ATLAS_MANIFEST_SCHEMA = 'sarvoketra.conduit.context-atlas-manifest/v1';
export const CONTEXT_ATLAS_MESSAGE_MANIFEST_SCHEMA = 'sarvoketra.conduit.context-atlas-message-manifest/v1';
export const CONTEXT_ATLAS_SEGMENT_SCHEMA = 'sarvoketra.conduit.context-atlas-segment/v1';
export const CONTEXT_ATLAS_STATE_EVENT_SCHEMA = 'sarvoketra.conduit.context-atlas-state-event/v1';
export const CONTEXT_ATLAS_SESSION_CLAIM_SCHEMA = 'sarvoketra.conduit.context-atlas-session-claim/v1';
export const CONTEXT_ATLAS_HISTORY_CONFLICT_SCHEMA = 'sarvoketra.conduit.context-atlas-history-conflict/v1';
export const CONTEXT_ATLAS_HISTORY_RESOLUTION_SCHEMA = 'sarvoketra.conduit.context-atlas-history-resolution/v1';
export const CONTEXT_ATLAS_CONFLICT_SCHEMA = 'sarvoketra.conduit.context-atlas-conflict/v1';
export const CONTEXT_ATLAS_RETIREMENT_SCHEMA = 'sarvoketra.conduit.context-atlas-retirement/v1';
export const CONTEXT_ATLAS_ACK_SCHEMA = 'sarvoketra.conduit.context-atlas-activation-ack/v1';
export const CONTEXT_ATLAS_COMMITTED_SCHEMA = 'sarvoketra.conduit.context-atlas-activation-committed/v1';
export const CONTEXT_LOOKUP_SCHEMA = 'sarvoketra.conduit.context-lookup/v1';
export const CONTEXT_ATLAS_REHYDRATION_SCHEMA = 'sarvoketra.conduit.context-atlas-rehydration/v1';
// The request blocks a chat turn carries about the conversation's index.
export const CONTEXT_ATLAS_OWNER_SCHEMA = 'sarvoketra.conduit.context-atlas-owner/v1';
export const CONTEXT_ATLAS_CLIENT_STATE_SCHEMA = 'sarvoketra.conduit.context-atlas-client-state/v1';
export const CONTEXT_CONTINUITY_CONTROL_SCHEMA = 'sarvoketra.conduit.context-continuity-control/v1';

export const MAX_ENTRIES_PER_SEGMENT = 256;
export const MAX_TERMS_PER_MESSAGE = 128;
export const MAX_IDENTIFIERS_PER_MESSAGE = 64;
export const MAX_QUOTE_BYTES_PER_SEGMENT = 65_536;
export const MAX_REHYDRATE_MESSAGES = 64;

export const ENTRY_KINDS = ['goal', 'constraint', 'decision', 'decision_revoked', 'identifier', 'completed', 'unresolved', 'resolved', 'uncertainty', 'topic'] as const;
export const EVENT_KINDS = ['goal', 'constraint', 'decision', 'completed', 'unresolved', 'uncertainty'] as const;
export const MANIFEST_STATUSES = ['base_only', 'activation_ready', 'active', 'source_changed', 'retired', 'conflict'] as const;
export const CONTINUITY_POLICIES = ['ask', 'recent_only', 'atlas'] as const;
export const RETIREMENT_REASONS = ['source_changed', 'history_conflict_resolved', 'conversation_deleted', 'schema_superseded', 'activation_failed'] as const;

export type ManifestStatus = (typeof MANIFEST_STATUSES)[number];
export type ContinuityPolicy = (typeof CONTINUITY_POLICIES)[number];
export type RetirementReason = (typeof RETIREMENT_REASONS)[number];

export const isHex64 = (v: unknown): v is string => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);
export const isSafeFrom = (v: unknown, min: number): v is number => Number.isSafeInteger(v) && (v as number) >= min;
const isNonEmptyText = (v: unknown): v is string => typeof v === 'string' && v !== '';
export const SEGMENT_ID = /^ctxseg_[0-9a-f]{40}$/;
export const EVENT_ID = /^ctxevt_[0-9a-f]{40}$/;
export const SESSION_ID = /^ctxs_[0-9a-f]{32}$/;

// ---- logical time -------------------------------------------------------------

// The creation instant of a conversation, read from its history file name.
export function creationIdentity(conversationRef: string): string {
  const m = /\/(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})[^/]*\.md$/.exec(conversationRef);
  const fail = () => new Error('Atlas conversation_ref does not carry its canonical creation identity');
  if (!m) throw fail();
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const at = Date.UTC(y, mo - 1, d, h, mi, s);
  const back = new Date(at);
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d || back.getUTCHours() !== h || back.getUTCMinutes() !== mi || back.getUTCSeconds() !== s) {
    throw fail();
  }
  return back.toISOString();
}

export function nextLogicalTime(ts: string): string {
  const at = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,3})?Z$/.test(ts) ? Date.parse(ts) : NaN;
  if (!Number.isFinite(at)) throw new Error('Atlas logical timestamp is invalid');
  return new Date(at + 1).toISOString();
}

// ---- host paths -------------------------------------------------------------------

const HOST_PATH = /(^|[\s"'(<])(\/(Users|home|private|Volumes)\/|[a-z]:\\(Users|Documents and Settings)\\)/i;

export function containsHostPath(value: unknown): boolean {
  if (typeof value === 'string') return HOST_PATH.test(value);
  if (Array.isArray(value)) return value.some(containsHostPath);
  if (isPlainObject(value)) return Object.entries(value).some(([k, v]) => containsHostPath(k) || containsHostPath(v));
  return false;
}

// ---- front-matter blocks ----------------------------------------------------------

// One key per line, each value as canonical JSON (a YAML flow value), keys sorted:
// the same value always gives the same text.
export function frontMatterText(obj: Record<string, unknown>): string {
  const lines = Object.keys(obj)
    .sort()
    .map((k) => `${k}: ${canonicalJson(obj[k])}`);
  return `---\n${lines.join('\n')}\n---\n`;
}

// The object of a front-matter block with an empty body; null when the text is not one.
export function parseFrontMatter(text: string): Record<string, unknown> | null {
  if (!text.startsWith('---\n')) return null;
  const close = text.indexOf('\n---\n', 3);
  const closeEnd = close < 0 && text.endsWith('\n---') ? text.length - 4 : close;
  if (closeEnd < 0) return null;
  const body = text.slice(closeEnd + 5);
  if (body.trim() !== '') return null;
  const out: Record<string, unknown> = {};
  for (const line of text.slice(4, closeEnd).split('\n')) {
    if (line.trim() === '') continue;
    const colon = line.indexOf(': ');
    if (colon <= 0) return null;
    const key = line.slice(0, colon);
    if (Object.prototype.hasOwnProperty.call(out, key)) return null;
    try {
      out[key] = JSON.parse(line.slice(colon + 2));
    } catch {
      return null;
    }
  }
  return out;
}

export interface RecordOwner {
  conversation_ref: string;
  conversation_ref_sha256: string;
  context_session_id: string;
  indexed_through_ordinal: number;
  indexed_prefix_sha256: string;
  created_at: string;
}

const OWNER_KEYS = ['conversation_ref', 'conversation_ref_sha256', 'context_session_id', 'indexed_through_ordinal', 'indexed_prefix_sha256', 'created_at'] as const;
const ENVELOPE_KEYS = ['schema', ...OWNER_KEYS, 'record', 'indexing', 'recall'];

export function recordEnvelopeText(schema: string, owner: RecordOwner, payload: Record<string, unknown>): string {
  if (payload.schema !== schema) throw new Error(`Atlas ${schema} record payload is invalid`);
  const record: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(payload)) {
    if (k === 'schema') continue;
    if ((OWNER_KEYS as readonly string[]).includes(k)) {
      if (canonicalJson(v) !== canonicalJson(owner[k as keyof RecordOwner])) throw new Error(`Atlas ${schema} record owner conflicts with its payload`);
      continue;
    }
    record[k] = v;
  }
  if (containsHostPath(payload)) throw new Error(`Atlas ${schema} record contains an absolute host path`);
  return frontMatterText({ schema, ...owner, record, indexing: 'excluded', recall: 'excluded' });
}

// The payload read back from an envelope, with the owner fields each record keeps.
export function parseRecordEnvelope(text: string, schema: string): Record<string, unknown> {
  if (text.includes('\u0000')) throw new Error(`Atlas ${schema} record contains NUL`);
  const invalid = () => new Error(`Atlas ${schema} record envelope is invalid`);
  const fm = parseFrontMatter(text);
  if (!fm) throw invalid();
  let payload: Record<string, unknown>;
  if (hasExactKeys(fm, ['indexing', 'payload_json', 'recall', 'schema'])) {
    if (fm.schema !== schema || fm.indexing !== 'excluded' || fm.recall !== 'excluded' || typeof fm.payload_json !== 'string') throw invalid();
    let parsed: unknown;
    try {
      parsed = JSON.parse(fm.payload_json);
    } catch {
      throw new Error(`Atlas ${schema} payload is invalid JSON`);
    }
    if (!isPlainObject(parsed)) throw new Error(`Atlas ${schema} payload is invalid JSON`);
    payload = parsed;
  } else {
    const ok =
      hasExactKeys(fm, ENVELOPE_KEYS) &&
      fm.schema === schema &&
      fm.indexing === 'excluded' &&
      fm.recall === 'excluded' &&
      isNonEmptyText(fm.conversation_ref) &&
      isHex64(fm.conversation_ref_sha256) &&
      isHex64(fm.indexed_prefix_sha256) &&
      typeof fm.context_session_id === 'string' &&
      SESSION_ID.test(fm.context_session_id) &&
      isSafeFrom(fm.indexed_through_ordinal, 0) &&
      isNonEmptyText(fm.created_at) &&
      isPlainObject(fm.record) &&
      !('schema' in fm.record) &&
      !OWNER_KEYS.some((k) => k in (fm.record as Record<string, unknown>));
    if (!ok) throw invalid();
    const kept: readonly string[] =
      schema === CONTEXT_ATLAS_MANIFEST_SCHEMA
        ? ['conversation_ref', 'conversation_ref_sha256', 'context_session_id', 'indexed_through_ordinal', 'indexed_prefix_sha256']
        : schema === CONTEXT_ATLAS_MESSAGE_MANIFEST_SCHEMA
          ? OWNER_KEYS.filter((k) => k !== 'conversation_ref')
          : schema === CONTEXT_ATLAS_SEGMENT_SCHEMA
            ? ['conversation_ref_sha256']
            : [];
    payload = { schema, ...(fm.record as Record<string, unknown>) };
    for (const k of kept) payload[k] = fm[k];
  }
  if (containsHostPath(payload)) throw new Error(`Atlas ${schema} record contains an absolute host path`);
  return payload;
}

export function sessionEnvelopeText(record: Record<string, unknown>): string {
  return frontMatterText({ ...record, indexing: 'excluded', recall: 'excluded' });
}

export function parseSessionEnvelope(text: string): Record<string, unknown> {
  if (text.includes('\u0000')) throw new Error('Atlas session ownership record contains NUL');
  const fm = parseFrontMatter(text);
  if (!fm || fm.indexing !== 'excluded' || fm.recall !== 'excluded') throw new Error('Atlas session ownership record envelope is invalid');
  const { indexing: _i, recall: _r, ...record } = fm;
  return record;
}

// ---- terms and identifiers ------------------------------------------------------------

export function termsOf(text: string): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const m of text.normalize('NFKC').toLowerCase().matchAll(/[\p{L}\p{N}_-]+/gu)) {
    const n = codePointLength(m[0]);
    if (n < 2 || n > 64 || seen.has(m[0])) continue;
    seen.add(m[0]);
    out.push(m[0]);
    if (out.length === MAX_TERMS_PER_MESSAGE) break;
  }
  return out;
}

const URL_RE = /https?:\/\/[^\s<>()[\]{}"']+/g;
const PAREN_SLASH = /\([^()]*\/[^()]*\)/g;
const QUOTED_SLASH = /"[^"]*\/[^"]*"/g;
const PATH_LIKE = /(?<=^|[\s(])(?:[\p{L}\p{N}_.-]+\/)+[\p{L}\p{N}_.-]+?(?:\.[\p{L}\p{N}]{1,12})?(?=$|[^\p{L}\p{N}_./-])/gu;
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/gi;
const HEX_DIGEST = /(?<![0-9a-zA-Z])(?:sha256:)?[0-9a-f]{32,64}(?![0-9a-zA-Z])/g;
const IDENT_WORD = /(?<![\p{L}\p{N}_.:-])[\p{L}_][\p{L}\p{N}_.:-]{1,127}/gu;
const NUMBER = /(?<![\p{L}\p{N}])[+-]?\d+(?:\.\d+)?(?:%|ms|s|MB|GB|KB|CP|token)?(?![\p{L}\p{N}])/gu;

export function identifiersOf(text: string): string[] {
  const found: string[] = [];
  for (const m of text.matchAll(URL_RE)) found.push(m[0]);
  const blanked = text.replace(URL_RE, (u) => ' '.repeat(u.length));
  for (const re of [PAREN_SLASH, QUOTED_SLASH, PATH_LIKE]) for (const m of blanked.matchAll(re)) found.push(m[0]);
  for (const re of [UUID, HEX_DIGEST, IDENT_WORD, NUMBER]) for (const m of text.matchAll(re)) found.push(m[0]);
  const out: string[] = [];
  const seen = new Set<string>();
  for (const raw of found) {
    const v = raw.trim();
    if (v === '' || codePointLength(v) > 256 || seen.has(v)) continue;
    seen.add(v);
    out.push(v);
    if (out.length === MAX_IDENTIFIERS_PER_MESSAGE) break;
  }
  return out;
}

// ---- message stubs ------------------------------------------------------------------

export interface MessageStub {
  ordinal: number;
  role: string;
  content_sha256: string;
  utf8_bytes: number;
  normalized_terms: string[];
  exact_identifiers: string[];
}

export async function messageStubs(messages: readonly ContextMessage[]): Promise<MessageStub[]> {
  return Promise.all(
    messages.map(async (m, i) => ({
      ordinal: i + 1,
      role: m.role,
      content_sha256: await sha256Hex(m.content),
      utf8_bytes: utf8Length(m.content),
      normalized_terms: termsOf(m.content),
      exact_identifiers: identifiersOf(m.content),
    })),
  );
}

export async function sourcePrefixSha256ThroughOrdinal(stubs: readonly MessageStub[], ordinal: number): Promise<string> {
  if (!Number.isSafeInteger(ordinal) || ordinal < 1 || ordinal > stubs.length) throw new Error('Atlas message prefix ordinal is invalid');
  return sha256Hex(canonicalJson(stubs.slice(0, ordinal)));
}

export const rangeSha256 = (messages: readonly ContextMessage[], start: number, end: number) =>
  canonicalContextMessagesSha256(messages.slice(start - 1, end));

// ---- derived ids ----------------------------------------------------------------------

const without = (obj: Record<string, unknown>, ...keys: string[]) => Object.fromEntries(Object.entries(obj).filter(([k]) => !keys.includes(k)));

export async function deriveEntryId(conversationRefSha256: string, entry: Record<string, unknown>): Promise<string> {
  return `ctxe_${(await sha256Hex(conversationRefSha256 + canonicalJson(without(entry, 'entry_id')))).slice(0, 40)}`;
}

export async function deriveSegmentId(segment: Record<string, unknown>): Promise<string> {
  return `ctxseg_${(await sha256Hex(canonicalJson(without(segment, 'schema', 'segment_id')))).slice(0, 40)}`;
}

export async function deriveEventId(event: Record<string, unknown>): Promise<string> {
  return `ctxevt_${(await sha256Hex(canonicalJson(without(event, 'schema', 'event_id')))).slice(0, 40)}`;
}

// ---- segments -------------------------------------------------------------------------

export interface Evidence {
  ordinal: number;
  quote: string;
  quote_sha256: string;
}

export interface AtlasEntry {
  entry_id: string;
  kind: string;
  label: string;
  evidence: Evidence[];
  exact_identifiers: string[];
  state_operation?: string;
  target_event_ids?: string[];
}

export interface AtlasSegment {
  schema: typeof CONTEXT_ATLAS_SEGMENT_SCHEMA;
  segment_id: string;
  conversation_ref_sha256: string;
  source_start_ordinal: number;
  source_end_ordinal: number;
  source_sha256: string;
  policy_revision: string;
  distiller_provider: string;
  distiller_model: string;
  entries: AtlasEntry[];
  no_semantic_entry_ordinals: number[];
}

export interface AtlasStateEvent {
  schema: typeof CONTEXT_ATLAS_STATE_EVENT_SCHEMA;
  event_id: string;
  entry_id: string;
  kind: string;
  operation: 'assert' | 'resolve' | 'revoke';
  target_event_ids: string[];
  label: string;
  exact_identifiers: string[];
  evidence: Evidence[];
  source_segment_id: string;
}

const SEGMENT_KEYS = [
  'schema', 'segment_id', 'conversation_ref_sha256', 'source_start_ordinal', 'source_end_ordinal', 'source_sha256',
  'policy_revision', 'distiller_provider', 'distiller_model', 'entries', 'no_semantic_entry_ordinals',
];
const EVENT_KEYS = ['schema', 'event_id', 'entry_id', 'kind', 'operation', 'target_event_ids', 'label', 'exact_identifiers', 'evidence', 'source_segment_id'];

// The record shape of a segment, without checking it against any message.
export function isSegmentShape(v: unknown): v is AtlasSegment {
  return (
    isPlainObject(v) &&
    hasExactKeys(v, SEGMENT_KEYS) &&
    v.schema === CONTEXT_ATLAS_SEGMENT_SCHEMA &&
    typeof v.segment_id === 'string' &&
    isHex64(v.conversation_ref_sha256) &&
    isSafeFrom(v.source_start_ordinal, 1) &&
    isSafeFrom(v.source_end_ordinal, v.source_start_ordinal as number) &&
    isHex64(v.source_sha256) &&
    isNonEmptyText(v.policy_revision) &&
    isNonEmptyText(v.distiller_provider) &&
    isNonEmptyText(v.distiller_model) &&
    Array.isArray(v.entries) &&
    v.entries.length <= MAX_ENTRIES_PER_SEGMENT &&
    v.entries.every(isPlainObject) &&
    Array.isArray(v.no_semantic_entry_ordinals) &&
    v.no_semantic_entry_ordinals.every((o) => Number.isSafeInteger(o))
  );
}

export function isEventShape(v: unknown): v is AtlasStateEvent {
  return (
    isPlainObject(v) &&
    hasExactKeys(v, EVENT_KEYS) &&
    v.schema === CONTEXT_ATLAS_STATE_EVENT_SCHEMA &&
    typeof v.event_id === 'string' &&
    typeof v.entry_id === 'string' &&
    (EVENT_KINDS as readonly unknown[]).includes(v.kind) &&
    ['assert', 'resolve', 'revoke'].includes(v.operation as string) &&
    Array.isArray(v.target_event_ids) &&
    v.target_event_ids.every((t) => typeof t === 'string' && EVENT_ID.test(t)) &&
    new Set(v.target_event_ids).size === v.target_event_ids.length &&
    isNonEmptyText(v.label) &&
    Array.isArray(v.exact_identifiers) &&
    v.exact_identifiers.every((x) => typeof x === 'string') &&
    Array.isArray(v.evidence) &&
    typeof v.source_segment_id === 'string'
  );
}

// The two voices of segment checking: a delivery from the cloud and a record on disk.
export interface SegmentFaults {
  binding: string;
  entry: string;
  verbatim: string;
  budget: string;
  identifier: string;
  entryId: string;
  markers: string;
  uncovered: string;
  segmentId: string;
}

export const DELIVERY_FAULTS: SegmentFaults = {
  binding: 'Davorad Ivizo segment source binding is invalid',
  entry: 'Davorad Ivizo segment entry is invalid',
  verbatim: 'Davorad Ivizo evidence is not verbatim local original',
  budget: 'Davorad Ivizo evidence exceeds its bound',
  identifier: 'Davorad Ivizo identifier lacks verbatim evidence',
  entryId: 'Davorad Ivizo entry identity is not host-derived',
  markers: 'Davorad Ivizo segment has an uncovered source ordinal',
  uncovered: 'Davorad Ivizo segment has an uncovered source ordinal',
  segmentId: 'Davorad Ivizo segment identity is invalid',
};

export const STORED_FAULTS: SegmentFaults = {
  binding: 'Atlas segment no longer matches the original history',
  entry: 'Atlas segment entry is invalid',
  verbatim: 'Atlas segment evidence is not verbatim original',
  budget: 'Atlas segment evidence exceeds its bound',
  identifier: 'Atlas segment identifier lacks verbatim evidence',
  entryId: 'Atlas segment entry identity changed',
  markers: 'Atlas segment no-semantic markers are invalid',
  uncovered: 'Atlas segment has an uncovered source ordinal',
  segmentId: 'Atlas segment identity changed',
};

const ENTRY_REQUIRED = ['entry_id', 'kind', 'label', 'evidence', 'exact_identifiers'];
const ENTRY_OPTIONAL = ['state_operation', 'target_event_ids'];

// Checks a segment's entries, evidence, coverage and ids. With messages, the range
// digest and every quote are checked against them as well.
export async function verifySegment(segment: AtlasSegment, refSha: string, messages: readonly ContextMessage[] | null, f: SegmentFaults): Promise<void> {
  if (segment.conversation_ref_sha256 !== refSha) throw new Error(f.binding);
  const { source_start_ordinal: start, source_end_ordinal: end } = segment;
  if (messages) {
    if (end > messages.length || (await rangeSha256(messages, start, end)) !== segment.source_sha256) throw new Error(f.binding);
  }
  let quoteBytes = 0;
  const evidenceOrdinals = new Set<number>();
  for (const raw of segment.entries as unknown as Record<string, unknown>[]) {
    const e = raw;
    const entryOk =
      hasExactKeys(e, ENTRY_REQUIRED, ENTRY_OPTIONAL) &&
      (ENTRY_KINDS as readonly unknown[]).includes(e.kind) &&
      typeof e.label === 'string' &&
      e.label.trim() !== '' &&
      codePointLength(e.label) <= 160 &&
      Array.isArray(e.evidence) &&
      e.evidence.length >= 1 &&
      e.evidence.length <= 4 &&
      Array.isArray(e.exact_identifiers) &&
      e.exact_identifiers.every((x) => typeof x === 'string' && x !== '') &&
      new Set(e.exact_identifiers).size === e.exact_identifiers.length &&
      typeof e.entry_id === 'string';
    if (!entryOk) throw new Error(f.entry);
    const quotes: string[] = [];
    for (const ev of e.evidence as unknown[]) {
      if (!isPlainObject(ev) || !hasExactKeys(ev, ['ordinal', 'quote', 'quote_sha256'])) throw new Error(f.entry);
      const { ordinal, quote } = ev;
      if (!Number.isSafeInteger(ordinal) || (ordinal as number) < start || (ordinal as number) > end) throw new Error(f.verbatim);
      if (typeof quote !== 'string' || quote === '' || codePointLength(quote) > 4096) throw new Error(f.verbatim);
      if (ev.quote_sha256 !== (await sha256Hex(quote))) throw new Error(f.verbatim);
      if (messages && !messages[(ordinal as number) - 1].content.includes(quote)) throw new Error(f.verbatim);
      quoteBytes += utf8Length(quote);
      quotes.push(quote);
      evidenceOrdinals.add(ordinal as number);
    }
    if (quoteBytes > MAX_QUOTE_BYTES_PER_SEGMENT) throw new Error(f.budget);
    for (const id of e.exact_identifiers as string[]) if (!quotes.some((q) => q.includes(id))) throw new Error(f.identifier);
    if (e.entry_id !== (await deriveEntryId(refSha, e))) throw new Error(f.entryId);
  }
  const markers = new Set<number>();
  for (const o of segment.no_semantic_entry_ordinals) {
    if (o < start || o > end || evidenceOrdinals.has(o) || markers.has(o)) throw new Error(f.markers);
    markers.add(o);
  }
  for (let o = start; o <= end; o++) if (!evidenceOrdinals.has(o) && !markers.has(o)) throw new Error(f.uncovered);
  if (!SEGMENT_ID.test(segment.segment_id) || segment.segment_id !== (await deriveSegmentId(segment as unknown as Record<string, unknown>))) {
    throw new Error(f.segmentId);
  }
}

// An event must carry its entry's label, identifiers and evidence.
export function eventMatchesEntry(event: AtlasStateEvent, entry: AtlasEntry): boolean {
  return (
    event.label === entry.label &&
    canonicalJson(event.exact_identifiers) === canonicalJson(entry.exact_identifiers) &&
    canonicalJson(event.evidence) === canonicalJson(entry.evidence)
  );
}

// ---- the state ledger -------------------------------------------------------------------

export interface ActiveEvent {
  event_id: string;
  kind: string;
  label: string;
  exact_identifiers: string[];
  evidence_ordinals: number[];
}

export function reduceStateEvents(events: readonly AtlasStateEvent[]): AtlasStateEvent[] {
  const seen = new Map<string, string>();
  const active = new Map<string, AtlasStateEvent>();
  for (const ev of events) {
    const text = canonicalJson(ev);
    const prior = seen.get(ev.event_id);
    if (prior !== undefined) {
      if (prior !== text) throw new Error('Atlas state event identity changed');
      continue;
    }
    seen.set(ev.event_id, text);
    if (ev.operation === 'assert') {
      if (ev.target_event_ids.length > 0) throw new Error('Atlas assert event cannot target prior state');
      active.set(ev.event_id, ev);
      continue;
    }
    if (ev.target_event_ids.length !== 1) throw new Error('Atlas resolve/revoke event requires one unambiguous target');
    if (!active.delete(ev.target_event_ids[0])) throw new Error('Atlas state transition targets a non-active event');
  }
  return [...active.values()];
}

export const activeEventView = (ev: AtlasStateEvent): ActiveEvent => ({
  event_id: ev.event_id,
  kind: ev.kind,
  label: ev.label,
  exact_identifiers: ev.exact_identifiers,
  evidence_ordinals: ev.evidence.map((e) => e.ordinal),
});

// Ids appended to a ledger another writer may also have extended: the current ids
// first, then the new ones not already there, in their order.
export function mergeLedgerIds(current: readonly string[], added: readonly string[]): string[] {
  const out = [...new Set(current)];
  for (const id of added) if (!out.includes(id)) out.push(id);
  return out;
}
