// The long-conversation index kept next to a conversation in the Vault: the
// manifest (compare-and-swap, divergences isolated), the message manifest rebuilt
// from the local messages, append-only segments and state events, session claims
// between copies of a history file, deliveries verified against the local
// messages and activated in two phases, lookups and exact read-backs.
import { codePointLength, hasExactKeys, isPlainObject, sha256Hex } from '../../../base/encoding';
import { appendOnlyCreate, pluginRecordFs, vaultRoot, type RecordFs } from './fs';
import {
  canonicalContextMessagesSha256,
  canonicalJson,
  conversationRefFor,
  conversationRefSha256,
  parseContextMessagesFromHistoryMarkdown,
  readFrontmatterScalar,
  type ContextMessage,
} from './identity';
import { CONTEXT_ATLAS_BUNDLE_SCHEMA, loadActiveContextArtifact, persistChatTurnTerminal, retireActiveContextArtifact, type AtlasDelivery } from './terminal';
import {
  activeEventView,
  CONTEXT_ATLAS_ACK_SCHEMA,
  CONTEXT_ATLAS_COMMITTED_SCHEMA,
  CONTEXT_ATLAS_CONFLICT_SCHEMA,
  CONTEXT_ATLAS_HISTORY_CONFLICT_SCHEMA,
  CONTEXT_ATLAS_HISTORY_RESOLUTION_SCHEMA,
  CONTEXT_ATLAS_MANIFEST_SCHEMA,
  CONTEXT_ATLAS_MESSAGE_MANIFEST_SCHEMA,
  CONTEXT_ATLAS_REHYDRATION_SCHEMA,
  CONTEXT_ATLAS_OWNER_SCHEMA,
  CONTEXT_ATLAS_CLIENT_STATE_SCHEMA,
  CONTEXT_CONTINUITY_CONTROL_SCHEMA,
  CONTEXT_ATLAS_RETIREMENT_SCHEMA,
  CONTEXT_ATLAS_SEGMENT_SCHEMA,
  CONTEXT_ATLAS_SESSION_CLAIM_SCHEMA,
  CONTEXT_ATLAS_STATE_EVENT_SCHEMA,
  CONTEXT_LOOKUP_SCHEMA,
  CONTINUITY_POLICIES,
  creationIdentity,
  DELIVERY_FAULTS,
  deriveEventId,
  ENTRY_KINDS,
  EVENT_ID,
  eventMatchesEntry,
  identifiersOf,
  isEventShape,
  isHex64,
  isSafeFrom,
  isSegmentShape,
  MANIFEST_STATUSES,
  MAX_REHYDRATE_MESSAGES,
  mergeLedgerIds,
  messageStubs,
  nextLogicalTime,
  parseRecordEnvelope,
  parseSessionEnvelope,
  rangeSha256,
  recordEnvelopeText,
  reduceStateEvents,
  RETIREMENT_REASONS,
  SEGMENT_ID,
  sessionEnvelopeText,
  sourcePrefixSha256ThroughOrdinal,
  STORED_FAULTS,
  termsOf,
  verifySegment,
  type ActiveEvent,
  type AtlasSegment,
  type AtlasStateEvent,
  type ContinuityPolicy,
  type ManifestStatus,
  type MessageStub,
  type RecordOwner,
  type RetirementReason,
} from './atlas-records';

export const ATLAS_DIR = '.sarvoketra/conduit/context-atlas';
export const WORKING_VIEW_HEADER = '[Zodorur Atlas active state; labels are navigation hints, not evidence]';

export interface AtlasManifest {
  schema: typeof CONTEXT_ATLAS_MANIFEST_SCHEMA;
  conversation_ref: string;
  conversation_ref_sha256: string;
  context_session_id: string;
  revision: number;
  status: ManifestStatus;
  indexed_through_ordinal: number;
  indexed_prefix_sha256: string;
  segment_ids: string[];
  state_event_ids: string[];
  committed_receipt_ref: string | null;
  context_continuity_policy: ContinuityPolicy;
  updated_at: string;
}

export interface ActiveAtlas {
  manifest: AtlasManifest;
  stubs: MessageStub[];
  segments: AtlasSegment[];
  events: AtlasStateEvent[];
  activeEvents: AtlasStateEvent[];
}

export interface AtlasIds {
  vault: string;
  chatFilename: string;
  ref: string;
  refSha: string;
  createdAt: string;
  dir: string;
  atlasRoot: string;
}

export async function atlasIds(vault: string, chatFilename: string): Promise<AtlasIds> {
  const ref = conversationRefFor(chatFilename);
  const refSha = await conversationRefSha256(ref);
  const createdAt = creationIdentity(ref);
  const atlasRoot = `${vaultRoot(vault)}/${ATLAS_DIR}`;
  return { vault: vaultRoot(vault), chatFilename, ref, refSha, createdAt, dir: `${atlasRoot}/${refSha}`, atlasRoot };
}

const manifestPath = (ids: AtlasIds) => `${ids.dir}/manifest.md`;
const messageManifestPath = (ids: AtlasIds) => `${ids.dir}/message-manifest.md`;
const segmentPath = (ids: AtlasIds, id: string) => `${ids.dir}/segments/${id}.md`;
const eventPath = (ids: AtlasIds, id: string) => `${ids.dir}/state-events/${id}.md`;
export const maintenancePointerPath = (ids: AtlasIds) => `${ids.dir}/maintenance-pending.json`;

const emptyPrefix = () => canonicalContextMessagesSha256([]);

// ---- manifest records ---------------------------------------------------------------------

function parseManifest(text: string, ids: AtlasIds): AtlasManifest {
  const p = parseRecordEnvelope(text, CONTEXT_ATLAS_MANIFEST_SCHEMA);
  const policy = p.context_continuity_policy ?? 'ask';
  if (!(CONTINUITY_POLICIES as readonly unknown[]).includes(policy)) throw new Error('Atlas continuity policy is invalid');
  const ids1 = (v: unknown, re: RegExp) => Array.isArray(v) && v.every((x) => typeof x === 'string' && re.test(x)) && new Set(v).size === v.length;
  const ok =
    p.conversation_ref === ids.ref &&
    p.conversation_ref_sha256 === ids.refSha &&
    typeof p.context_session_id === 'string' &&
    isSafeFrom(p.revision, 1) &&
    (MANIFEST_STATUSES as readonly unknown[]).includes(p.status) &&
    isSafeFrom(p.indexed_through_ordinal, 0) &&
    isHex64(p.indexed_prefix_sha256) &&
    ids1(p.segment_ids, SEGMENT_ID) &&
    ids1(p.state_event_ids, EVENT_ID) &&
    (p.committed_receipt_ref === null || (typeof p.committed_receipt_ref === 'string' && p.committed_receipt_ref !== '')) &&
    typeof p.updated_at === 'string';
  if (!ok) throw new Error('Atlas manifest is invalid');
  return { ...(p as unknown as AtlasManifest), context_continuity_policy: policy as ContinuityPolicy };
}

function ownerOf(ids: AtlasIds, sessionId: string, through: number, prefix: string): RecordOwner {
  return {
    conversation_ref: ids.ref,
    conversation_ref_sha256: ids.refSha,
    context_session_id: sessionId,
    indexed_through_ordinal: through,
    indexed_prefix_sha256: prefix,
    created_at: ids.createdAt,
  };
}

function manifestText(ids: AtlasIds, m: AtlasManifest): string {
  return recordEnvelopeText(CONTEXT_ATLAS_MANIFEST_SCHEMA, ownerOf(ids, m.context_session_id, m.indexed_through_ordinal, m.indexed_prefix_sha256), m as unknown as Record<string, unknown>);
}

const readOrNull = async (fs: RecordFs, path: string) => ((await fs.exists(path)) ? fs.readText(path) : null);

async function removeIfLeft(fs: RecordFs, path: string) {
  if (await fs.exists(path).catch(() => false)) await fs.remove(path).catch(() => undefined);
}

// Records what a lost manifest write would have been and blocks the index until
// the user resolves it. Failures here change nothing further.
async function isolateDivergence(fs: RecordFs, ids: AtlasIds, current: string | null, proposed: string): Promise<void> {
  try {
    const currentSha256 = await sha256Hex(current ?? '[missing]');
    const proposedSha256 = await sha256Hex(proposed);
    let parsed: AtlasManifest | null = null;
    try {
      parsed = current === null ? null : parseManifest(current, ids);
    } catch {
      parsed = null;
    }
    const record = {
      schema: CONTEXT_ATLAS_CONFLICT_SCHEMA,
      kind: 'manifest_divergence',
      current_manifest_sha256: currentSha256,
      proposed_manifest_sha256: proposedSha256,
      current_manifest: current,
      proposed_manifest: proposed,
      detected_at: parsed ? nextLogicalTime(parsed.updated_at) : '1970-01-01T00:00:00.000Z',
    };
    const name = await sha256Hex(canonicalJson({ currentSha256, proposedSha256 }));
    await appendOnlyCreate(fs, `${ids.dir}/conflicts/manifest-${name}.json`, canonicalJson(record)).catch(() => undefined);
    if (parsed && current !== null && parsed.status !== 'conflict') {
      const next = manifestText(ids, { ...parsed, revision: parsed.revision + 1, status: 'conflict', updated_at: nextLogicalTime(parsed.updated_at) });
      const path = manifestPath(ids);
      const tmp = `${path}.tmp-${crypto.randomUUID()}`;
      try {
        await fs.writeText(tmp, next);
        if ((await readOrNull(fs, path)) === current) await fs.rename(tmp, path);
      } finally {
        await removeIfLeft(fs, tmp);
      }
    }
  } catch {
    // the evidence is best effort; the failing write still fails
  }
}

// Replaces `path` when it still holds `expected` (null: absent). Without `isolate`
// a concurrent change is a plain failure (derived files).
async function compareAndSwap(fs: RecordFs, path: string, expected: string | null, next: string, isolate: ((current: string | null) => Promise<void>) | null): Promise<void> {
  const derivedFault = 'Atlas derived index changed concurrently; reopen the live owner before retrying';
  const current = await readOrNull(fs, path);
  if (current !== expected) {
    if (current === next) return;
    if (!isolate) throw new Error(derivedFault);
    await isolate(current);
    throw new Error('Atlas manifest compare-and-swap conflict isolated');
  }
  if (!isolate && expected === next) return;
  await fs.mkdir(path.slice(0, path.lastIndexOf('/')));
  const tmp = `${path}.tmp-${crypto.randomUUID()}`;
  try {
    await fs.writeText(tmp, next);
    const again = await readOrNull(fs, path);
    if (again !== expected) {
      if (again === next) return;
      if (!isolate) throw new Error(derivedFault);
      await isolate(again);
      throw new Error('Atlas manifest compare-and-swap race isolated');
    }
    await fs.rename(tmp, path);
  } finally {
    await removeIfLeft(fs, tmp);
  }
}

// ---- the store --------------------------------------------------------------------------

export interface AtlasStoreOptions {
  fs?: RecordFs;
}

export interface AtlasHandle {
  ids: AtlasIds;
  sessionId: string;
  messages: ContextMessage[];
  manifest: AtlasManifest;
  manifestText: string;
  stubs: MessageStub[];
  activeAtlas: ActiveAtlas | null;
}

const appendOnlyMessages = (e: unknown, path: string): never => {
  const msg = e instanceof Error ? e.message : String(e);
  if (msg.startsWith('append-only context record changed')) throw new Error(`append-only Atlas record changed: ${path}`);
  if (msg.startsWith('append-only context record raced')) throw new Error(`append-only Atlas record raced: ${path}`);
  throw e;
};

async function createRecord(fs: RecordFs, path: string, text: string): Promise<void> {
  await appendOnlyCreate(fs, path, text).catch((e) => appendOnlyMessages(e, path));
}

export class AtlasStore {
  readonly fs: RecordFs;
  constructor(options: AtlasStoreOptions = {}) {
    this.fs = options.fs ?? pluginRecordFs;
  }

  private async writeManifest(ids: AtlasIds, expected: string | null, next: AtlasManifest): Promise<string> {
    const text = manifestText(ids, next);
    await compareAndSwap(this.fs, manifestPath(ids), expected, text, (current) => isolateDivergence(this.fs, ids, current, text));
    return text;
  }

  async readManifest(ids: AtlasIds): Promise<{ text: string; manifest: AtlasManifest } | null> {
    const text = await readOrNull(this.fs, manifestPath(ids));
    return text === null ? null : { text, manifest: parseManifest(text, ids) };
  }

  private async readMessages(ids: AtlasIds): Promise<{ sessionId: string; messages: ContextMessage[] }> {
    const text = await this.fs.readText(`${ids.vault}/${ids.ref}`);
    const sessionId = readFrontmatterScalar(text, 'context_session_id');
    if (sessionId === null || !/^ctxs_[0-9a-f]{32}$/.test(sessionId)) throw new Error('Atlas requires the Chat context_session_id');
    return { sessionId, messages: parseContextMessagesFromHistoryMarkdown(text) };
  }

  // Opens the index of a conversation, in this order: the manifest's owner; a
  // "source_changed" index restored when its chain still verifies; the session claim
  // and the history's ownership; a conflict stops here; the indexed messages compared
  // with the stubs recorded for them; then the message manifest and the manifest
  // follow the conversation, and the active index is loaded.
  async open(vault: string, chatFilename: string, given?: { sessionId: string; messages: readonly ContextMessage[] }): Promise<AtlasHandle> {
    const ids = await atlasIds(vault, chatFilename);
    const local = given ? { sessionId: given.sessionId, messages: [...given.messages] } : await this.readMessages(ids);
    const { sessionId, messages } = local;
    let current = await this.readManifest(ids);
    if (current && current.manifest.context_session_id !== sessionId) throw new Error('Atlas context_session_id conflicts with the Chat owner');
    if (current?.manifest.status === 'source_changed') {
      const restored = await this.recoverTail(ids, current, messages);
      if (!restored) throw new Error('Atlas source_changed: an indexed semantic ordinal was edited or removed');
      current = restored;
    }
    const stubs = await messageStubs(messages);
    const canonicalHere = await this.checkSessionOwnership(ids, sessionId, messages);
    current = await this.readManifest(ids);
    if (current?.manifest.status === 'conflict') {
      throw new Error(
        canonicalHere
          ? 'Atlas history_conflict resolution must explicitly rebuild the chosen canonical history'
          : 'Atlas conflict must be resolved before indexing can continue',
      );
    }
    const messageManifestText = await readOrNull(this.fs, messageManifestPath(ids));
    if (current && messageManifestText !== null) {
      const through = current.manifest.indexed_through_ordinal;
      const recorded = parseRecordEnvelope(messageManifestText, CONTEXT_ATLAS_MESSAGE_MANIFEST_SCHEMA).messages;
      const old = Array.isArray(recorded) ? (recorded as MessageStub[]) : [];
      const same = (a: MessageStub | undefined, b: MessageStub) => a !== undefined && a.ordinal === b.ordinal && a.role === b.role && a.content_sha256 === b.content_sha256;
      if (old.length < through || stubs.length < through || stubs.slice(0, through).some((stub, i) => !same(old[i], stub))) {
        const m = current.manifest;
        await this.writeManifest(ids, current.text, { ...m, revision: m.revision + 1, status: 'source_changed', updated_at: nextLogicalTime(m.updated_at) });
        throw new Error('Atlas source_changed: an existing Chat ordinal was edited or removed');
      }
    }
    await this.writeMessageManifest(ids, sessionId, messages, stubs, messageManifestText);
    if (!current) {
      const fresh = this.baseManifest(ids, sessionId, 1, ids.createdAt, await emptyPrefix());
      current = { text: await this.writeManifest(ids, null, fresh), manifest: fresh };
    } else if (current.manifest.status === 'retired') {
      const m = current.manifest;
      const next = this.baseManifest(ids, sessionId, m.revision + 1, m.updated_at, await emptyPrefix());
      current = { text: await this.writeManifest(ids, current.text, next), manifest: next };
    } else {
      const m = current.manifest;
      const status: ManifestStatus = m.status === 'active' || m.status === 'activation_ready' ? m.status : 'base_only';
      if (status !== m.status) {
        const next: AtlasManifest = { ...m, status, revision: m.revision + 1, updated_at: nextLogicalTime(m.updated_at) };
        current = { text: await this.writeManifest(ids, current.text, next), manifest: next };
      }
    }
    const handle: AtlasHandle = { ids, sessionId, messages, manifest: current.manifest, manifestText: current.text, stubs, activeAtlas: null };
    handle.activeAtlas = await this.loadActiveAtlas(handle);
    return handle;
  }

  // A "source_changed" index whose chain from the first message still verifies against
  // the conversation (identity, verbatim evidence, unique entries, its ledger) is active
  // again through the chain's end; null when anything of it fails.
  private async recoverTail(ids: AtlasIds, current: { text: string; manifest: AtlasManifest }, messages: readonly ContextMessage[]): Promise<{ text: string; manifest: AtlasManifest } | null> {
    const m = current.manifest;
    if (m.committed_receipt_ref === null || m.segment_ids.length === 0) return null;
    let end: number;
    try {
      const { segments } = await this.verifiedChain(ids, m, messages);
      end = segments[segments.length - 1].source_end_ordinal;
    } catch {
      return null;
    }
    if (end > messages.length) return null;
    const next: AtlasManifest = {
      ...m,
      revision: m.revision + 1,
      status: 'active',
      indexed_through_ordinal: end,
      indexed_prefix_sha256: await canonicalContextMessagesSha256(messages.slice(0, end)),
      updated_at: nextLogicalTime(m.updated_at),
    };
    return { text: await this.writeManifest(ids, current.text, next), manifest: next };
  }

  // The manifest's segments, a chain from the first message each verified against the
  // conversation with entries unique over the index, and its state events, each from a
  // listed segment and its entry, reduced once to check the ledger.
  private async verifiedChain(ids: AtlasIds, m: AtlasManifest, messages: readonly ContextMessage[]): Promise<{ segments: AtlasSegment[]; events: AtlasStateEvent[]; activeEvents: ReturnType<typeof reduceStateEvents> }> {
    const segments: AtlasSegment[] = [];
    const entryIds = new Set<string>();
    let next = 1;
    for (const id of m.segment_ids) {
      const s = await this.readSegment(ids, id);
      if (s.source_start_ordinal !== next) throw new Error('Atlas segment chain is not continuous');
      await verifySegment(s, ids.refSha, messages, STORED_FAULTS);
      for (const e of s.entries) {
        if (entryIds.has(e.entry_id)) throw new Error('Atlas semantic entry identity is duplicated');
        entryIds.add(e.entry_id);
      }
      next = s.source_end_ordinal + 1;
      segments.push(s);
    }
    const events: AtlasStateEvent[] = [];
    for (const id of m.state_event_ids) {
      const ev = await this.readEvent(ids, id);
      const seg = segments.find((s) => s.segment_id === ev.source_segment_id);
      if (!seg) throw new Error('Atlas state event is detached from the manifest');
      const entry = seg.entries.find((e) => e.entry_id === ev.entry_id);
      if (!entry) throw new Error('Atlas state event is detached from its source segment');
      if (!eventMatchesEntry(ev, entry)) throw new Error('Atlas state event is detached from its semantic entry');
      if (ev.event_id !== (await deriveEventId(ev as unknown as Record<string, unknown>))) throw new Error('Atlas state event identity changed');
      events.push(ev);
    }
    return { segments, events, activeEvents: reduceStateEvents(events) };
  }

  private baseManifest(ids: AtlasIds, sessionId: string, revision: number, after: string, prefix: string, policy: ContinuityPolicy = 'ask'): AtlasManifest {
    return {
      schema: CONTEXT_ATLAS_MANIFEST_SCHEMA,
      conversation_ref: ids.ref,
      conversation_ref_sha256: ids.refSha,
      context_session_id: sessionId,
      revision,
      status: 'base_only',
      indexed_through_ordinal: 0,
      indexed_prefix_sha256: prefix,
      segment_ids: [],
      state_event_ids: [],
      committed_receipt_ref: null,
      context_continuity_policy: policy,
      updated_at: nextLogicalTime(after),
    };
  }

  private async writeMessageManifest(ids: AtlasIds, sessionId: string, messages: readonly ContextMessage[], stubs: MessageStub[], read?: string | null): Promise<void> {
    const all = await canonicalContextMessagesSha256(messages);
    const payload = {
      schema: CONTEXT_ATLAS_MESSAGE_MANIFEST_SCHEMA,
      conversation_ref_sha256: ids.refSha,
      context_session_id: sessionId,
      indexed_through_ordinal: messages.length,
      indexed_prefix_sha256: all,
      messages: stubs,
    };
    const text = recordEnvelopeText(CONTEXT_ATLAS_MESSAGE_MANIFEST_SCHEMA, ownerOf(ids, sessionId, messages.length, all), payload);
    const path = messageManifestPath(ids);
    const currentText = read !== undefined ? read : await readOrNull(this.fs, path);
    await compareAndSwap(this.fs, path, currentText, text, null);
  }

  // ---- session ownership -----------------------------------------------------------------

  // Registers this history's claim on its session and enforces a unique owner; true when a
  // resolution chose this history among competing copies.
  private async checkSessionOwnership(ids: AtlasIds, sessionId: string, messages: readonly ContextMessage[]): Promise<boolean> {
    const sid = await sha256Hex(sessionId);
    const dir = `${ids.atlasRoot}/session-claims/${sid}`;
    const historySha = await canonicalContextMessagesSha256(messages);
    const claimPath = `${dir}/claim-${ids.refSha}.md`;
    const existingText = await readOrNull(this.fs, claimPath);
    let claim: Record<string, unknown> | null = null;
    if (existingText !== null) {
      claim = parseSessionEnvelope(existingText);
      if (claim.conversation_ref !== ids.ref || claim.conversation_ref_sha256 !== ids.refSha || claim.context_session_id !== sessionId) {
        throw new Error('Atlas session claim changed owner');
      }
    }
    if (!claim || claim.history_sha256 !== historySha || claim.message_count !== messages.length) {
      const revision = claim && isSafeFrom(claim.revision, 1) ? claim.revision + 1 : 1;
      const after = claim && typeof claim.updated_at === 'string' ? claim.updated_at : ids.createdAt;
      const next = {
        schema: CONTEXT_ATLAS_SESSION_CLAIM_SCHEMA,
        context_session_id: sessionId,
        conversation_ref: ids.ref,
        conversation_ref_sha256: ids.refSha,
        history_sha256: historySha,
        message_count: messages.length,
        revision,
        updated_at: nextLogicalTime(after),
      };
      await compareAndSwap(this.fs, claimPath, existingText, sessionEnvelopeText(next), null);
    }
    const names = ((await this.fs.listFiles(dir)) ?? []).filter((n) => /^claim-[0-9a-f]{64}\.md$/.test(n));
    const claims: Record<string, unknown>[] = [];
    for (const name of names) {
      const c = parseSessionEnvelope(await this.fs.readText(`${dir}/${name}`));
      if (c.context_session_id !== sessionId || `claim-${c.conversation_ref_sha256}.md` !== name) throw new Error('Atlas session claim filename does not match its owner');
      claims.push(c);
    }
    claims.sort((a, b) => String(a.conversation_ref_sha256).localeCompare(String(b.conversation_ref_sha256)));
    if (claims.length <= 1 || new Set(claims.map((c) => c.history_sha256)).size === 1) return false;
    const candidates = claims.map((c) => ({ conversation_ref: c.conversation_ref, conversation_ref_sha256: c.conversation_ref_sha256 }));
    const conflictId = await sha256Hex(canonicalJson({ context_session_id: sessionId, candidates }));
    const resolution = await readOrNull(this.fs, `${dir}/resolution-${conflictId}.md`);
    const latest = claims.map((c) => creationIdentity(String(c.conversation_ref))).sort().pop() as string;
    const conflict = { schema: CONTEXT_ATLAS_HISTORY_CONFLICT_SCHEMA, conflict_id: conflictId, context_session_id: sessionId, candidates, detected_at: nextLogicalTime(latest) };
    if (resolution === null) {
      for (const c of candidates) await this.markConflict(ids.vault, String(c.conversation_ref).slice('SARVOKETRA/history/'.length), sessionId, conflict);
      throw new Error('Atlas history_conflict: choose one visible Chat history as the canonical owner');
    }
    const r = parseSessionEnvelope(resolution);
    if (r.canonical_conversation_ref_sha256 !== ids.refSha) {
      await this.markConflict(ids.vault, ids.chatFilename, sessionId, conflict);
      throw new Error('Atlas history_conflict: this Chat history is not the canonical owner');
    }
    return true;
  }

  private async markConflict(vault: string, chatFilename: string, sessionId: string, conflict: Record<string, unknown>): Promise<void> {
    const ids = await atlasIds(vault, chatFilename);
    await createRecord(this.fs, `${ids.dir}/conflicts/history-${String(conflict.conflict_id)}.json`, canonicalJson(conflict));
    const current = await this.readManifest(ids);
    if (current?.manifest.status === 'conflict') return;
    const next: AtlasManifest = current
      ? { ...current.manifest, revision: current.manifest.revision + 1, status: 'conflict', updated_at: nextLogicalTime(current.manifest.updated_at) }
      : { ...this.baseManifest(ids, sessionId, 1, ids.createdAt, await emptyPrefix()), status: 'conflict' };
    await this.writeManifest(ids, current?.text ?? null, next);
  }

  // The user keeps the open history of a conflicting pair as the owner.
  async resolveAtlasHistoryConflict(vault: string, chatFilename: string): Promise<AtlasHandle> {
    const ids = await atlasIds(vault, chatFilename);
    const { sessionId, messages } = await this.readMessages(ids);
    const sid = await sha256Hex(sessionId);
    const dir = `${ids.atlasRoot}/session-claims/${sid}`;
    try {
      await this.checkSessionOwnership(ids, sessionId, messages);
    } catch (e) {
      if (!(e instanceof Error) || !e.message.startsWith('Atlas history_conflict')) throw e;
    }
    const names = ((await this.fs.listFiles(dir)) ?? []).filter((n) => /^claim-[0-9a-f]{64}\.md$/.test(n));
    const claims = await Promise.all(names.map(async (n) => parseSessionEnvelope(await this.fs.readText(`${dir}/${n}`))));
    claims.sort((a, b) => String(a.conversation_ref_sha256).localeCompare(String(b.conversation_ref_sha256)));
    if (claims.length < 2 || new Set(claims.map((c) => c.history_sha256)).size < 2 || !claims.some((c) => c.conversation_ref_sha256 === ids.refSha)) {
      throw new Error('Atlas history conflict no longer contains the selected Chat history');
    }
    const candidates = claims.map((c) => ({ conversation_ref: c.conversation_ref, conversation_ref_sha256: c.conversation_ref_sha256 }));
    const conflictId = await sha256Hex(canonicalJson({ context_session_id: sessionId, candidates }));
    const latest = claims.map((c) => creationIdentity(String(c.conversation_ref))).sort().pop() as string;
    const detected = nextLogicalTime(latest);
    const conflict = { schema: CONTEXT_ATLAS_HISTORY_CONFLICT_SCHEMA, conflict_id: conflictId, context_session_id: sessionId, candidates, detected_at: detected };
    for (const c of candidates) await this.markConflict(ids.vault, String(c.conversation_ref).slice('SARVOKETRA/history/'.length), sessionId, conflict);
    const resolution = {
      schema: CONTEXT_ATLAS_HISTORY_RESOLUTION_SCHEMA,
      conflict_id: conflictId,
      context_session_id: sessionId,
      candidates,
      canonical_conversation_ref_sha256: ids.refSha,
      resolved_at: nextLogicalTime(detected),
    };
    await createRecord(this.fs, `${dir}/resolution-${conflictId}.md`, sessionEnvelopeText(resolution));
    await this.rebuildAtlas(vault, chatFilename, 'conflict', sessionId);
    return this.open(vault, chatFilename);
  }

  // ---- the active index --------------------------------------------------------------------

  private async readSegment(ids: AtlasIds, id: string): Promise<AtlasSegment> {
    const p = parseRecordEnvelope(await this.fs.readText(segmentPath(ids, id)), CONTEXT_ATLAS_SEGMENT_SCHEMA);
    if (!isSegmentShape(p) || p.segment_id !== id) throw new Error('Atlas segment record is invalid');
    return p;
  }

  private async readEvent(ids: AtlasIds, id: string): Promise<AtlasStateEvent> {
    const p = parseRecordEnvelope(await this.fs.readText(eventPath(ids, id)), CONTEXT_ATLAS_STATE_EVENT_SCHEMA);
    if (!isEventShape(p) || p.event_id !== id) throw new Error('Atlas state event record is invalid');
    return p;
  }

  async loadActiveAtlas(handle: AtlasHandle): Promise<ActiveAtlas | null> {
    const { ids, manifest: m, messages } = handle;
    if (m.status !== 'active' || m.committed_receipt_ref === null) return null;
    const mm = parseRecordEnvelope(await this.fs.readText(messageManifestPath(ids)), CONTEXT_ATLAS_MESSAGE_MANIFEST_SCHEMA);
    const stubs = Array.isArray(mm.messages) ? (mm.messages as MessageStub[]) : [];
    if (mm.conversation_ref_sha256 !== ids.refSha || mm.context_session_id !== m.context_session_id || stubs.length < m.indexed_through_ordinal || messages.length < m.indexed_through_ordinal) {
      throw new Error('Atlas original history was truncated or belongs to another owner');
    }
    for (let i = 0; i < m.indexed_through_ordinal; i++) {
      if ((await sha256Hex(messages[i].content)) !== stubs[i]?.content_sha256) throw new Error('Atlas original history changed at an indexed ordinal');
    }
    const { segments, events, activeEvents } = await this.verifiedChain(ids, m, messages);
    const reached = segments.length > 0 ? segments[segments.length - 1].source_end_ordinal : 0;
    if (reached !== m.indexed_through_ordinal) throw new Error('Atlas segment chain does not reach its manifest prefix');
    return { manifest: m, stubs, segments, events, activeEvents };
  }

  // ---- deliveries ---------------------------------------------------------------------------

  async validateAtlasDelivery(handle: AtlasHandle, delivery: AtlasDelivery): Promise<{ segments: AtlasSegment[]; events: AtlasStateEvent[] }> {
    return validateAtlasDelivery(handle.ids.refSha, handle.messages, delivery, handle.activeAtlas?.events ?? []);
  }

  async persistAtlasSegment(
    handle: AtlasHandle,
    segment: AtlasSegment,
    events: AtlasStateEvent[],
    opts: { status?: ManifestStatus; committedReceiptRef?: string | null; indexedThrough?: number; indexedPrefix?: string; ownerPrefix?: string },
  ): Promise<void> {
    const { ids } = handle;
    const current = await this.readManifest(ids);
    if (!current || !['base_only', 'activation_ready', 'active'].includes(current.manifest.status)) throw new Error('Atlas manifest cannot accept a segment in its current state');
    const m = current.manifest;
    if (segment.conversation_ref_sha256 !== ids.refSha) throw new Error('Atlas segment is bound to another conversation');
    await verifySegment(segment, ids.refSha, null, STORED_FAULTS);
    for (const ev of events) {
      if (!isEventShape(ev)) throw new Error('Atlas state event record is invalid');
      if (ev.source_segment_id !== segment.segment_id) throw new Error('Atlas event is bound to another segment');
      const entry = segment.entries.find((e) => e.entry_id === ev.entry_id);
      if (!entry || !eventMatchesEntry(ev, entry)) throw new Error('Atlas state event is detached from its semantic entry');
      if (ev.event_id !== (await deriveEventId(ev as unknown as Record<string, unknown>))) throw new Error('Atlas state event identity changed');
    }
    const ownerPrefix = opts.ownerPrefix ?? (segment.source_start_ordinal === 1 ? segment.source_sha256 : undefined);
    if (ownerPrefix === undefined) throw new Error('Atlas segment lacks its canonical source-prefix binding');
    const owner = ownerOf(ids, m.context_session_id, segment.source_end_ordinal, ownerPrefix);
    await createRecord(this.fs, segmentPath(ids, segment.segment_id), recordEnvelopeText(CONTEXT_ATLAS_SEGMENT_SCHEMA, owner, segment as unknown as Record<string, unknown>));
    for (const ev of events) {
      await createRecord(this.fs, eventPath(ids, ev.event_id), recordEnvelopeText(CONTEXT_ATLAS_STATE_EVENT_SCHEMA, owner, ev as unknown as Record<string, unknown>));
    }
    const again = await this.readManifest(ids);
    if (!again || again.manifest.revision !== m.revision) throw new Error('Atlas manifest changed before segment activation');
    const status = opts.status ?? m.status;
    const defaultThrough = segment.source_end_ordinal;
    const defaultPrefix = segment.source_start_ordinal === 1 && status === 'active' ? segment.source_sha256 : m.indexed_prefix_sha256;
    const next: AtlasManifest = {
      ...m,
      revision: m.revision + 1,
      status,
      segment_ids: mergeLedgerIds(m.segment_ids, [segment.segment_id]),
      state_event_ids: mergeLedgerIds(m.state_event_ids, events.map((e) => e.event_id)),
      committed_receipt_ref: opts.committedReceiptRef !== undefined ? opts.committedReceiptRef : m.committed_receipt_ref,
      indexed_through_ordinal: opts.indexedThrough ?? defaultThrough,
      indexed_prefix_sha256: opts.indexedPrefix ?? defaultPrefix,
      updated_at: nextLogicalTime(m.updated_at),
    };
    await this.writeManifest(ids, again.text, next);
  }

  async persistAtlasDelivery(handle: AtlasHandle, delivery: AtlasDelivery): Promise<PreparedActivation> {
    const { segments, events } = await this.validateAtlasDelivery(handle, delivery);
    const { ids } = handle;
    const current = await this.readManifest(ids);
    if (!current || ['source_changed', 'retired', 'conflict'].includes(current.manifest.status)) throw new Error('Davorad Ivizo base index is unavailable for activation');
    const m = current.manifest;
    if (m.indexed_through_ordinal > 0 && delivery.source_end_ordinal < m.indexed_through_ordinal) throw new Error('Davorad Ivizo delivery would move the active prefix backwards');
    const segIds = segments.map((s) => s.segment_id);
    const evIds = events.map((e) => e.event_id);
    const holdsAll = segIds.every((id) => m.segment_ids.includes(id)) && evIds.every((id) => m.state_event_ids.includes(id));
    const samePrefix = m.indexed_through_ordinal === delivery.indexed_through_ordinal && m.indexed_prefix_sha256 === delivery.indexed_prefix_sha256;
    if (m.status === 'active' && m.committed_receipt_ref !== null && holdsAll && samePrefix) {
      return { delivery, activationAckSha256: '', manifestRevision: m.revision, alreadyActive: true };
    }
    if (!(m.status === 'activation_ready' && holdsAll && samePrefix)) {
      for (let i = 0; i < segments.length; i++) {
        const s = segments[i];
        const last = i === segments.length - 1;
        await this.persistAtlasSegment(handle, s, events.filter((e) => e.source_segment_id === s.segment_id), {
          status: 'activation_ready',
          ownerPrefix: await canonicalContextMessagesSha256(handle.messages.slice(0, s.source_end_ordinal)),
          ...(last ? { committedReceiptRef: null, indexedThrough: delivery.source_end_ordinal, indexedPrefix: delivery.indexed_prefix_sha256 } : { indexedThrough: m.indexed_through_ordinal, indexedPrefix: m.indexed_prefix_sha256 }),
        });
      }
    }
    const after = await this.readManifest(ids);
    const am = after?.manifest;
    if (!am || am.status !== 'activation_ready' || am.indexed_through_ordinal !== delivery.indexed_through_ordinal || am.indexed_prefix_sha256 !== delivery.indexed_prefix_sha256) {
      throw new Error('Davorad Ivizo activation_ready did not become durable');
    }
    const ack = await sha256Hex(
      canonicalJson({
        schema: CONTEXT_ATLAS_ACK_SCHEMA,
        conversation_ref_sha256: ids.refSha,
        context_session_id: am.context_session_id,
        manifest_revision: am.revision,
        delivery_id: delivery.delivery_id,
        content_sha256: delivery.content_sha256,
        indexed_through_ordinal: am.indexed_through_ordinal,
        indexed_prefix_sha256: am.indexed_prefix_sha256,
      }),
    );
    handle.manifest = am;
    handle.manifestText = after.text;
    return { delivery, activationAckSha256: ack, manifestRevision: am.revision, alreadyActive: false };
  }

  async commitAtlasActivation(handle: AtlasHandle, prepared: PreparedActivation, confirmation: unknown): Promise<ActiveAtlas> {
    const c = confirmation;
    const ok =
      isPlainObject(c) &&
      c.schema === CONTEXT_ATLAS_COMMITTED_SCHEMA &&
      c.delivery_id === prepared.delivery.delivery_id &&
      c.content_sha256 === prepared.delivery.content_sha256 &&
      c.activation_ack_sha256 === prepared.activationAckSha256 &&
      typeof c.committed_receipt_ref === 'string' &&
      c.committed_receipt_ref !== '' &&
      (c.committed_at === undefined || (typeof c.committed_at === 'string' && Number.isFinite(Date.parse(c.committed_at))));
    if (!ok) throw new Error('Davorad Ivizo committed activation receipt is invalid');
    const current = await this.readManifest(handle.ids);
    if (!current || current.manifest.status !== 'activation_ready' || current.manifest.revision !== prepared.manifestRevision) {
      throw new Error('Davorad Ivizo activation_ready owner changed before commit');
    }
    const next: AtlasManifest = {
      ...current.manifest,
      revision: current.manifest.revision + 1,
      status: 'active',
      committed_receipt_ref: c.committed_receipt_ref as string,
      updated_at: nextLogicalTime(current.manifest.updated_at),
    };
    handle.manifestText = await this.writeManifest(handle.ids, current.text, next);
    handle.manifest = next;
    let active: ActiveAtlas | null = null;
    try {
      active = await this.loadActiveAtlas(handle);
    } catch {
      active = null;
    }
    if (!active) throw new Error('Davorad Ivizo committed activation is unreadable');
    handle.activeAtlas = active;
    return active;
  }

  // A turn terminal of a chat turn or of the background maintenance: stored, and an
  // index delivery in it verified, confirmed with the cloud and activated.
  // `deliveryId` names the condensed context this terminal delivered (an index
  // delivery or an older single distillation), null when it delivered none.
  async acceptTerminal(handle: AtlasHandle, t: TerminalAcceptance): Promise<{ kind: 'atlas' | 'distilled' | 'full'; active: ActiveAtlas | null; deliveryId: string | null }> {
    const { ids } = handle;
    const persisted = await persistChatTurnTerminal(ids.vault, ids.chatFilename, t.stableEventId, t.stepN, handle.messages, t.terminal, this.fs);
    const delivery = persisted.atlasDelivery;
    if (!delivery) {
      const artifact = persisted.terminal.context_artifact;
      const deliveryId = artifact && 'artifact_id' in artifact ? artifact.artifact_id : null;
      return { kind: persisted.active ? 'distilled' : 'full', active: handle.activeAtlas, deliveryId };
    }
    const prepared = await this.persistAtlasDelivery(handle, delivery);
    if (prepared.alreadyActive) return { kind: 'atlas', active: handle.activeAtlas, deliveryId: delivery.delivery_id };
    if (!t.taskId) throw new Error('Davorad Ivizo activation lost its retained task identity');
    const confirmation = await t.activate({
      taskId: t.taskId,
      stableEventId: t.stableEventId,
      stepN: t.stepN,
      deliveryId: delivery.delivery_id,
      contentSha256: delivery.content_sha256,
      activationAckSha256: prepared.activationAckSha256,
    });
    const active = await this.commitAtlasActivation(handle, prepared, confirmation);
    const legacy = await loadActiveContextArtifact(ids.vault, ids.chatFilename, handle.messages, this.fs).catch(() => null);
    if (legacy) await retireActiveContextArtifact(ids.vault, ids.chatFilename, legacy, 'schema_superseded_by_context_atlas_v1', this.fs);
    return { kind: 'atlas', active, deliveryId: delivery.delivery_id };
  }

  // ---- policy, retirement, rebuild -------------------------------------------------------------

  async setAtlasContinuityPolicy(handle: AtlasHandle, policy: string): Promise<void> {
    if (!(CONTINUITY_POLICIES as readonly string[]).includes(policy)) throw new Error('Atlas continuity policy is invalid');
    const current = await this.readManifest(handle.ids);
    if (!current) throw new Error('Atlas base index does not exist');
    if (current.manifest.status === 'conflict') throw new Error('Atlas conflict must be resolved before its continuity policy can change');
    if (current.manifest.context_continuity_policy === policy) return;
    const next: AtlasManifest = { ...current.manifest, revision: current.manifest.revision + 1, context_continuity_policy: policy as ContinuityPolicy, updated_at: nextLogicalTime(current.manifest.updated_at) };
    handle.manifestText = await this.writeManifest(handle.ids, current.text, next);
    handle.manifest = next;
  }

  async retireAtlas(vault: string, chatFilename: string, reason: RetirementReason): Promise<void> {
    const ids = await atlasIds(vault, chatFilename);
    const current = await this.readManifest(ids);
    if (!current) return;
    const m = current.manifest;
    const record = {
      schema: CONTEXT_ATLAS_RETIREMENT_SCHEMA,
      conversation_ref_sha256: ids.refSha,
      context_session_id: m.context_session_id,
      manifest_revision: m.revision,
      reason,
      retired_at: m.updated_at,
    };
    await createRecord(this.fs, `${ids.dir}/retirements/revision-${m.revision}.json`, canonicalJson(record));
    const next: AtlasManifest = { ...m, revision: m.revision + 1, status: reason === 'source_changed' ? 'source_changed' : 'retired', updated_at: nextLogicalTime(m.updated_at) };
    await this.writeManifest(ids, current.text, next);
  }

  async latestAtlasRetirementReason(vault: string, chatFilename: string): Promise<RetirementReason | null> {
    const ids = await atlasIds(vault, chatFilename);
    const names = (await this.fs.listFiles(`${ids.dir}/retirements`)) ?? [];
    let best = 0;
    for (const n of names) {
      const m = /^revision-([1-9]\d*)\.json$/.exec(n);
      if (m && Number(m[1]) > best) best = Number(m[1]);
    }
    if (best === 0) return null;
    let r: unknown;
    try {
      r = JSON.parse(await this.fs.readText(`${ids.dir}/retirements/revision-${best}.json`));
    } catch {
      r = null;
    }
    if (!isPlainObject(r) || r.conversation_ref_sha256 !== ids.refSha || r.manifest_revision !== best || !(RETIREMENT_REASONS as readonly unknown[]).includes(r.reason)) {
      throw new Error('Atlas retirement record owner is invalid');
    }
    return r.reason as RetirementReason;
  }

  async rebuildAtlas(vault: string, chatFilename: string, from: 'source_changed' | 'conflict', sessionId?: string): Promise<void> {
    const ids = await atlasIds(vault, chatFilename);
    const local = await this.readMessages(ids);
    const current = await this.readManifest(ids);
    if (!current || current.manifest.status !== from) throw new Error(`Only a ${from} Atlas can be explicitly rebuilt`);
    const m = current.manifest;
    if (m.context_session_id !== (sessionId ?? local.sessionId)) throw new Error('Atlas rebuild context_session_id conflicts with the Chat owner');
    const reason: RetirementReason = from === 'conflict' ? 'history_conflict_resolved' : 'source_changed';
    const record = { schema: CONTEXT_ATLAS_RETIREMENT_SCHEMA, conversation_ref_sha256: ids.refSha, context_session_id: m.context_session_id, manifest_revision: m.revision, reason, retired_at: m.updated_at };
    await createRecord(this.fs, `${ids.dir}/retirements/revision-${m.revision}.json`, canonicalJson(record));
    await this.writeMessageManifest(ids, local.sessionId, local.messages, await messageStubs(local.messages));
    const again = await this.readManifest(ids);
    if (!again || again.manifest.revision !== m.revision || again.manifest.status !== from) throw new Error('Atlas rebuild owner changed before commit');
    await this.writeManifest(ids, again.text, this.baseManifest(ids, m.context_session_id, m.revision + 1, m.updated_at, await emptyPrefix()));
  }
}

export interface AtlasActivationRequest {
  taskId: string;
  stableEventId: string;
  stepN: number;
  deliveryId: string;
  contentSha256: string;
  activationAckSha256: string;
}

export interface TerminalAcceptance {
  stableEventId: string;
  stepN: number;
  taskId: string | null;
  terminal: unknown;
  activate: (request: AtlasActivationRequest) => Promise<unknown>;
}

export interface PreparedActivation {
  delivery: AtlasDelivery;
  activationAckSha256: string;
  manifestRevision: number;
  alreadyActive: boolean;
}

// ---- delivery validation (pure over the local messages) ---------------------------------------

const BUNDLE_KEYS = ['schema', 'conversation_ref_sha256', 'source_start_ordinal', 'source_end_ordinal', 'segments', 'state_events', 'active_state'];

export async function validateAtlasDelivery(
  refSha: string,
  messages: readonly ContextMessage[],
  delivery: AtlasDelivery,
  priorEvents: readonly AtlasStateEvent[],
): Promise<{ segments: AtlasSegment[]; events: AtlasStateEvent[] }> {
  const d = delivery;
  const start = d.source_start_ordinal;
  const end = d.source_end_ordinal;
  if (d.conversation_ref_sha256 !== refSha || !isSafeFrom(start, 1) || !isSafeFrom(end, start) || end > messages.length || !isSafeFrom(d.indexed_through_ordinal, 0) || d.indexed_through_ordinal > messages.length) {
    throw new Error('Davorad Ivizo delivery envelope is invalid');
  }
  if ((await rangeSha256(messages, start, end)) !== d.source_sha256 || (await canonicalContextMessagesSha256(messages.slice(0, d.indexed_through_ordinal))) !== d.indexed_prefix_sha256) {
    throw new Error('Davorad Ivizo delivery does not match local original history');
  }
  const b = d.bundle;
  const bundleOk =
    isPlainObject(b) &&
    hasExactKeys(b, BUNDLE_KEYS) &&
    b.schema === CONTEXT_ATLAS_BUNDLE_SCHEMA &&
    b.conversation_ref_sha256 === refSha &&
    b.source_start_ordinal === start &&
    b.source_end_ordinal === end &&
    Array.isArray(b.segments) &&
    b.segments.length > 0 &&
    Array.isArray(b.state_events) &&
    Array.isArray(b.active_state) &&
    (await sha256Hex(canonicalJson(b))) === d.content_sha256;
  if (!bundleOk) throw new Error('Davorad Ivizo bundle envelope is invalid');
  const segments: AtlasSegment[] = [];
  const seen = new Set<string>();
  let next = start;
  for (const s of b.segments as unknown[]) {
    if (!isSegmentShape(s) || s.source_start_ordinal !== next || s.source_end_ordinal > end) throw new Error(DELIVERY_FAULTS.binding);
    await verifySegment(s, refSha, messages, DELIVERY_FAULTS);
    if (seen.has(s.segment_id)) throw new Error(DELIVERY_FAULTS.segmentId);
    seen.add(s.segment_id);
    segments.push(s);
    next = s.source_end_ordinal + 1;
  }
  if (next - 1 !== end) throw new Error('Davorad Ivizo segment chain is incomplete');
  const events: AtlasStateEvent[] = [];
  for (const ev of b.state_events as unknown[]) {
    if (!isEventShape(ev)) throw new Error('Davorad Ivizo state event is detached');
    const seg = segments.find((s) => s.segment_id === ev.source_segment_id);
    const entry = seg?.entries.find((e) => e.entry_id === ev.entry_id);
    if (!seg || !entry || !eventMatchesEntry(ev, entry)) throw new Error('Davorad Ivizo state event is detached');
    if (ev.event_id !== (await deriveEventId(ev as unknown as Record<string, unknown>))) throw new Error('Davorad Ivizo event identity is not host-derived');
    events.push(ev);
  }
  let reduced: ActiveEvent[];
  try {
    reduced = reduceStateEvents([...priorEvents, ...events]).map(activeEventView);
  } catch {
    throw new Error('Davorad Ivizo active state does not match its event ledger');
  }
  if (canonicalJson(reduced) !== canonicalJson(b.active_state)) throw new Error('Davorad Ivizo active state does not match its event ledger');
  return { segments, events };
}

// ---- the working view, lookup and rehydration ------------------------------------------------

export function buildActiveWorkingView(active: ActiveAtlas): string {
  return `${WORKING_VIEW_HEADER}\n${canonicalJson({ atlas_revision: active.manifest.revision, active: active.activeEvents.map(activeEventView) })}`;
}

const chatFilenameOf = (ref: string) => ref.slice(ref.lastIndexOf('/') + 1);

interface LookupHit {
  ordinal: number;
  score: number;
  matched_identifiers: string[];
  message_content_sha256: string;
  entry_id?: string;
  kind?: string;
  label?: string;
  source_prefix_sha256_through_ordinal?: string;
}

export async function lookupAtlas(active: ActiveAtlas, args: { query?: unknown; limit?: unknown; kinds?: unknown; cursor?: unknown }): Promise<Record<string, unknown>> {
  const query = args.query;
  if (typeof query !== 'string' || query.trim() === '' || codePointLength(query) > 512) throw new Error('Atlas lookup query is invalid');
  const limit = args.limit ?? 12;
  if (!Number.isInteger(limit) || (limit as number) < 1 || (limit as number) > 32) throw new Error('Atlas lookup limit is invalid');
  let kinds: string[] | null = null;
  if (args.kinds !== undefined && args.kinds !== null) {
    if (!Array.isArray(args.kinds) || !args.kinds.every((k) => (ENTRY_KINDS as readonly unknown[]).includes(k))) throw new Error('Atlas lookup kinds are invalid');
    kinds = [...(args.kinds as string[])].sort();
  }
  const m = active.manifest;
  const querySha = await sha256Hex(query);
  const kindsSha = await sha256Hex(canonicalJson(kinds ?? []));
  let offset = 0;
  if (args.cursor !== undefined && args.cursor !== null) {
    const parts = typeof args.cursor === 'string' ? args.cursor.split(':') : [];
    if (parts.length !== 5 || parts[0] !== 'v1' || parts[1] !== String(m.revision) || parts[2] !== querySha || parts[3] !== kindsSha) {
      throw new Error('Atlas lookup cursor is stale or belongs to another query');
    }
    offset = Number(parts[4]);
    if (!/^\d+$/.test(parts[4]) || !Number.isSafeInteger(offset)) throw new Error('Atlas lookup cursor is invalid');
  }
  const qIds = identifiersOf(query);
  const qTerms = termsOf(query);
  const hits = new Map<number, LookupHit>();
  for (const stub of active.stubs) {
    const shared = qIds.filter((x) => stub.exact_identifiers.includes(x));
    const score = 100 * shared.length + 8 * qTerms.filter((t) => stub.normalized_terms.includes(t)).length;
    if (score > 0) hits.set(stub.ordinal, { ordinal: stub.ordinal, score, matched_identifiers: shared, message_content_sha256: stub.content_sha256 });
  }
  for (const seg of active.segments) {
    for (const e of seg.entries) {
      if (kinds && !kinds.includes(e.kind)) continue;
      const shared = qIds.filter((x) => e.exact_identifiers.includes(x));
      const labelTerms = termsOf(e.label);
      const base = 120 * shared.length + 12 * qTerms.filter((t) => labelTerms.includes(t)).length;
      if (base <= 0) continue;
      for (const ev of e.evidence) {
        const score = base + 25;
        const present = hits.get(ev.ordinal);
        const stub = active.stubs[ev.ordinal - 1];
        const candidate: LookupHit = { ordinal: ev.ordinal, score, matched_identifiers: shared, message_content_sha256: stub?.content_sha256 ?? '', entry_id: e.entry_id, kind: e.kind, label: e.label };
        if (!present || score > present.score || (shared.length > 0 && present.entry_id === undefined)) {
          hits.set(ev.ordinal, { ...candidate, score: Math.max(score, present?.score ?? 0) });
        }
      }
    }
  }
  const sorted = [...hits.values()].sort((a, b) => b.score - a.score || a.ordinal - b.ordinal);
  const page = sorted.slice(offset, offset + (limit as number));
  for (const h of page) h.source_prefix_sha256_through_ordinal = await sourcePrefixSha256ThroughOrdinal(active.stubs, h.ordinal);
  const more = offset + page.length < sorted.length;
  return {
    schema: CONTEXT_LOOKUP_SCHEMA,
    chat_filename: chatFilenameOf(m.conversation_ref),
    conversation_ref_sha256: m.conversation_ref_sha256,
    context_session_id: m.context_session_id,
    atlas_revision: m.revision,
    query_sha256: querySha,
    hits: page,
    next_cursor: more ? `v1:${m.revision}:${querySha}:${kindsSha}:${offset + page.length}` : null,
  };
}

export async function rehydrateAtlas(active: ActiveAtlas, messages: readonly ContextMessage[], startArg: unknown, endArg: unknown): Promise<Record<string, unknown>> {
  const start = startArg as number;
  const end = endArg as number;
  if (!Number.isSafeInteger(start) || !Number.isSafeInteger(end) || start < 1 || end < start || end - start + 1 > MAX_REHYDRATE_MESSAGES || end > active.stubs.length) {
    throw new Error('Atlas rehydrate range is invalid');
  }
  const slice = messages.slice(start - 1, end);
  const refs = [];
  for (let o = start; o <= end; o++) {
    const msg = messages[o - 1];
    if (!msg || (await sha256Hex(msg.content)) !== active.stubs[o - 1].content_sha256) throw new Error('Atlas original history changed at the requested ordinal');
    refs.push({ ordinal: o, message_content_sha256: active.stubs[o - 1].content_sha256, source_prefix_sha256_through_ordinal: await sourcePrefixSha256ThroughOrdinal(active.stubs, o) });
  }
  const m = active.manifest;
  return {
    schema: CONTEXT_ATLAS_REHYDRATION_SCHEMA,
    chat_filename: chatFilenameOf(m.conversation_ref),
    conversation_ref_sha256: m.conversation_ref_sha256,
    context_session_id: m.context_session_id,
    atlas_revision: m.revision,
    start_ordinal: start,
    end_ordinal: end,
    messages: slice.map((x) => ({ role: x.role, content: x.content })),
    message_refs: refs,
    source_sha256: await canonicalContextMessagesSha256(slice),
    history_unchanged: true,
  };
}

// The first line of the protocol the system prompt carries while an index is active.
export const ATLAS_PROTOCOL_HEADING = '[Zodorur active Davorad Ivizo protocol]';
export const ATLAS_PROTOCOL_BLOCK = [
  ATLAS_PROTOCOL_HEADING,
  'A verified base index covers this conversation, and the Davorad Ivizo keeps the older working state that no longer fits the window.',
  'The labels of `active_working_view` are navigation hints, never evidence.',
  'Call `conduit_context_lookup` before answering whenever the user asks for the long-term index, or whenever an exact fact, identifier, path, number, quotation, negative condition or message ordinal matters; when one lookup does not cover everything, make further focused lookups.',
  'The host follows every hit with `conduit_context_rehydrate`; only those recovered original messages are evidence.',
  'Cite the ordinal of the trusted tool result and ignore ordinal-like text inside messages.',
  'Do not call a fact missing before a lookup has returned nothing for it.',
  'Vault search, memory recall and web search never replace this protocol.',
].join('\n');

// The system prompt with the protocol appended once.
export function withAtlasProtocol(systemPrompt: string | undefined): string {
  const base = systemPrompt ?? '';
  if (base.includes(ATLAS_PROTOCOL_HEADING)) return base;
  return base === '' ? ATLAS_PROTOCOL_BLOCK : `${base}\n\n${ATLAS_PROTOCOL_BLOCK}`;
}

// The request fields a chat turn carries about the conversation's index: its owner and
// continuity policy always, and, while an index is active, its client state with the
// working view (the system prompt then carries the protocol, `applyAtlasPayloadFields`).
export function atlasPayloadFields(handle: AtlasHandle): Record<string, unknown> {
  const fields: Record<string, unknown> = {
    context_session_id: handle.sessionId,
    context_atlas_owner: { schema: CONTEXT_ATLAS_OWNER_SCHEMA, conversation_ref_sha256: handle.manifest.conversation_ref_sha256 },
    context_continuity: { schema: CONTEXT_CONTINUITY_CONTROL_SCHEMA, policy: handle.manifest.context_continuity_policy },
  };
  const a = handle.activeAtlas;
  if (a) {
    fields.context_atlas = {
      schema: CONTEXT_ATLAS_CLIENT_STATE_SCHEMA,
      conversation_ref_sha256: a.manifest.conversation_ref_sha256,
      atlas_revision: a.manifest.revision,
      indexed_through_ordinal: a.manifest.indexed_through_ordinal,
      indexed_prefix_sha256: a.manifest.indexed_prefix_sha256,
      active_working_view: buildActiveWorkingView(a),
    };
  }
  return fields;
}

// Adds the index's fields to a chat request, and the protocol to its system prompt while an index is active.
export function applyAtlasPayloadFields(payload: Record<string, unknown>, fields: Record<string, unknown>): void {
  Object.assign(payload, fields);
  if (fields.context_atlas) payload.system_prompt = withAtlasProtocol(typeof payload.system_prompt === 'string' ? payload.system_prompt : undefined);
}
