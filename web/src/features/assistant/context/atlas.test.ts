import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { sha256Hex } from '../../../base/encoding';
import { canonicalJson, conversationRefFor, type ContextMessage } from './identity';
import { nodeRecordFs as fs, tempVault } from './node-fs.testing';
import {
  creationIdentity,
  deriveEntryId,
  deriveEventId,
  identifiersOf,
  mergeLedgerIds,
  nextLogicalTime,
  recordEnvelopeText,
  reduceStateEvents,
  termsOf,
  verifySegment,
  STORED_FAULTS,
  type AtlasSegment,
  type AtlasStateEvent,
} from './atlas-records';
import { applyAtlasPayloadFields, atlasIds, atlasPayloadFields, AtlasStore, buildActiveWorkingView, lookupAtlas, rehydrateAtlas, validateAtlasDelivery, type AtlasHandle } from './atlas';
import { buildDelivery, buildEvent, buildSegment, historyMarkdown, resealSegment } from './atlas.testing';
import type { AtlasDelivery } from './terminal';
import { buildContextAtlasHandlers, contextAtlasState } from '../handlers/context-atlas';
import { conversationIndexPort } from '../history/atlas-port';

const FILE = '20250101_093000_003.md';
const SID = `ctxs_${'a'.repeat(32)}`;

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

async function reseal(d: AtlasDelivery): Promise<AtlasDelivery> {
  return { ...d, content_sha256: await sha256Hex(canonicalJson(d.bundle)) };
}

describe('logical time and records', () => {
  it('reads the creation instant from the file name, whatever follows the seconds', () => {
    const table: Array<[string, string | null]> = [
      ['SARVOKETRA/history/20250101_093000_003.md', '2025-01-01T09:30:00.000Z'],
      ['SARVOKETRA/history/20241231_235959.md', '2024-12-31T23:59:59.000Z'],
      ['SARVOKETRA/history/chat.md', null],
      ['SARVOKETRA/history/20250230_093000.md', null],
      ['SARVOKETRA/history/2025010_093000.md', null],
    ];
    for (const [ref, want] of table) {
      if (want === null) expect(() => creationIdentity(ref)).toThrow('Atlas conversation_ref does not carry its canonical creation identity');
      else expect(creationIdentity(ref)).toBe(want);
    }
    expect(nextLogicalTime('2025-01-01T09:30:00.000Z')).toBe('2025-01-01T09:30:00.001Z');
    expect(() => nextLogicalTime('yesterday')).toThrow('Atlas logical timestamp is invalid');
  });

  it('refuses payloads with host paths or owner keys that disagree', () => {
    const owner = { conversation_ref: 'r', conversation_ref_sha256: 'a'.repeat(64), context_session_id: SID, indexed_through_ordinal: 0, indexed_prefix_sha256: 'b'.repeat(64), created_at: 'c' };
    const s = 'sarvoketra.conduit.context-atlas-segment/v1';
    for (const text of ['see /home/me/x', 'at "/Users/a"', '(C:\\Users\\me\\x)', '<d:\\documents and settings\\x']) {
      expect(() => recordEnvelopeText(s, owner, { schema: s, note: [text] })).toThrow('contains an absolute host path');
    }
    expect(() => recordEnvelopeText(s, owner, { schema: s, note: 'path/home/x and a/Users/b' })).not.toThrow();
    expect(() => recordEnvelopeText(s, owner, { schema: s, conversation_ref_sha256: 'f'.repeat(64) })).toThrow('record owner conflicts with its payload');
    expect(() => recordEnvelopeText(s, owner, { schema: 'other' })).toThrow('record payload is invalid');
  });

  it('extracts terms and identifiers', () => {
    expect(termsOf('Ｆｏｏ bar-baz a Bar-Baz x_1')).toEqual(['foo', 'bar-baz', 'x_1']);
    const ids = identifiersOf('see https://ex.com/a?b=1 then src/app/main.ts and "docs/x y" 12.5ms and 3e9d0e7a-1b2c-4d5e-8f90-1234567890ab');
    expect(ids).toEqual(expect.arrayContaining(['https://ex.com/a?b=1', 'src/app/main.ts', '"docs/x y"', '12.5ms', '3e9d0e7a-1b2c-4d5e-8f90-1234567890ab']));
    expect(ids.filter((i) => i === 'https://ex.com/a?b=1').length).toBe(1);
  });

  it('merges ledger ids a second writer added without losing or repeating any', () => {
    const table: Array<[string[], string[], string[]]> = [
      [[], ['a'], ['a']],
      [['a', 'b'], ['b', 'c'], ['a', 'b', 'c']],
      [['a', 'c'], ['b', 'a'], ['a', 'c', 'b']],
      [['a', 'a'], ['a'], ['a']],
      [['x'], [], ['x']],
    ];
    for (const [cur, add, want] of table) expect(mergeLedgerIds(cur, add)).toEqual(want);
  });
});

describe('state ledger', () => {
  const messages: ContextMessage[] = [
    { role: 'user', content: 'We decided to ship v2 on Friday.' },
    { role: 'assistant', content: 'Noted, v2 Friday. Later: revoked.' },
  ];
  it('assert, revoke and a resolve of an already revoked event', async () => {
    const seg = await buildSegment('a'.repeat(64), messages, 1, 2, [
      { ordinal: 1, quote: 'ship v2 on Friday' },
      { ordinal: 2, quote: 'revoked', kind: 'decision_revoked' },
    ]);
    const assert = await buildEvent(seg, 0);
    const revoke = await buildEvent(seg, 1, 'revoke', [assert.event_id]);
    const resolve = await buildEvent(seg, 1, 'resolve', [assert.event_id]);
    expect(reduceStateEvents([assert])).toEqual([assert]);
    expect(reduceStateEvents([assert, revoke])).toEqual([]);
    expect(reduceStateEvents([assert, assert])).toEqual([assert]);
    expect(() => reduceStateEvents([assert, revoke, resolve])).toThrow('Atlas state transition targets a non-active event');
    expect(() => reduceStateEvents([{ ...assert, target_event_ids: [revoke.event_id] }])).toThrow('Atlas assert event cannot target prior state');
    expect(() => reduceStateEvents([assert, { ...revoke, target_event_ids: [] }])).toThrow('requires one unambiguous target');
    expect(() => reduceStateEvents([assert, { ...assert, label: 'other' }])).toThrow('Atlas state event identity changed');
  });

  it('a range 5-9 with evidence on 5, 6, 8 and a marker on 7 only is uncovered', async () => {
    const ms: ContextMessage[] = Array.from({ length: 9 }, (_, i) => ({ role: 'user', content: `message number ${i + 1}` }));
    const ref = 'c'.repeat(64);
    const seg = await buildSegment(ref, ms, 5, 9, [5, 6, 8].map((o) => ({ ordinal: o, quote: `number ${o}` })));
    const broken = await resealSegment({ ...seg, no_semantic_entry_ordinals: [7] });
    await expect(verifySegment(broken, ref, ms, STORED_FAULTS)).rejects.toThrow('Atlas segment has an uncovered source ordinal');
    await expect(verifySegment(seg, ref, ms, STORED_FAULTS)).resolves.toBeUndefined();
    const doubled = await resealSegment({ ...seg, no_semantic_entry_ordinals: [5, 7, 9] });
    await expect(verifySegment(doubled, ref, ms, STORED_FAULTS)).rejects.toThrow('Atlas segment no-semantic markers are invalid');
  });
});

describe('atlas delivery verification with mutated quotes and ids', () => {
  const ref = 'd'.repeat(64);
  // Messages of printable text; each picks a quote inside itself.
  const arbMessages = fc.array(fc.string({ minLength: 4, maxLength: 40, unit: fc.constantFrom(...'abcdefghij klmnop/._-0123456789') }), { minLength: 1, maxLength: 6 });
  const arbCase = arbMessages.chain((texts) =>
    fc.tuple(
      fc.constant(texts),
      fc.array(fc.tuple(fc.nat(texts.length - 1), fc.nat(1000), fc.integer({ min: 1, max: 8 })), { minLength: 1, maxLength: 4 }),
    ),
  );

  async function deliveryFor(texts: string[], picks: Array<[number, number, number]>) {
    const messages: ContextMessage[] = texts.map((t, i) => ({ role: i % 2 ? 'assistant' : 'user', content: t }));
    const quotes = picks.map(([i, from, len]) => {
      const text = texts[i];
      const at = from % (text.length - 1);
      return { ordinal: i + 1, quote: text.slice(at, at + len), ids: [] as string[] };
    });
    const seg = await buildSegment(ref, messages, 1, texts.length, quotes);
    const events = await Promise.all(seg.entries.map((_, k) => buildEvent(seg, k)));
    return { messages, seg, events, delivery: await buildDelivery(ref, messages, [seg], events) };
  }

  const withSegment = async (d: AtlasDelivery, seg: AtlasSegment, events?: AtlasStateEvent[]) =>
    reseal({ ...d, bundle: { ...d.bundle, segments: [seg], ...(events ? { state_events: events } : {}) } });

  it('an honest delivery verifies', async () => {
    await fc.assert(
      fc.asyncProperty(arbCase, async ([texts, picks]) => {
        const { messages, delivery, seg } = await deliveryFor(texts, picks);
        const out = await validateAtlasDelivery(ref, messages, delivery, []);
        expect(out.segments[0].segment_id).toBe(seg.segment_id);
      }),
      { numRuns: 40 },
    );
  });

  it('a quote that is not in its message is refused even with every digest and id re-derived', async () => {
    await fc.assert(
      fc.asyncProperty(arbCase, fc.constantFrom('#', 'Z', '!!'), async ([texts, picks], extra) => {
        const { messages, delivery, seg } = await deliveryFor(texts, picks);
        const bad = clone(seg);
        const ev = bad.entries[0].evidence[0];
        ev.quote = `${ev.quote}${extra}`;
        ev.quote_sha256 = await sha256Hex(ev.quote);
        bad.entries[0].entry_id = await deriveEntryId(ref, bad.entries[0] as unknown as Record<string, unknown>);
        await expect(validateAtlasDelivery(ref, messages, await withSegment(delivery, await resealSegment(bad), []), [])).rejects.toThrow(
          'Davorad Ivizo evidence is not verbatim local original',
        );
      }),
      { numRuns: 30 },
    );
  });

  it('a quote digest, entry id, segment id or event id that was not derived here is refused', async () => {
    await fc.assert(
      fc.asyncProperty(arbCase, fc.nat(3), async ([texts, picks], which) => {
        const { messages, delivery, seg, events } = await deliveryFor(texts, picks);
        const bad = clone(seg);
        let evs = events;
        let want: string;
        if (which === 0) {
          bad.entries[0].evidence[0].quote_sha256 = 'f'.repeat(64);
          want = 'Davorad Ivizo evidence is not verbatim local original';
        } else if (which === 1) {
          // derived without the conversation digest in front
          const { entry_id: _old, ...rest } = bad.entries[0];
          bad.entries[0].entry_id = `ctxe_${(await sha256Hex(canonicalJson(rest))).slice(0, 40)}`;
          want = 'Davorad Ivizo entry identity is not host-derived';
        } else if (which === 2) {
          bad.segment_id = `ctxseg_${'0'.repeat(40)}`;
          want = 'Davorad Ivizo segment identity is invalid';
        } else {
          evs = clone(events);
          evs[0].event_id = `ctxevt_${'1'.repeat(40)}`;
          want = 'Davorad Ivizo event identity is not host-derived';
        }
        const sealed = which === 2 ? bad : which === 0 || which === 1 ? await resealSegment(bad) : seg;
        const d = await withSegment(delivery, sealed, which === 3 ? evs : []);
        const fixed = which === 3 ? d : await reseal({ ...d, bundle: { ...d.bundle, active_state: [] } });
        await expect(validateAtlasDelivery(ref, messages, fixed, [])).rejects.toThrow(want);
      }),
      { numRuns: 40 },
    );
  });

  it('an identifier outside every quote, a changed local message or a wrong active state is refused', async () => {
    const { messages, delivery, seg } = await deliveryFor(['keep api_key_rotation daily', 'fine by me'], [[0, 5, 10]]);
    const bad = clone(seg);
    bad.entries[0].exact_identifiers = ['nowhere_in_quote'];
    bad.entries[0].entry_id = await deriveEntryId(ref, bad.entries[0] as unknown as Record<string, unknown>);
    await expect(validateAtlasDelivery(ref, messages, await withSegment(delivery, await resealSegment(bad), []), [])).rejects.toThrow(
      'Davorad Ivizo identifier lacks verbatim evidence',
    );
    const edited = [{ ...messages[0], content: 'keep api_key_rotation weekly' }, messages[1]];
    await expect(validateAtlasDelivery(ref, edited, delivery, [])).rejects.toThrow('Davorad Ivizo delivery does not match local original history');
    const wrongState = await reseal({ ...delivery, bundle: { ...delivery.bundle, active_state: [] } });
    await expect(validateAtlasDelivery(ref, messages, wrongState, [])).rejects.toThrow('Davorad Ivizo active state does not match its event ledger');
    const altered = await buildEvent(seg, 0);
    const detached = { ...altered, label: 'changed' };
    detached.event_id = await deriveEventId(detached as unknown as Record<string, unknown>);
    await expect(validateAtlasDelivery(ref, messages, await withSegment(delivery, seg, [detached]), [])).rejects.toThrow('Davorad Ivizo state event is detached');
  });
});

describe('the store on a temporary Vault', () => {
  let v: ReturnType<typeof tempVault>;
  let store: AtlasStore;
  const ref = conversationRefFor(FILE);
  const mk = (n: number): ContextMessage[] =>
    Array.from({ length: n }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `Message ${i + 1} mentions build_flag_${i + 1} and deploy step ${i + 1}.` }));
  const writeHistory = (messages: ContextMessage[], file = FILE, sid = SID) => {
    mkdirSync(`${v.root}/SARVOKETRA/history`, { recursive: true });
    writeFileSync(`${v.root}/SARVOKETRA/history/${file}`, historyMarkdown(sid, messages));
  };
  const snapshot = () => {
    const out: Record<string, string> = {};
    const walk = (dir: string) => {
      for (const e of readdirSync(dir, { withFileTypes: true })) {
        const p = `${dir}/${e.name}`;
        if (e.isDirectory()) walk(p);
        else out[p] = readFileSync(p, 'utf8');
      }
    };
    walk(`${v.root}/.sarvoketra`);
    return out;
  };
  const confirm = (d: AtlasDelivery, ack: string) => ({
    schema: 'sarvoketra.conduit.context-atlas-activation-committed/v1',
    delivery_id: d.delivery_id,
    content_sha256: d.content_sha256,
    activation_ack_sha256: ack,
    committed_receipt_ref: 'receipt-1',
  });

  async function activate(messages: ContextMessage[], through: number): Promise<AtlasHandle> {
    const handle = await store.open(v.root, FILE);
    const refSha = handle.ids.refSha;
    const quotes = Array.from({ length: through }, (_, i) => ({ ordinal: i + 1, quote: `build_flag_${i + 1}`, ids: [`build_flag_${i + 1}`], label: `deploy step ${i + 1}` }));
    const seg = await buildSegment(refSha, messages, 1, through, quotes);
    const events = [await buildEvent(seg, 0)];
    const delivery = await buildDelivery(refSha, messages, [seg], events);
    const prepared = await store.persistAtlasDelivery(handle, delivery);
    expect(handle.manifest.status).toBe('activation_ready');
    await store.commitAtlasActivation(handle, prepared, confirm(delivery, prepared.activationAckSha256));
    return handle;
  }

  beforeEach(() => {
    v = tempVault();
    store = new AtlasStore({ fs });
  });
  afterEach(() => v.dispose());

  it('first open creates a base index one millisecond after creation; a second open writes nothing', async () => {
    writeHistory(mk(3));
    const h = await store.open(v.root, FILE);
    expect(h.manifest).toMatchObject({ status: 'base_only', revision: 1, updated_at: '2025-01-01T09:30:00.001Z', context_continuity_policy: 'ask' });
    const before = snapshot();
    await store.open(v.root, FILE);
    expect(snapshot()).toEqual(before);
    await expect(store.open(v.root, 'notes.md')).rejects.toThrow('Atlas conversation_ref does not carry its canonical creation identity');
  });

  it('a delivery activates in two phases, then serves the working view, lookups and exact read-backs', async () => {
    const messages = mk(10);
    writeHistory(messages);
    const h = await activate(messages, 8);
    const a = h.activeAtlas!;
    expect(a.manifest).toMatchObject({ status: 'active', indexed_through_ordinal: 8, committed_receipt_ref: 'receipt-1' });
    expect(buildActiveWorkingView(a).split('\n')[0]).toBe('[Zodorur Atlas active state; labels are navigation hints, not evidence]');

    const found = await lookupAtlas(a, { query: 'build_flag_3 deploy step', limit: 2 });
    const hits = found.hits as Array<Record<string, unknown>>;
    expect(hits[0]).toMatchObject({ ordinal: 3, kind: 'decision' });
    expect(found.next_cursor).toMatch(/^v1:/);
    const page2 = await lookupAtlas(a, { query: 'build_flag_3 deploy step', limit: 2, cursor: found.next_cursor });
    expect((page2.hits as unknown[]).length).toBeGreaterThan(0);
    await expect(lookupAtlas(a, { query: 'x', limit: 33 })).rejects.toThrow('Atlas lookup limit is invalid');
    await expect(lookupAtlas(a, { query: '  ' })).rejects.toThrow('Atlas lookup query is invalid');
    await expect(lookupAtlas(a, { query: 'other', cursor: found.next_cursor })).rejects.toThrow('Atlas lookup cursor is stale or belongs to another query');
    await expect(lookupAtlas(a, { query: 'x', kinds: ['nope'] })).rejects.toThrow('Atlas lookup kinds are invalid');

    const back = await rehydrateAtlas(a, h.messages, 2, 4);
    expect(back).toMatchObject({ start_ordinal: 2, end_ordinal: 4, history_unchanged: true });
    expect((back.messages as ContextMessage[])[0].content).toBe(messages[1].content);

    // replaying the same delivery writes nothing and reports it active
    const again = await store.open(v.root, FILE);
    const seg = again.activeAtlas!.segments[0];
    const replay = await buildDelivery(again.ids.refSha, messages, [seg], again.activeAtlas!.events);
    const before = snapshot();
    expect(await store.persistAtlasDelivery(again, replay)).toMatchObject({ alreadyActive: true, activationAckSha256: '' });
    expect(snapshot()).toEqual(before);
    // a stale cursor after the revision moved
    await store.setAtlasContinuityPolicy(again, 'atlas');
    const moved = (await store.open(v.root, FILE)).activeAtlas!;
    await expect(lookupAtlas(moved, { query: 'build_flag_3 deploy step', cursor: found.next_cursor })).rejects.toThrow('stale');
  });

  it('a chat request carries the owner, continuity and, while active, the client state and the protocol', async () => {
    const messages = mk(6);
    writeHistory(messages);
    const base = await store.open(v.root, FILE);
    const refSha = base.ids.refSha;
    const owner = { schema: 'sarvoketra.conduit.context-atlas-owner/v1', conversation_ref_sha256: refSha };
    const continuity = (policy: string) => ({ schema: 'sarvoketra.conduit.context-continuity-control/v1', policy });
    expect(atlasPayloadFields(base)).toEqual({ context_session_id: SID, context_atlas_owner: owner, context_continuity: continuity('ask') });
    const baseRequest: Record<string, unknown> = { system_prompt: 'Be brief.' };
    applyAtlasPayloadFields(baseRequest, atlasPayloadFields(base));
    expect(baseRequest.system_prompt).toBe('Be brief.');

    const active = await activate(messages, 4);
    await store.setAtlasContinuityPolicy(active, 'atlas');
    const h = await store.open(v.root, FILE);
    const a = h.activeAtlas!;
    const fields = atlasPayloadFields(h);
    expect(Object.keys(fields).sort()).toEqual(['context_atlas', 'context_atlas_owner', 'context_continuity', 'context_session_id']);
    expect(fields).toMatchObject({ context_atlas_owner: owner, context_continuity: continuity('atlas') });
    expect(fields.context_atlas).toEqual({
      schema: 'sarvoketra.conduit.context-atlas-client-state/v1',
      conversation_ref_sha256: refSha,
      atlas_revision: a.manifest.revision,
      indexed_through_ordinal: 4,
      indexed_prefix_sha256: a.manifest.indexed_prefix_sha256,
      active_working_view: buildActiveWorkingView(a),
    });
    // The protocol goes into the system prompt once, also when applied again.
    const request: Record<string, unknown> = { system_prompt: 'Be brief.' };
    applyAtlasPayloadFields(request, fields);
    applyAtlasPayloadFields(request, fields);
    const prompt = String(request.system_prompt);
    expect(prompt.startsWith('Be brief.\n\n[Zodorur active Davorad Ivizo protocol]\n')).toBe(true);
    expect(prompt.split('[Zodorur active Davorad Ivizo protocol]')).toHaveLength(2);
    for (const phrase of ['active_working_view', 'conduit_context_lookup', 'conduit_context_rehydrate', 'never evidence']) expect(prompt).toContain(phrase);
    const empty: Record<string, unknown> = {};
    applyAtlasPayloadFields(empty, fields);
    expect(String(empty.system_prompt).startsWith('[Zodorur active Davorad Ivizo protocol]')).toBe(true);
  });

  it('read-backs of 64 messages pass and of 65 fail', async () => {
    const messages = mk(70);
    writeHistory(messages);
    const a = (await activate(messages, 66)).activeAtlas!;
    await expect(rehydrateAtlas(a, messages, 1, 64)).resolves.toMatchObject({ end_ordinal: 64 });
    await expect(rehydrateAtlas(a, messages, 1, 65)).rejects.toThrow('Atlas rehydrate range is invalid');
  });

  it('editing an indexed message stops the index; appending does not; restoring it recovers', async () => {
    const messages = mk(10);
    writeHistory(messages);
    await activate(messages, 10);
    writeHistory([...messages, { role: 'user', content: 'eleven' }]);
    expect((await store.open(v.root, FILE)).activeAtlas).not.toBeNull();
    const edited = clone(messages);
    edited[2].content = 'changed';
    writeHistory(edited);
    await expect(store.open(v.root, FILE)).rejects.toThrow('Atlas source_changed: an existing Chat ordinal was edited or removed');
    const ids = await atlasIds(v.root, FILE);
    expect((await store.readManifest(ids))!.manifest.status).toBe('source_changed');
    // Opened again while the edit stands, its chain no longer verifies: it stays stopped.
    await expect(store.open(v.root, FILE)).rejects.toThrow('Atlas source_changed: an indexed semantic ordinal was edited or removed');
    expect((await store.readManifest(ids))!.manifest.status).toBe('source_changed');
    // Removing an indexed message stops it too.
    writeHistory(messages.slice(0, 5));
    await expect(store.open(v.root, FILE)).rejects.toThrow('Atlas source_changed: an indexed semantic ordinal was edited or removed');
    writeHistory(messages);
    expect((await store.open(v.root, FILE)).manifest.status).toBe('active');
  });

  it('a manifest changed by another writer is isolated, never overwritten', async () => {
    writeHistory(mk(2));
    const h = await store.open(v.root, FILE);
    const path = `${h.ids.dir}/manifest.md`;
    const other = readFileSync(path, 'utf8').replace('"ask"', '"recent_only"');
    // the other window wins between our read and our write
    const racing = { ...fs, readText: async (p: string) => {
      const text = await fs.readText(p);
      if (p === path && !racingDone) {
        racingDone = true;
        writeFileSync(path, other);
      }
      return text;
    } };
    let racingDone = false;
    const racer = new AtlasStore({ fs: racing });
    await expect(racer.setAtlasContinuityPolicy(h, 'atlas')).rejects.toThrow(/Atlas manifest compare-and-swap (conflict|race) isolated/);
    const conflicts = readdirSync(`${h.ids.dir}/conflicts`);
    expect(conflicts.some((n) => /^manifest-[0-9a-f]{64}\.json$/.test(n))).toBe(true);
    expect((await store.readManifest(h.ids))!.manifest.status).toBe('conflict');
  });

  it('two copies with one session id and different histories block both until one is chosen', async () => {
    const other = '20250102_100000.md';
    writeHistory(mk(2));
    writeHistory(mk(3), other);
    await store.open(v.root, FILE);
    await expect(store.open(v.root, other)).rejects.toThrow('Atlas history_conflict: choose one visible Chat history as the canonical owner');
    await expect(store.open(v.root, FILE)).rejects.toThrow('choose one visible Chat history');
    const kept = await store.resolveAtlasHistoryConflict(v.root, FILE);
    expect(kept.manifest.status).toBe('base_only');
    await expect(store.open(v.root, other)).rejects.toThrow('Atlas history_conflict: this Chat history is not the canonical owner');
    expect((await store.readManifest(await atlasIds(v.root, other)))!.manifest.status).toBe('conflict');
    // With the copies' histories the same again, ownership is unique, but a conflict still waits to be resolved.
    writeHistory(mk(2), other);
    await expect(store.open(v.root, other)).rejects.toThrow('Atlas conflict must be resolved before indexing can continue');
  });

  it('a manifest of another session id is refused before anything is written', async () => {
    writeHistory(mk(2));
    await store.open(v.root, FILE);
    const before = snapshot();
    writeHistory(mk(2), FILE, `ctxs_${'b'.repeat(32)}`);
    await expect(store.open(v.root, FILE)).rejects.toThrow('Atlas context_session_id conflicts with the Chat owner');
    expect(snapshot()).toEqual(before);
  });

  it('the capability handlers answer from the active index and refuse a stale binding; the port checks digests and quotes', async () => {
    const messages = mk(6);
    writeHistory(messages);
    const h = await activate(messages, 6);
    let current: AtlasHandle | null = null;
    const handlers = buildContextAtlasHandlers(() => current);
    const call = (capability_id: string, args: Record<string, unknown>) =>
      handlers.get(capability_id)!({ call_id: 'c', capability_id, arguments: args, run_id: 'r', step_n: 1 }, { id: capability_id });
    expect((await call('conduit.context.lookup', { query: 'build_flag_2' })).status).toBe('failed');
    current = h;
    const found = await call('conduit.context.lookup', { query: 'build_flag_2' });
    expect(found.status).toBe('ok');
    const bound = contextAtlasState(h)!;
    const back = await call('conduit.context.rehydrate', { locator: { start_ordinal: 2, end_ordinal: 3 }, ...bound });
    expect(back).toMatchObject({ status: 'ok', output: { start_ordinal: 2, end_ordinal: 3 } });
    const stale = await call('conduit.context.rehydrate', { locator: { start_ordinal: 2, end_ordinal: 3 }, atlas_revision: '1', indexed_through_ordinal: 6 });
    expect(stale.error?.code).toBe('ContextAtlasStale');
    const wide = await call('conduit.context.rehydrate', { locator: { start_ordinal: 1, end_ordinal: 9 }, ...bound });
    expect(wide.error?.message).toBe('Atlas rehydrate range is invalid');

    const port = conversationIndexPort(store);
    const ref0 = (back.output as { message_refs: Array<Record<string, unknown>> }).message_refs[0];
    expect(await port.messageDigests(messages, 2)).toEqual({ contentSha256: ref0.message_content_sha256, prefixSha256: ref0.source_prefix_sha256_through_ordinal });
    const entry = h.activeAtlas!.segments[0].entries[1];
    expect(await port.evidenceQuote(v.root, FILE, messages, entry.entry_id, 2)).toBe('build_flag_2');
    expect(await port.evidenceQuote(v.root, FILE, messages, entry.entry_id, 3)).toBeNull();
  });

  it('retiring for a deleted conversation leaves its reason; the next open starts over', async () => {
    writeHistory(mk(2));
    await store.open(v.root, FILE);
    await store.retireAtlas(v.root, FILE, 'conversation_deleted');
    expect(await store.latestAtlasRetirementReason(v.root, FILE)).toBe('conversation_deleted');
    const h = await store.open(v.root, FILE);
    expect(h.manifest).toMatchObject({ status: 'base_only', revision: 3 });
    expect(ref).toBe(`SARVOKETRA/history/${FILE}`);
  });
});
