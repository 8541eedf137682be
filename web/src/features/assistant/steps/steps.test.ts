import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { mkdirSync, writeFileSync } from 'node:fs';
import { sha256Hex } from '../../../base/encoding';
import { attachStepRefs, deriveStepLine, formatNarrativeAction, mergeAdjacentSteps, mergeAnchoredSteps, toTrustedVaultRelativePath, type StepLine } from './lines';
import { gateStepRefs, sanitizePersistedStepRefs, sanitizeStepLocator, STEP_REFS_MAX_BYTES, type StepRef } from './refs';
import { readCurrentStepRef, resolveChatOrdinalDetail, resolveStepRefDetail, stepRefRevisionMatches, type ConversationIndexPort } from '../context/evidence';
import { nodeRecordFs as fs, tempVault } from '../context/node-fs.testing';
import { canonicalContextMessagesSha256 } from '../context/identity';
import { en } from '../../../platform/i18n/locales/en';

const VAULT = '/home/u/Vault';
const client = { execution_locus: 'client' };
const hit = (name: string, extra: object = {}) => ({ file_path: `${VAULT}/notes/${name}`, title: name, revision_marker: `sha256:${'a'.repeat(64)}`, ...extra });
const ok = (output: Record<string, unknown>) => ({ status: 'ok', output, error: null });

describe('deriving and referencing step lines', () => {
  it('a failed recall is a "ran" line with the error as detail, never "searched"', () => {
    const line = deriveStepLine(client, { status: 'failed', output: { groups: [] }, error: { code: 'engine_unavailable', message: 'Recall engine is unavailable.' } });
    expect(line).toEqual({ kind: 'ran', count: 1, onDevice: true, failed: true, detail: 'engine_unavailable: Recall engine is unavailable.' });
  });

  it('counts grouped hits and withheld ones, then corrects the count by trusted references', () => {
    const groups = [{ hits: [hit('1'), hit('2'), hit('3')] }, { hits: [hit('4'), hit('5'), hit('6'), hit('7')] }];
    const errors = [{ error_code: 'projection_rejected', message: 'x', details: { dropped_hits: 2 } }];
    const result = ok({ groups, errors });
    const line = deriveStepLine(client, result);
    expect(line).toEqual({ kind: 'searched', count: 7, dropped: 2, onDevice: true });
    expect(attachStepRefs(line, result, VAULT).count).toBe(7);
    const outside = ok({ groups: groups.map((g) => ({ hits: g.hits.map((h) => ({ ...h, file_path: `/elsewhere/${h.title}` })) })), errors });
    expect(attachStepRefs(line, outside, VAULT)).toEqual({ ...line, count: 0 });
  });

  it('twenty-five trusted hits count 25 and keep 20 references', () => {
    const result = ok({ hits: Array.from({ length: 25 }, (_, i) => hit(`${i}.md`)) });
    const line = attachStepRefs(deriveStepLine(client, result), result, VAULT);
    expect(line.count).toBe(25);
    expect(line.refs).toHaveLength(20);
    expect(line.refs?.[0]).toEqual({ path: 'notes/0.md', label: '0.md', revision: `sha256:${'a'.repeat(64)}` });
  });

  it.each([
    ['a path inside the Vault', `${VAULT}/a/b.md`, 'a/b.md'],
    ['a relative path', 'a/b.md', 'a/b.md'],
    ['an absolute path outside the Vault', '/home/u/Other/b.md', null],
    ['the Vault as a prefix of another folder', `${VAULT}2/b.md`, null],
    ['a ".." segment', `${VAULT}/a/../b.md`, null],
    ['a backslash', `a\\b.md`, null],
    ['a drive path', 'C:/x/b.md', null],
    ['an empty segment', 'a//b.md', null],
  ])('trusts %s: %s', (_n, path, expected) => {
    expect(toTrustedVaultRelativePath(`${VAULT}/`, path)).toBe(expected);
  });

  it('a Vault root that is not absolute yields no references', () => {
    const result = ok({ hits: [hit('a.md', { file_path: 'notes/a.md' })] });
    expect(attachStepRefs(deriveStepLine(client, result), result, 'Vault').count).toBe(0);
  });

  it.each([
    [{ content: 'x' }, { kind: 'read', count: 1 }],
    [{ disposition: 'created', path: 'a/b/c.md/' }, { kind: 'wrote', name: 'c.md', path: 'a/b/c.md/' }],
    [{ deck_path: 'SARVOKETRA_Prism/d.md' }, { kind: 'deck' }],
    [{ schema: 'sarvoketra.conduit.context-rehydration/v1', messages: [1, 2], history_unchanged: true }, { kind: 'rehydrated', count: 2 }],
    [{ schema: 'sarvoketra.conduit.context-rehydration/v1', messages: [1, 2], history_unchanged: false }, { kind: 'ran', count: 1 }],
    [{ entries: [{}, {}] }, { kind: 'searched', count: 2 }],
  ])('derives %j', (output, expected) => {
    expect(deriveStepLine({}, ok(output))).toEqual({ ...expected, onDevice: false });
  });

  it('turns a context lookup into chat references', () => {
    const owner = { schema: 'sarvoketra.conduit.context-lookup/v1', conversation_ref_sha256: 'c'.repeat(64), context_session_id: 'ctxs_' + '1'.repeat(32), chat_filename: 'c.md' };
    const good = { ordinal: 2, message_content_sha256: 'd'.repeat(64), source_prefix_sha256_through_ordinal: 'e'.repeat(64), entry_id: 'ctxe_' + 'f'.repeat(40), label: 'L' };
    const result = ok({ ...owner, hits: [good, { ...good, ordinal: 0 }] });
    const line = attachStepRefs(deriveStepLine(client, result), result, VAULT);
    expect(line.count).toBe(1);
    expect(line.refs).toEqual([{ kind: 'chat_ordinal', chat_filename: 'c.md', context_session_id: owner.context_session_id, conversation_ref_sha256: owner.conversation_ref_sha256, ...good }]);
  });
});

describe('merging and labels', () => {
  const read: StepLine = { kind: 'read', count: 1, onDevice: true };
  it.each([
    ['two on-device reads merge', [read, read], [{ ...read, count: 2 }]],
    ['two writes never merge', [{ kind: 'wrote', name: 'a', onDevice: true }, { kind: 'wrote', name: 'b', onDevice: true }], 2],
    ['a failed and a successful ran do not merge', [{ kind: 'ran', count: 1, onDevice: true, failed: true }, { kind: 'ran', count: 1, onDevice: true }], 2],
    ['on-device and server reads do not merge', [read, { ...read, onDevice: false }], 2],
  ] as const)('%s', (_n, lines, expected) => {
    const merged = mergeAdjacentSteps(lines as unknown as StepLine[]);
    if (typeof expected === 'number') expect(merged).toHaveLength(expected);
    else expect(merged).toEqual(expected);
  });

  it('merges references through the gate and anchored groups by anchor', () => {
    const refs = (n: number): StepRef[] => Array.from({ length: n }, (_, i) => ({ path: `${n}/${i}.md` }));
    const merged = mergeAdjacentSteps([{ kind: 'searched', count: 15, onDevice: true, refs: refs(15) }, { kind: 'searched', count: 10, onDevice: true, refs: refs(10), dropped: 1 }]);
    expect(merged).toHaveLength(1);
    expect(merged[0]).toMatchObject({ count: 25, dropped: 1 });
    expect(merged[0].refs).toHaveLength(20);
    const anchored = mergeAnchoredSteps([{ line: read, afterContent: 3 }, { line: read, afterContent: 3 }, { line: read, afterContent: 9 }]);
    expect(anchored).toEqual([{ line: { ...read, count: 2 }, afterContent: 3 }, { line: read, afterContent: 9 }]);
  });

  it('labels a step line with its withheld count, scope and locus', () => {
    const t = (key: string, v?: Record<string, unknown>) => {
      const text = (en.chat as Record<string, string>)[key.slice(5)] ?? key;
      return text.replace(/\{(\w+)\}/g, (_m, k) => String(v?.[k] ?? ''));
    };
    const action = { id: 'a', status: 'success' as const, afterContent: 0, semantic: { kind: 'searched' as const, count: 5, dropped: 2, onDevice: true, scope: 'previous_project' as const } };
    expect(formatNarrativeAction(action, t)).toEqual({ label: 'Found 5 · 2 withheld', meta: 'using the project boundary from before the switch · on device' });
    expect(formatNarrativeAction({ id: 'b', label: 'Plain', status: 'success', afterContent: 0 }, t)).toEqual({ label: 'Plain', meta: '' });
  });
});

describe('persisted references', () => {
  it('drops bad elements and broken locators, never throws', () => {
    fc.assert(
      fc.property(fc.anything(), (v) => {
        const out = sanitizePersistedStepRefs(v);
        if (!Array.isArray(v)) expect(out).toBeUndefined();
        else expect(sanitizePersistedStepRefs(JSON.parse(JSON.stringify(out)))).toEqual(out);
      }),
    );
    expect(sanitizePersistedStepRefs([{ path: 'a.md', locator: { kind: 'text', char_range: [1] } }, { path: '../x' }])).toEqual([{ path: 'a.md' }]);
    expect(sanitizeStepLocator({ kind: 'video', ms_range: [1, 2] })).toEqual({ kind: 'video', ms_range: [1, 2] });
    expect(sanitizeStepLocator({ kind: 'image', bbox: [1, 2, 3, Infinity] })).toBeUndefined();
  });

  it('the size gate ends the list at the first reference that does not fit', () => {
    const big = { path: 'b.md', label: 'x'.repeat(STEP_REFS_MAX_BYTES) };
    expect(gateStepRefs([{ path: 'a.md' }, big, { path: 'c.md' }])).toEqual([{ path: 'a.md' }]);
  });
});

describe('evidence re-check', () => {
  const HEX = 'ab'.repeat(32);
  it.each([
    [`sha256:${HEX}`, `sha256:${HEX}`, true],
    [`sha256:${HEX.slice(0, 16)}`, `sha256:${HEX}`, true],
    [`sha256:${HEX.slice(0, 15)}`, `sha256:${HEX}`, false],
    [`sha256:${HEX}00`, `sha256:${HEX}`, false],
    [`entry:${HEX.slice(0, 16)}`, `entry:${HEX}`, false],
  ])('revision %s against %s', (stored, current, expected) => {
    expect(stepRefRevisionMatches(stored, current)).toBe(expected);
  });

  it.each([
    ['no stored revision', { path: 'a.md' }, { state: 'ready', revision: 'r', content: 'x' }, { state: 'revision_missing' }],
    ['a changed revision', { path: 'a.md', revision: 'old' }, { state: 'ready', revision: 'new', content: 'x' }, { state: 'changed' }],
    ['a text range past the end', { path: 'a.md', revision: 'r', locator: { kind: 'text', char_range: [6, 99] } }, { state: 'ready', revision: 'r', content: 'hello world' }, { state: 'ready', text: 'world' }],
    ['a blocked file', { path: 'a.md', revision: 'r' }, { state: 'blocked' }, { state: 'blocked' }],
  ] as const)('%s', async (_n, ref, current, expected) => {
    expect(await resolveStepRefDetail(ref as never, async () => current as never)).toEqual(expected);
  });

  describe('against the Vault', () => {
    let v: ReturnType<typeof tempVault>;
    beforeEach(() => {
      v = tempVault();
      writeFileSync(`${v.root}/a.md`, 'text');
    });
    afterEach(() => v.dispose());

    it('maps inspection answers and failures to states', async () => {
      const ports = (inspect: () => Promise<unknown>) => ({ fs, inspect });
      expect(await readCurrentStepRef(v.root, { path: 'gone.md' }, ports(async () => ({})))).toEqual({ state: 'missing' });
      expect(await readCurrentStepRef(v.root, { path: 'a.md' }, ports(async () => ({ revision: 'sha256:x', content: 'text' })))).toEqual({ state: 'ready', revision: 'sha256:x', content: 'text' });
      expect(await readCurrentStepRef(v.root, { path: 'a.md' }, ports(async () => ({ content: 'text' })))).toEqual({ state: 'unavailable' });
      const blocked = { error_code: 'SovereignDataViolation', message: 'Private Vault evidence is unavailable.' };
      expect(await readCurrentStepRef(v.root, { path: 'a.md' }, ports(() => Promise.reject(blocked)))).toEqual({ state: 'blocked' });
      expect(await readCurrentStepRef(v.root, { path: 'a.md' }, ports(() => Promise.reject(JSON.stringify(blocked))))).toEqual({ state: 'blocked' });
      expect(await readCurrentStepRef(v.root, { path: 'a.md' }, ports(() => Promise.reject({ error_code: 'AdapterError' })))).toEqual({ state: 'unavailable' });
    });

    it('re-reads a conversation message and notices renames, deletions and edits', async () => {
      mkdirSync(`${v.root}/SARVOKETRA/history`, { recursive: true });
      const sid = 'ctxs_' + '2'.repeat(32);
      const file = (first: string) => `---\ncontext_session_id: "${sid}"\n---\n\n## User\n${first}\n\n## Assistant\nsecond\n`;
      writeFileSync(`${v.root}/SARVOKETRA/history/c.md`, file('first'));
      const digests = async (messages: { role: 'user' | 'assistant'; content: string }[], ordinal: number) => ({
        contentSha256: await sha256Hex(messages[ordinal - 1].content),
        prefixSha256: await canonicalContextMessagesSha256(messages.slice(0, ordinal)),
      });
      let reason: string | null = null;
      const index: ConversationIndexPort = { messageDigests: digests, evidenceQuote: async () => 'seco', newestRetirementReason: async () => reason };
      const original = [{ role: 'user' as const, content: 'first' }, { role: 'assistant' as const, content: 'second' }];
      const d = await digests(original, 2);
      const ref = {
        kind: 'chat_ordinal' as const, chat_filename: 'c.md', context_session_id: sid, conversation_ref_sha256: await sha256Hex('SARVOKETRA/history/c.md'),
        ordinal: 2, message_content_sha256: d.contentSha256, source_prefix_sha256_through_ordinal: d.prefixSha256,
      };
      expect(await resolveChatOrdinalDetail(v.root, ref, fs, index)).toEqual({ state: 'ready', text: 'second' });
      expect(await resolveChatOrdinalDetail(v.root, { ...ref, entry_id: 'ctxe_' + '0'.repeat(40) }, fs, index)).toEqual({ state: 'ready', text: 'seco' });
      writeFileSync(`${v.root}/SARVOKETRA/history/c.md`, file('edited'));
      expect(await resolveChatOrdinalDetail(v.root, ref, fs, index)).toEqual({ state: 'changed' });
      expect(await resolveChatOrdinalDetail(v.root, { ...ref, chat_filename: 'renamed.md' }, fs, index)).toEqual({ state: 'missing' });
      reason = 'conversation_deleted';
      expect(await resolveChatOrdinalDetail(v.root, { ...ref, chat_filename: 'renamed.md' }, fs, index)).toEqual({ state: 'deleted' });
    });
  });
});
