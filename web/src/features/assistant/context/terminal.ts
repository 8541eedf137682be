// The turn terminal that closes every cloud turn, and the older single-artifact
// form of condensed context: distillation artifacts bound to the exact messages
// they were made from, their retirements and the per-turn receipts. Every file is
// created append-only under <vault>/.sarvoketra/conduit/; nothing is rewritten or
// deleted. Each failure throws its fixed message.
import { hasExactKeys, isPlainObject, sha256Hex } from '../../../base/encoding';
import { pluginRecordFs, appendOnlyCreate, vaultRoot, type RecordFs } from './fs';
import {
  canonicalContextMessagesSha256,
  canonicalJson,
  conversationRefFor,
  conversationRefSha256,
  type ContextMessage,
} from './identity';

export const CHAT_TURN_TERMINAL_SCHEMA = 'sarvoketra.chat.turn-terminal/v1';
export const CONTEXT_RECEIPT_SCHEMA = 'sarvoketra.conduit.context-receipt/v1';
export const CONTEXT_ARTIFACT_SCHEMA = 'sarvoketra.conduit.context-distillation/v1';
export const CONTEXT_ATLAS_DELIVERY_SCHEMA = 'sarvoketra.conduit.context-atlas-delivery/v1';
export const CONTEXT_ATLAS_BUNDLE_SCHEMA = 'sarvoketra.conduit.context-atlas-bundle/v1';
export const CONTEXT_STATE_SCHEMA = 'sarvoketra.conduit.context-state/v1';
export const CONTEXT_RETIREMENT_SCHEMA = 'sarvoketra.conduit.context-retirement/v1';

const CONDUIT = '.sarvoketra/conduit';

export interface DistillationArtifact {
  schema: typeof CONTEXT_ARTIFACT_SCHEMA;
  artifact_id: string;
  source_start_ordinal: 1;
  source_end_ordinal: number;
  source_message_count: number;
  source_sha256: string;
  content_sha256: string;
  content: string;
  distiller_provider: string;
  distiller_model: string;
  invocation_count: number;
  supersedes_artifact_id: string | null;
}

export interface AtlasDelivery {
  schema: typeof CONTEXT_ATLAS_DELIVERY_SCHEMA;
  delivery_id: string;
  conversation_ref_sha256: string;
  source_start_ordinal: number;
  source_end_ordinal: number;
  source_message_count: number;
  source_sha256: string;
  indexed_through_ordinal: number;
  indexed_prefix_sha256: string;
  content_sha256: string;
  bundle: Record<string, unknown>;
  distiller_provider: string;
  distiller_model: string;
  invocation_count: number;
  supersedes_delivery_id: string | null;
}

export interface DistillationBinding {
  artifact_id: string;
  source_start_ordinal: number;
  source_end_ordinal: number;
  source_sha256: string;
  content_sha256: string;
}

export interface ChatTurnTerminal {
  schema: typeof CHAT_TURN_TERMINAL_SCHEMA;
  context_receipt: { schema: typeof CONTEXT_RECEIPT_SCHEMA; status: 'full' | 'distilled'; distillation: DistillationBinding | null };
  context_artifact: DistillationArtifact | AtlasDelivery | null;
}

export interface ContextState extends DistillationBinding {
  schema: typeof CONTEXT_STATE_SCHEMA;
  conversation_ref_sha256: string;
}

export interface DistillationRecord {
  artifact: DistillationArtifact;
  state: ContextState;
  conversationRef: string;
  conversationRefSha256: string;
  createdAt: string;
}

export type RetirementReason = 'context_state_expired' | 'local_source_changed' | 'schema_superseded_by_context_atlas_v1';

export interface ContextRetirement {
  schema: typeof CONTEXT_RETIREMENT_SCHEMA;
  conversation_ref: string;
  conversation_ref_sha256: string;
  artifact_id: string;
  source_sha256: string;
  content_sha256: string;
  reason: RetirementReason;
  retired_at: string;
}

const ARTIFACT_ID = /^ctxd_[0-9a-f]{40}$/;
const isArtifactId = (v: unknown): v is string => typeof v === 'string' && v.length === 45 && ARTIFACT_ID.test(v);
const isHex64 = (v: unknown): v is string => typeof v === 'string' && v.length === 64 && /^[0-9a-f]{64}$/.test(v);
const isPositiveInt = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 1;
const isNonEmpty = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

const ARTIFACT_KEYS = [
  'schema', 'artifact_id', 'source_start_ordinal', 'source_end_ordinal', 'source_message_count', 'source_sha256',
  'content_sha256', 'content', 'distiller_provider', 'distiller_model', 'invocation_count', 'supersedes_artifact_id',
] as const;

const DELIVERY_KEYS = [
  'schema', 'delivery_id', 'conversation_ref_sha256', 'source_start_ordinal', 'source_end_ordinal', 'source_message_count',
  'source_sha256', 'indexed_through_ordinal', 'indexed_prefix_sha256', 'content_sha256', 'bundle', 'distiller_provider',
  'distiller_model', 'invocation_count', 'supersedes_delivery_id',
] as const;

export async function parseDistillationArtifact(value: unknown): Promise<DistillationArtifact> {
  if (!isPlainObject(value) || !hasExactKeys(value, ARTIFACT_KEYS) || value.schema !== CONTEXT_ARTIFACT_SCHEMA) {
    throw new Error('Context artifact shape is invalid');
  }
  const v = value;
  const ok =
    isArtifactId(v.artifact_id) &&
    v.source_start_ordinal === 1 &&
    isPositiveInt(v.source_end_ordinal) &&
    v.source_message_count === v.source_end_ordinal &&
    isHex64(v.source_sha256) &&
    isHex64(v.content_sha256) &&
    isNonEmpty(v.content) &&
    isNonEmpty(v.distiller_provider) &&
    isNonEmpty(v.distiller_model) &&
    isPositiveInt(v.invocation_count) &&
    (v.supersedes_artifact_id === null || isArtifactId(v.supersedes_artifact_id));
  if (!ok || (await sha256Hex(v.content as string)) !== v.content_sha256) throw new Error('Context artifact is invalid');
  const out = {} as Record<string, unknown>;
  for (const k of ARTIFACT_KEYS) out[k] = v[k];
  return out as unknown as DistillationArtifact;
}

export async function parseAtlasDelivery(value: unknown): Promise<AtlasDelivery> {
  const fail = (): never => {
    throw new Error('Davorad Ivizo delivery is invalid');
  };
  if (!isPlainObject(value) || !hasExactKeys(value, DELIVERY_KEYS) || value.schema !== CONTEXT_ATLAS_DELIVERY_SCHEMA) return fail();
  const v = value;
  const ok =
    isArtifactId(v.delivery_id) &&
    isHex64(v.conversation_ref_sha256) &&
    isPositiveInt(v.source_start_ordinal) &&
    isPositiveInt(v.source_end_ordinal) &&
    (v.source_end_ordinal as number) >= (v.source_start_ordinal as number) &&
    v.source_message_count === (v.source_end_ordinal as number) - (v.source_start_ordinal as number) + 1 &&
    isHex64(v.source_sha256) &&
    v.indexed_through_ordinal === v.source_end_ordinal &&
    isHex64(v.indexed_prefix_sha256) &&
    isHex64(v.content_sha256) &&
    isPlainObject(v.bundle) &&
    v.bundle.schema === CONTEXT_ATLAS_BUNDLE_SCHEMA &&
    isNonEmpty(v.distiller_provider) &&
    isNonEmpty(v.distiller_model) &&
    isPositiveInt(v.invocation_count) &&
    (v.supersedes_delivery_id === null || isArtifactId(v.supersedes_delivery_id));
  if (!ok) return fail();
  let digest: string;
  try {
    digest = await sha256Hex(canonicalJson(v.bundle));
  } catch {
    return fail();
  }
  if (digest !== v.content_sha256) fail();
  const out = {} as Record<string, unknown>;
  for (const k of DELIVERY_KEYS) out[k] = v[k];
  return out as unknown as AtlasDelivery;
}

const isDelivery = (a: DistillationArtifact | AtlasDelivery): a is AtlasDelivery => a.schema === CONTEXT_ATLAS_DELIVERY_SCHEMA;

export function bindingOf(a: DistillationArtifact | AtlasDelivery): DistillationBinding {
  return {
    artifact_id: isDelivery(a) ? a.delivery_id : a.artifact_id,
    source_start_ordinal: a.source_start_ordinal,
    source_end_ordinal: a.source_end_ordinal,
    source_sha256: a.source_sha256,
    content_sha256: a.content_sha256,
  };
}

const BINDING_KEYS = ['artifact_id', 'source_start_ordinal', 'source_end_ordinal', 'source_sha256', 'content_sha256'] as const;

export async function parseChatTurnTerminal(value: unknown): Promise<ChatTurnTerminal> {
  if (!isPlainObject(value) || !hasExactKeys(value, ['schema', 'context_receipt', 'context_artifact']) || value.schema !== CHAT_TURN_TERMINAL_SCHEMA) {
    throw new Error('Chat terminal payload shape is invalid');
  }
  const receipt = value.context_receipt;
  if (
    !isPlainObject(receipt) ||
    !hasExactKeys(receipt, ['schema', 'status', 'distillation']) ||
    receipt.schema !== CONTEXT_RECEIPT_SCHEMA ||
    (receipt.status !== 'full' && receipt.status !== 'distilled')
  ) {
    throw new Error('Chat terminal context receipt is invalid');
  }
  if (receipt.status === 'full') {
    if (value.context_artifact !== null || receipt.distillation !== null) {
      throw new Error('Full context terminal cannot carry a distillation artifact');
    }
    return { schema: CHAT_TURN_TERMINAL_SCHEMA, context_receipt: { schema: CONTEXT_RECEIPT_SCHEMA, status: 'full', distillation: null }, context_artifact: null };
  }
  const raw = value.context_artifact;
  const artifact =
    isPlainObject(raw) && raw.schema === CONTEXT_ATLAS_DELIVERY_SCHEMA ? await parseAtlasDelivery(raw) : await parseDistillationArtifact(raw);
  const binding = bindingOf(artifact);
  const d = receipt.distillation;
  if (!isPlainObject(d) || !hasExactKeys(d, BINDING_KEYS) || BINDING_KEYS.some((k) => d[k] !== binding[k])) {
    throw new Error('Distilled context terminal is inconsistent');
  }
  return {
    schema: CHAT_TURN_TERMINAL_SCHEMA,
    context_receipt: { schema: CONTEXT_RECEIPT_SCHEMA, status: 'distilled', distillation: binding },
    context_artifact: artifact,
  };
}

// ---- artifact files -------------------------------------------------------------

interface ConversationIds {
  ref: string;
  refSha: string;
  base: string;
}

async function idsFor(vault: string, filename: string): Promise<ConversationIds> {
  const ref = conversationRefFor(filename);
  const refSha = await conversationRefSha256(ref);
  return { ref, refSha, base: `${vaultRoot(vault)}/${CONDUIT}` };
}

function stateOf(artifact: DistillationArtifact, refSha: string): ContextState {
  return { schema: CONTEXT_STATE_SCHEMA, conversation_ref_sha256: refSha, ...bindingOf(artifact) };
}

const FRONT_KEYS = [
  'schema', 'artifact_id', 'conversation_ref', 'conversation_ref_sha256', 'source_start_ordinal', 'source_end_ordinal',
  'source_message_count', 'source_sha256', 'content_sha256', 'distiller_provider', 'distiller_model', 'invocation_count',
  'supersedes_artifact_id', 'created_at',
] as const;

export function artifactMarkdown(record: DistillationRecord): string {
  const values: Record<string, unknown> = { ...record.artifact, conversation_ref: record.conversationRef, conversation_ref_sha256: record.conversationRefSha256, created_at: record.createdAt };
  const lines = FRONT_KEYS.map((k) => `${k}: ${JSON.stringify(values[k])}`);
  return `---\n${lines.join('\n')}\nindexing: excluded\nrecall: excluded\n---\n\n${record.artifact.content}`;
}

export async function parseArtifactMarkdown(text: string): Promise<DistillationRecord> {
  const invalid = () => new Error('Context artifact is invalid');
  if (!text.startsWith('---\n')) throw invalid();
  const close = text.indexOf('\n---\n\n', 3);
  if (close < 0) throw invalid();
  const lines = text.slice(4, close).split('\n');
  const expected = [...FRONT_KEYS, 'indexing', 'recall'];
  if (lines.length !== expected.length) throw invalid();
  const values: Record<string, unknown> = {};
  lines.forEach((line, i) => {
    const key = expected[i];
    if (!line.startsWith(`${key}: `)) throw invalid();
    const rawValue = line.slice(key.length + 2);
    if (key === 'indexing' || key === 'recall') {
      if (rawValue !== 'excluded') throw invalid();
      return;
    }
    try {
      values[key] = JSON.parse(rawValue);
    } catch {
      throw invalid();
    }
  });
  const content = text.slice(close + 6);
  const { conversation_ref, conversation_ref_sha256, created_at, ...rest } = values;
  const artifact = await parseDistillationArtifact({ ...rest, content });
  if (typeof conversation_ref !== 'string' || !isHex64(conversation_ref_sha256) || !isNonEmpty(created_at)) throw invalid();
  return { artifact, state: stateOf(artifact, conversation_ref_sha256), conversationRef: conversation_ref, conversationRefSha256: conversation_ref_sha256, createdAt: created_at };
}

const sameArtifact = (a: DistillationRecord, b: DistillationRecord) =>
  a.conversationRef === b.conversationRef &&
  a.conversationRefSha256 === b.conversationRefSha256 &&
  canonicalJson(a.artifact) === canonicalJson(b.artifact);

async function sourceMatches(artifact: { source_end_ordinal: number; source_sha256: string }, history: readonly ContextMessage[]): Promise<boolean> {
  if (artifact.source_end_ordinal > history.length) return false;
  return (await canonicalContextMessagesSha256(history.slice(0, artifact.source_end_ordinal))) === artifact.source_sha256;
}

export interface PersistedTerminal {
  terminal: ChatTurnTerminal;
  active: DistillationRecord | null;
  atlasDelivery: AtlasDelivery | null;
}

export async function persistChatTurnTerminal(
  vault: string,
  filename: string,
  stableEventId: string,
  step: number,
  history: readonly ContextMessage[],
  value: unknown,
  fs: RecordFs = pluginRecordFs,
): Promise<PersistedTerminal> {
  if (!vault || typeof stableEventId !== 'string' || !/^chat_[0-9a-f]{32}$/.test(stableEventId) || !Number.isSafeInteger(step) || step < 0) {
    throw new Error('Chat terminal local persistence identity is invalid');
  }
  const terminal = await parseChatTurnTerminal(value);
  const ids = await idsFor(vault, filename);
  let active: DistillationRecord | null = null;
  let atlasDelivery: AtlasDelivery | null = null;
  const artifact = terminal.context_artifact;
  if (artifact && isDelivery(artifact)) {
    atlasDelivery = artifact;
  } else if (artifact) {
    if (!(await sourceMatches(artifact, history))) throw new Error('Context artifact does not match the local original history');
    const retirement = `${ids.base}/context-retirements/${ids.refSha}/${artifact.artifact_id}.json`;
    if (await fs.exists(retirement)) throw new Error('A retired context artifact cannot become active again');
    const path = `${ids.base}/context-distillations/${ids.refSha}/${artifact.artifact_id}.md`;
    const fresh: DistillationRecord = {
      artifact,
      state: stateOf(artifact, ids.refSha),
      conversationRef: ids.ref,
      conversationRefSha256: ids.refSha,
      createdAt: new Date().toISOString(),
    };
    const existingRecord = async (text: string) => {
      const rec = await parseArtifactMarkdown(text).catch(() => null);
      if (!rec || !sameArtifact(rec, fresh)) throw new Error('append-only context artifact changed during replay');
      return rec;
    };
    if (await fs.exists(path)) {
      active = await existingRecord(await fs.readText(path));
    } else {
      try {
        await appendOnlyCreate(fs, path, artifactMarkdown(fresh));
        active = fresh;
      } catch (e) {
        if (!(await fs.exists(path))) throw e;
        active = await existingRecord(await fs.readText(path));
      }
    }
  }
  const receipt = `${ids.base}/context-receipts/${ids.refSha}/${stableEventId}_${step}.json`;
  await appendOnlyCreate(fs, receipt, JSON.stringify(terminal));
  return { terminal, active, atlasDelivery };
}

// ---- retirements and the active artifact ------------------------------------------

const RETIREMENT_KEYS = ['schema', 'conversation_ref', 'conversation_ref_sha256', 'artifact_id', 'source_sha256', 'content_sha256', 'reason', 'retired_at'] as const;
const REASONS = new Set(['context_state_expired', 'local_source_changed', 'schema_superseded_by_context_atlas_v1']);

function parseRetirement(text: string): ContextRetirement | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isPlainObject(v) || !hasExactKeys(v, RETIREMENT_KEYS) || v.schema !== CONTEXT_RETIREMENT_SCHEMA) return null;
  if (typeof v.conversation_ref !== 'string' || !isHex64(v.conversation_ref_sha256) || !isArtifactId(v.artifact_id)) return null;
  if (!isHex64(v.source_sha256) || !isHex64(v.content_sha256) || typeof v.reason !== 'string' || !REASONS.has(v.reason) || !isNonEmpty(v.retired_at)) return null;
  return v as unknown as ContextRetirement;
}

export async function retireActiveContextArtifact(
  vault: string,
  filename: string,
  record: DistillationRecord,
  reason: RetirementReason = 'context_state_expired',
  fs: RecordFs = pluginRecordFs,
): Promise<void> {
  const ids = await idsFor(vault, filename);
  const a = record.artifact;
  const s = record.state;
  const bound =
    record.conversationRef === ids.ref &&
    record.conversationRefSha256 === ids.refSha &&
    s.conversation_ref_sha256 === ids.refSha &&
    BINDING_KEYS.every((k) => s[k] === bindingOf(a)[k]);
  if (!bound) throw new Error('Context retirement does not match the active conversation binding');
  const path = `${ids.base}/context-retirements/${ids.refSha}/${a.artifact_id}.json`;
  const retirement: ContextRetirement = {
    schema: CONTEXT_RETIREMENT_SCHEMA,
    conversation_ref: ids.ref,
    conversation_ref_sha256: ids.refSha,
    artifact_id: a.artifact_id,
    source_sha256: a.source_sha256,
    content_sha256: a.content_sha256,
    reason,
    retired_at: new Date().toISOString(),
  };
  const same = (text: string) => {
    const r = parseRetirement(text);
    return r !== null && RETIREMENT_KEYS.every((k) => k === 'retired_at' || r[k] === retirement[k]);
  };
  try {
    await appendOnlyCreate(fs, path, JSON.stringify(retirement), same);
  } catch (e) {
    if ((e as Error).message.startsWith('append-only context record changed')) {
      throw new Error('append-only context retirement changed during replay');
    }
    throw e;
  }
}

export async function loadActiveContextArtifact(
  vault: string,
  filename: string,
  history: readonly ContextMessage[],
  fs: RecordFs = pluginRecordFs,
): Promise<DistillationRecord | null> {
  const ids = await idsFor(vault, filename);
  const artifactDir = `${ids.base}/context-distillations/${ids.refSha}`;
  const names = ((await fs.listFiles(artifactDir)) ?? []).filter((n) => n.endsWith('.md')).sort();
  const records: DistillationRecord[] = [];
  const invalid: string[] = [];
  for (const name of names) {
    const rec = await parseArtifactMarkdown(await fs.readText(`${artifactDir}/${name}`)).catch(() => null);
    if (!rec || rec.conversationRef !== ids.ref || rec.conversationRefSha256 !== ids.refSha) invalid.push(name);
    else records.push(rec);
  }
  if (invalid.length > 0) throw new Error(`Context artifact audit chain contains invalid records: ${invalid.join(', ')}`);
  const byId = new Map<string, DistillationRecord>();
  for (const r of records) {
    if (byId.has(r.artifact.artifact_id)) throw new Error('Context artifact audit chain contains duplicate identities');
    byId.set(r.artifact.artifact_id, r);
  }
  const pred = (r: DistillationRecord) => r.artifact.supersedes_artifact_id;
  for (const r of records) {
    const p = pred(r);
    if (p !== null && !byId.has(p)) throw new Error('Context artifact audit chain has a dangling predecessor');
  }
  for (const r of records) {
    const seen = new Set<string>();
    for (let cur: DistillationRecord | undefined = r; cur; cur = pred(cur) === null ? undefined : byId.get(pred(cur)!)) {
      if (seen.has(cur.artifact.artifact_id)) throw new Error('Context artifact audit chain contains a cycle');
      seen.add(cur.artifact.artifact_id);
    }
  }
  for (const r of records) {
    const p = pred(r);
    if (p !== null && r.artifact.source_end_ordinal <= byId.get(p)!.artifact.source_end_ordinal) {
      throw new Error('Context artifact audit chain does not advance continuously');
    }
  }

  const retirementDir = `${ids.base}/context-retirements/${ids.refSha}`;
  const retired = new Set<string>();
  for (const name of ((await fs.listFiles(retirementDir)) ?? []).filter((n) => n.endsWith('.json')).sort()) {
    const r = parseRetirement(await fs.readText(`${retirementDir}/${name}`));
    if (!r || r.conversation_ref !== ids.ref || r.conversation_ref_sha256 !== ids.refSha) {
      throw new Error('Context retirement was placed under a different conversation owner');
    }
    if (retired.has(r.artifact_id)) throw new Error('Context retirement audit contains duplicate identities');
    const a = byId.get(r.artifact_id);
    if (!a || a.artifact.source_sha256 !== r.source_sha256 || a.artifact.content_sha256 !== r.content_sha256) {
      throw new Error('Context retirement audit does not match its artifact');
    }
    retired.add(r.artifact_id);
  }
  // A retired artifact retires everything it superseded.
  const dead = new Set<string>();
  for (const id of retired) {
    for (let cur: string | null = id; cur !== null && !dead.has(cur); cur = pred(byId.get(cur)!)) dead.add(cur);
  }
  const live = records.filter((r) => !dead.has(r.artifact.artifact_id));
  if (live.length === 0) return null;
  const liveIds = new Set(live.map((r) => r.artifact.artifact_id));
  const superseded = new Set(live.map(pred).filter((p): p is string => p !== null && liveIds.has(p)));
  const leaves = live.filter((r) => !superseded.has(r.artifact.artifact_id));
  if (leaves.length !== 1) throw new Error('Context artifact chain has parallel or missing active leaves');
  const roots = live.filter((r) => pred(r) === null || !liveIds.has(pred(r)!));
  if (roots.length !== 1) throw new Error('Context artifact audit chain must have exactly one active root');
  const reached = new Set<string>();
  let cur: DistillationRecord | undefined = leaves[0];
  while (cur && liveIds.has(cur.artifact.artifact_id)) {
    reached.add(cur.artifact.artifact_id);
    const p = pred(cur);
    cur = p === null ? undefined : byId.get(p);
  }
  if (reached.size !== live.length || !reached.has(roots[0].artifact.artifact_id)) {
    throw new Error('Context artifact audit chain contains detached active records');
  }
  const leaf = leaves[0];
  if (!(await sourceMatches(leaf.artifact, history))) {
    await retireActiveContextArtifact(vault, filename, leaf, 'local_source_changed', fs);
    return null;
  }
  return leaf;
}
