// Step lines: one short line per capability call the assistant made (what it
// found, read, wrote), with references to what it touched. Derived from the call's
// descriptor and result, merged when adjacent lines say the same thing, anchored
// after the answer text shown at the moment of the step, and labelled.
import { lastComponent, vaultRoot as rootOf } from '../../../base/paths';
import { isPlainObject } from '../../../base/encoding';
import { gateStepRefs, isChatFilename, isHex64, isEntryId, isSafeVaultRelativePath, isSessionId, sanitizePersistedStepRefs, sanitizeStepLocator, type ChatOrdinalStepRef, type StepRef, type VaultStepRef } from './refs';
import { STEP_KINDS, type NarrativeAction, type StepKind } from './kinds';

export type StepScope = 'current_project' | 'previous_project';

export interface StepLine {
  kind: StepKind;
  count?: number;
  name?: string;
  path?: string;
  dropped?: number;
  onDevice: boolean;
  failed?: boolean;
  detail?: string;
  scope?: StepScope;
  refs?: StepRef[];
}

export interface CapabilityDescriptorLike {
  execution_locus?: string | null;
}

export interface CapabilityResultLike {
  status: 'ok' | 'partial' | 'failed' | string;
  output?: Record<string, unknown> | null;
  error?: { code?: unknown; message?: unknown } | null;
}

const REHYDRATION_SCHEMAS = ['sarvoketra.conduit.context-rehydration/v1', 'sarvoketra.conduit.context-atlas-rehydration/v1'];
const LOOKUP_SCHEMA = 'sarvoketra.conduit.context-lookup/v1';
const ATLAS_REHYDRATION_SCHEMA = 'sarvoketra.conduit.context-atlas-rehydration/v1';

function lastSegment(path: string): string {
  return lastComponent(path);
}

function candidateList(output: Record<string, unknown>): unknown[] | null {
  for (const key of ['hits', 'results', 'entries']) if (Array.isArray(output[key])) return output[key] as unknown[];
  return null;
}

export function deriveStepLine(descriptor: CapabilityDescriptorLike, result: CapabilityResultLike): StepLine {
  const onDevice = descriptor.execution_locus === 'client';
  const output = isPlainObject(result.output) ? result.output : {};
  if (result.status === 'failed') {
    const parts = [result.error?.code, result.error?.message].filter((p): p is string => typeof p === 'string' && p !== '');
    const line: StepLine = { kind: 'ran', count: 1, onDevice, failed: true };
    if (parts.length > 0) line.detail = parts.join(': ');
    return line;
  }
  const list = candidateList(output);
  if (list) return { kind: 'searched', count: list.length, onDevice };
  if (Array.isArray(output.groups)) {
    let count = 0;
    for (const g of output.groups) if (isPlainObject(g) && Array.isArray(g.hits)) count += g.hits.length;
    let dropped = 0;
    if (Array.isArray(output.errors)) {
      for (const e of output.errors) {
        if (!isPlainObject(e) || e.error_code !== 'projection_rejected' || !isPlainObject(e.details)) continue;
        const n = e.details.dropped_hits;
        if (typeof n === 'number' && Number.isFinite(n)) dropped += n;
      }
    }
    const line: StepLine = { kind: 'searched', count, onDevice };
    if (dropped > 0) line.dropped = dropped;
    return line;
  }
  if (typeof output.schema === 'string' && REHYDRATION_SCHEMAS.includes(output.schema) && Array.isArray(output.messages) && output.history_unchanged === true) {
    return { kind: 'rehydrated', count: output.messages.length, onDevice };
  }
  if (typeof output.content === 'string') return { kind: 'read', count: 1, onDevice };
  if (typeof output.disposition === 'string' && typeof output.path === 'string') {
    return { kind: 'wrote', name: lastSegment(output.path), path: output.path, onDevice };
  }
  if (typeof output.deck_path === 'string' || typeof output.deck_mode === 'string') return { kind: 'deck', onDevice };
  return { kind: 'ran', count: 1, onDevice };
}

const isAbsoluteRoot = (root: string) => root.startsWith('/') || /^[A-Za-z]:[\\/]/.test(root) || root.startsWith('//') || root.startsWith('\\\\');
const isAbsolutePath = (p: string) => p.startsWith('/') || /^[A-Za-z]:\//.test(p);

// A candidate path made Vault-relative, or null when it cannot be trusted.
export function toTrustedVaultRelativePath(vaultRoot: string, path: unknown): string | null {
  if (typeof path !== 'string' || path === '' || path.includes('\\') || path.includes('\0')) return null;
  if (path.split('/').includes('..')) return null;
  const root = rootOf(vaultRoot);
  if (!isAbsoluteRoot(root)) return null;
  let rel = path;
  if (isAbsolutePath(path)) rel = path.startsWith(`${root}/`) ? path.slice(root.length + 1) : '';
  return isSafeVaultRelativePath(rel) ? rel : null;
}

function firstString(obj: Record<string, unknown>, keys: readonly string[]): string | undefined {
  for (const k of keys) {
    const v = obj[k];
    if (typeof v === 'string' && v !== '') return v;
  }
  return undefined;
}

function chatRef(owner: Record<string, unknown>, item: Record<string, unknown>, withExtras: boolean): ChatOrdinalStepRef | null {
  if (!Number.isSafeInteger(item.ordinal) || (item.ordinal as number) < 1) return null;
  if (!isHex64(item.message_content_sha256) || !isHex64(item.source_prefix_sha256_through_ordinal)) return null;
  const ref: ChatOrdinalStepRef = {
    kind: 'chat_ordinal',
    chat_filename: owner.chat_filename as string,
    context_session_id: owner.context_session_id as string,
    conversation_ref_sha256: owner.conversation_ref_sha256 as string,
    ordinal: item.ordinal as number,
    message_content_sha256: item.message_content_sha256,
    source_prefix_sha256_through_ordinal: item.source_prefix_sha256_through_ordinal,
  };
  if (withExtras && isEntryId(item.entry_id)) ref.entry_id = item.entry_id;
  if (withExtras && typeof item.label === 'string') ref.label = item.label;
  return ref;
}

const ownerValid = (o: Record<string, unknown>) => isHex64(o.conversation_ref_sha256) && isSessionId(o.context_session_id) && isChatFilename(o.chat_filename);

function refsFromOutput(output: Record<string, unknown>, vaultRoot: string): StepRef[] {
  if (output.schema === LOOKUP_SCHEMA && ownerValid(output) && Array.isArray(output.hits)) {
    return output.hits.flatMap((h) => (isPlainObject(h) ? [chatRef(output, h, true)] : [])).filter((r): r is ChatOrdinalStepRef => r !== null);
  }
  if (output.schema === ATLAS_REHYDRATION_SCHEMA && ownerValid(output) && Array.isArray(output.message_refs)) {
    return output.message_refs.flatMap((h) => (isPlainObject(h) ? [chatRef(output, h, false)] : [])).filter((r): r is ChatOrdinalStepRef => r !== null);
  }
  let candidates: unknown[] | null = candidateList(output);
  if (!candidates && Array.isArray(output.groups)) {
    candidates = output.groups.flatMap((g) => (isPlainObject(g) && Array.isArray(g.hits) ? g.hits : []));
  }
  if (!candidates && typeof output.path === 'string') candidates = [output];
  if (!candidates && typeof output.deck_path === 'string') candidates = [{ ...output, path: output.deck_path }];
  const refs: StepRef[] = [];
  for (const c of candidates ?? []) {
    if (!isPlainObject(c)) continue;
    const path = toTrustedVaultRelativePath(vaultRoot, typeof c.file_path === 'string' ? c.file_path : c.path);
    if (path === null) continue;
    const ref: VaultStepRef = { path, label: firstString(c, ['title', 'filename', 'name']) ?? lastSegment(path) };
    const locator = sanitizeStepLocator(c.locator);
    if (locator) ref.locator = locator;
    const revision = firstString(c, ['revision_marker', 'revision', 'entry_revision', 'new_revision', 'content_sha256']);
    if (revision !== undefined) ref.revision = revision;
    refs.push(ref);
  }
  return refs;
}

export function attachStepRefs(line: StepLine, result: CapabilityResultLike, vaultRoot: string): StepLine {
  if (result.status !== 'ok' || !isPlainObject(result.output)) return line;
  const refs = refsFromOutput(result.output, vaultRoot);
  if (refs.length === 0) return line.kind === 'searched' ? { ...line, count: 0 } : line;
  const out: StepLine = { ...line, refs: gateStepRefs(refs) };
  if (line.kind === 'searched') out.count = refs.length;
  return out;
}

// ---- merging and anchoring ----------------------------------------------------

function foldable(prev: StepLine, next: StepLine): boolean {
  return (
    prev.kind === next.kind &&
    Boolean(prev.failed) === Boolean(next.failed) &&
    prev.kind !== 'wrote' &&
    prev.kind !== 'distilled' &&
    prev.onDevice === next.onDevice &&
    prev.count !== undefined &&
    next.count !== undefined
  );
}

export function mergeAdjacentSteps(lines: readonly StepLine[]): StepLine[] {
  const out: StepLine[] = [];
  for (const line of lines) {
    const prev = out[out.length - 1];
    if (!prev || !foldable(prev, line)) {
      out.push(line);
      continue;
    }
    const merged: StepLine = { ...prev, count: prev.count! + line.count! };
    const dropped = (prev.dropped ?? 0) + (line.dropped ?? 0);
    if (dropped > 0) merged.dropped = dropped;
    else delete merged.dropped;
    if (prev.refs || line.refs) merged.refs = gateStepRefs([...(prev.refs ?? []), ...(line.refs ?? [])]);
    out[out.length - 1] = merged;
  }
  return out;
}

export interface AnchoredStep {
  line: StepLine;
  afterContent: number;
}

export function appendNarrativeStepAfterVisibleText(line: StepLine, anchor: number, flush: () => void, push: (step: AnchoredStep) => void): void {
  flush();
  push({ line, afterContent: Number.isFinite(anchor) ? Math.max(0, Math.trunc(anchor)) : 0 });
}

export function mergeAnchoredSteps(steps: readonly AnchoredStep[]): AnchoredStep[] {
  const out: AnchoredStep[] = [];
  for (let i = 0; i < steps.length; ) {
    let j = i;
    while (j < steps.length && steps[j].afterContent === steps[i].afterContent) j++;
    for (const line of mergeAdjacentSteps(steps.slice(i, j).map((s) => s.line))) out.push({ line, afterContent: steps[i].afterContent });
    i = j;
  }
  return out;
}

// ---- labels ---------------------------------------------------------------------

export const stepLineKey = (kind: StepKind) => `chat.step_${kind}`;

export type Translate = (key: string, values?: Record<string, unknown>) => string;

export function formatNarrativeAction(action: NarrativeAction, translate: Translate): { label: string; meta: string } {
  const s = action.semantic;
  if (!s) return { label: action.label ?? '', meta: action.meta ?? '' };
  let label = translate(stepLineKey(s.kind), { count: s.count === undefined ? '' : String(s.count), name: s.name ?? '' });
  if (s.dropped !== undefined && s.dropped > 0) label += ` · ${translate('chat.step_withheld', { count: String(s.dropped) })}`;
  const meta = [
    s.scope === 'current_project' ? translate('chat.step_scope_current') : s.scope === 'previous_project' ? translate('chat.step_scope_previous') : '',
    s.onDevice ? translate('chat.step_on_device') : '',
  ].filter((p) => p !== '');
  return { label, meta: meta.join(' · ') };
}

// ---- the persisted step record of a Dodi run ----------------------------------------

export interface FlowStepRecord {
  kind: StepKind;
  count?: number;
  name?: string;
  dropped?: number;
  onDevice: boolean;
  scope?: StepScope;
  refs?: StepRef[];
  status: 'success' | 'error';
  detail?: string;
}

export function sanitizeFlowStepRecord(v: unknown): FlowStepRecord | null {
  if (!isPlainObject(v) || typeof v.kind !== 'string' || !(STEP_KINDS as readonly string[]).includes(v.kind)) return null;
  if (typeof v.onDevice !== 'boolean' || (v.status !== 'success' && v.status !== 'error')) return null;
  const out: FlowStepRecord = { kind: v.kind as StepKind, onDevice: v.onDevice, status: v.status };
  const count = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) && n >= 0 ? Math.trunc(n) : undefined);
  if (count(v.count) !== undefined) out.count = count(v.count);
  if (typeof v.name === 'string') out.name = v.name.slice(0, 180);
  if (count(v.dropped) !== undefined) out.dropped = count(v.dropped);
  if (v.scope === 'current_project' || v.scope === 'previous_project') out.scope = v.scope;
  const refs = sanitizePersistedStepRefs(v.refs);
  if (refs) out.refs = refs;
  if (typeof v.detail === 'string') out.detail = v.detail.slice(0, 500);
  return out;
}

// The step record of a finished line (the path of a written file stays in memory).
export function flowStepRecordOf(line: StepLine): FlowStepRecord {
  const { path: _path, failed, ...rest } = line;
  return sanitizeFlowStepRecord({ ...rest, status: failed ? 'error' : 'success' })!;
}
