import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { sha256Hex } from '../../../base/encoding';
import {
  canonicalContextMessages,
  canonicalContextMessagesSha256,
  canonicalJson,
  conversationRefFor,
  ensureContextSessionIdentity,
  parseContextMessagesFromHistoryMarkdown,
  type ContextMessage,
} from './identity';
import {
  loadActiveContextArtifact,
  parseChatTurnTerminal,
  persistChatTurnTerminal,
  retireActiveContextArtifact,
} from './terminal';
import { nodeRecordFs as fs, tempVault } from './node-fs.testing';
import { serializeNarrativeActions } from '../records/markers';

const CLEAN = '---\ntitle: "t"\n---\n\n## User\nHello\n\n## Assistant\nHi there\n\n## User\nMore\n';

describe('conversation identity', () => {
  it('line ends, a byte-order mark and zero-width spaces do not change the digest', async () => {
    const dirty = '\ufeff' + CLEAN.replace(/\n/g, '\r\n').replace('Hello', 'Hel\u200blo');
    expect(await canonicalContextMessagesSha256(parseContextMessagesFromHistoryMarkdown(dirty))).toBe(
      await canonicalContextMessagesSha256(parseContextMessagesFromHistoryMarkdown(CLEAN)),
    );
  });

  it('strips thinking, routing comments and markers; an assistant message with only those is left out', () => {
    const marker = serializeNarrativeActions([{ id: 'n', label: 'x', status: 'success', afterContent: 0 }]);
    const text =
      '## User\nQ\n## Assistant\n<!-- thinking:start -->\nhmm\n<!-- thinking:end -->\n\n' + marker +
      '\n## User\nQ2\n## Assistant\n:::thinking\nx\n:::\n<!-- routed: a -->\nAnswer\n\n' + marker + '\n';
    expect(parseContextMessagesFromHistoryMarkdown(text)).toEqual([
      { role: 'user', content: 'Q' },
      { role: 'user', content: 'Q2' },
      { role: 'assistant', content: 'Answer' },
    ]);
  });

  it('drops a last answer that is still the recovery placeholder, in any interface language, and only that', () => {
    const q = '## User\nQ\n## Assistant\n';
    for (const placeholder of ['Recovering this response…', '正在接回这次回答…', '正在接回這次回答…', 'この回答を復元しています…', '이 답변을 복구하고 있어요…']) {
      expect(parseContextMessagesFromHistoryMarkdown(`${q}${placeholder}\n`), placeholder).toEqual([{ role: 'user', content: 'Q' }]);
    }
    // An earlier placeholder, or one with more text, is a message like any other.
    expect(parseContextMessagesFromHistoryMarkdown(`${q}Recovering this response…\n## User\nQ2\n`)).toHaveLength(3);
    expect(parseContextMessagesFromHistoryMarkdown(`${q}Recovering this response… done\n`)).toHaveLength(2);
  });

  it('canonical JSON sorts keys and puts content before role', () => {
    expect(canonicalContextMessages([{ role: 'user', content: 'a' }])).toBe('[{"content":"a","role":"user"}]');
    expect(canonicalJson({ b: [1, { d: null, c: true }], a: 'x' })).toBe('{"a":"x","b":[1,{"c":true,"d":null}]}');
    expect(() => canonicalJson({ a: Infinity })).toThrow('context canonical value contains a non-finite number');
    expect(() => canonicalJson({ a: undefined })).toThrow('context canonical value contains an unsupported value');
  });

  it('refuses a file name with a separator before touching a file', async () => {
    expect(() => conversationRefFor('a/b.md')).toThrow('context conversation filename is invalid');
    await expect(ensureContextSessionIdentity('/nonexistent', 'a\\b.md', undefined, fs)).rejects.toThrow('context conversation filename is invalid');
  });

  describe('session id in front matter', () => {
    let v: ReturnType<typeof tempVault>;
    beforeEach(() => {
      v = tempVault();
      mkdirSync(`${v.root}/SARVOKETRA/history`, { recursive: true });
    });
    afterEach(() => v.dispose());

    it('adds an id once, keeps it, and refuses a conflicting preferred id', async () => {
      writeFileSync(`${v.root}/SARVOKETRA/history/c.md`, CLEAN);
      const id = await ensureContextSessionIdentity(v.root, 'c.md', undefined, fs);
      expect(id).toMatch(/^ctxs_[0-9a-f]{32}$/);
      const text = await fs.readText(`${v.root}/SARVOKETRA/history/c.md`);
      expect(text).toContain(`context_session_id: "${id}"\n---\n`);
      expect(await ensureContextSessionIdentity(v.root, 'c.md', id, fs)).toBe(id);
      await expect(ensureContextSessionIdentity(v.root, 'c.md', 'ctxs_' + '0'.repeat(32), fs)).rejects.toThrow(
        'Preferred context_session_id conflicts with the existing Chat owner',
      );
      expect(readdirSync(`${v.root}/SARVOKETRA/history`)).toEqual(['c.md']);
    });

    it.each([
      ['---\ncontext_session_id: "bogus"\n---\n', undefined, 'Existing Chat context_session_id is invalid'],
      [CLEAN, 'ctxs_short', 'Preferred context_session_id is invalid'],
      ['## User\nno front matter\n', undefined, 'Chat history frontmatter is missing'],
    ])('fails for %j', async (text, preferred, message) => {
      writeFileSync(`${v.root}/SARVOKETRA/history/c.md`, text);
      await expect(ensureContextSessionIdentity(v.root, 'c.md', preferred, fs)).rejects.toThrow(message);
    });
  });
});

// ---- terminals --------------------------------------------------------------

const HISTORY: ContextMessage[] = [
  { role: 'user', content: 'one' },
  { role: 'assistant', content: 'two' },
  { role: 'user', content: 'three' },
];
const ID = (c: string) => 'ctxd_' + c.repeat(40);
const EVENT = 'chat_' + 'e'.repeat(32);

async function artifact(id: string, end: number, supersedes: string | null = null, history = HISTORY) {
  const content = `summary ${id}`;
  return {
    schema: 'sarvoketra.conduit.context-distillation/v1',
    artifact_id: id,
    source_start_ordinal: 1,
    source_end_ordinal: end,
    source_message_count: end,
    source_sha256: await canonicalContextMessagesSha256(history.slice(0, end)),
    content_sha256: await sha256Hex(content),
    content,
    distiller_provider: 'google',
    distiller_model: 'flash',
    invocation_count: 1,
    supersedes_artifact_id: supersedes,
  };
}

const terminalFor = (a: Record<string, unknown>) => ({
  schema: 'sarvoketra.chat.turn-terminal/v1',
  context_receipt: {
    schema: 'sarvoketra.conduit.context-receipt/v1',
    status: 'distilled',
    distillation: {
      artifact_id: a.artifact_id ?? a.delivery_id,
      source_start_ordinal: a.source_start_ordinal,
      source_end_ordinal: a.source_end_ordinal,
      source_sha256: a.source_sha256,
      content_sha256: a.content_sha256,
    },
  },
  context_artifact: a,
});
const FULL = { schema: 'sarvoketra.chat.turn-terminal/v1', context_receipt: { schema: 'sarvoketra.conduit.context-receipt/v1', status: 'full', distillation: null }, context_artifact: null };

describe('turn terminals', () => {
  it('accepts a full and a distilled terminal', async () => {
    expect(await parseChatTurnTerminal(FULL)).toEqual(FULL);
    const a = await artifact(ID('a'), 2);
    expect((await parseChatTurnTerminal(terminalFor(a))).context_artifact).toEqual(a);
  });

  it.each([
    ['full with an artifact', async () => ({ ...FULL, context_artifact: await artifact(ID('a'), 2) }), 'Full context terminal cannot carry a distillation artifact'],
    ['start ordinal 2', async () => terminalFor({ ...(await artifact(ID('a'), 2)), source_start_ordinal: 2 }), 'Context artifact is invalid'],
    ['a content digest that does not match', async () => terminalFor({ ...(await artifact(ID('a'), 2)), content: 'other' }), 'Context artifact is invalid'],
    ['an extra artifact key', async () => terminalFor({ ...(await artifact(ID('a'), 2)), note: 1 }), 'Context artifact shape is invalid'],
    ['a binding that differs', async () => {
      const t = terminalFor(await artifact(ID('a'), 2));
      (t.context_receipt.distillation as Record<string, unknown>).source_end_ordinal = 1;
      return t;
    }, 'Distilled context terminal is inconsistent'],
    ['an unknown receipt status', async () => ({ ...FULL, context_receipt: { ...FULL.context_receipt, status: 'partial' } }), 'Chat terminal context receipt is invalid'],
    ['an extra terminal key', async () => ({ ...FULL, more: true }), 'Chat terminal payload shape is invalid'],
  ])('rejects %s', async (_n, build, message) => {
    await expect(parseChatTurnTerminal(await build())).rejects.toThrow(message);
  });

  it('any accepted terminal parses to itself; refused input throws one of the fixed messages', async () => {
    const messages = /^(Chat terminal|Full context terminal|Context artifact|Davorad Ivizo delivery|Distilled context terminal)/;
    await fc.assert(
      fc.asyncProperty(fc.oneof(fc.anything(), fc.constant(FULL), fc.record({ schema: fc.constant('sarvoketra.chat.turn-terminal/v1'), context_receipt: fc.anything(), context_artifact: fc.anything() })), async (v) => {
        try {
          const t = await parseChatTurnTerminal(v);
          expect(await parseChatTurnTerminal(JSON.parse(JSON.stringify(t)))).toEqual(t);
        } catch (e) {
          expect((e as Error).message).toMatch(messages);
        }
      }),
      { numRuns: 300 },
    );
  });
});

describe('distilled context on disk', () => {
  let v: ReturnType<typeof tempVault>;
  beforeEach(() => {
    v = tempVault();
  });
  afterEach(() => v.dispose());

  const receiptsDir = async () => `${v.root}/.sarvoketra/conduit/context-receipts/${await sha256Hex('SARVOKETRA/history/c.md')}`;

  it('persisting twice creates one receipt; a different terminal under the same id fails', async () => {
    const a = await artifact(ID('a'), 2);
    const first = await persistChatTurnTerminal(v.root, 'c.md', EVENT, 0, HISTORY, terminalFor(a), fs);
    expect(first.active?.artifact.artifact_id).toBe(ID('a'));
    const again = await persistChatTurnTerminal(v.root, 'c.md', EVENT, 0, HISTORY, terminalFor(a), fs);
    expect(again.active?.createdAt).toBe(first.active?.createdAt);
    expect(readdirSync(await receiptsDir())).toEqual([`${EVENT}_0.json`]);
    await expect(persistChatTurnTerminal(v.root, 'c.md', EVENT, 0, HISTORY, FULL, fs)).rejects.toThrow('append-only context record changed:');
    expect(readdirSync(await receiptsDir())).toEqual([`${EVENT}_0.json`]);
  });

  it('refuses a bad identity, a mismatched history and a retired artifact', async () => {
    const a = await artifact(ID('a'), 2);
    await expect(persistChatTurnTerminal(v.root, 'c.md', 'chat_x', 0, HISTORY, FULL, fs)).rejects.toThrow('Chat terminal local persistence identity is invalid');
    await expect(persistChatTurnTerminal(v.root, 'c.md', EVENT, -1, HISTORY, FULL, fs)).rejects.toThrow('Chat terminal local persistence identity is invalid');
    const edited = [{ role: 'user' as const, content: 'ONE' }, ...HISTORY.slice(1)];
    await expect(persistChatTurnTerminal(v.root, 'c.md', EVENT, 0, edited, terminalFor(a), fs)).rejects.toThrow('Context artifact does not match the local original history');
    const { active } = await persistChatTurnTerminal(v.root, 'c.md', EVENT, 0, HISTORY, terminalFor(a), fs);
    await retireActiveContextArtifact(v.root, 'c.md', active!, 'context_state_expired', fs);
    await retireActiveContextArtifact(v.root, 'c.md', active!, 'context_state_expired', fs);
    await expect(retireActiveContextArtifact(v.root, 'c.md', active!, 'local_source_changed', fs)).rejects.toThrow('append-only context retirement changed during replay');
    await expect(persistChatTurnTerminal(v.root, 'c.md', EVENT, 1, HISTORY, terminalFor(a), fs)).rejects.toThrow('A retired context artifact cannot become active again');
  });

  it('follows the supersedes chain to its leaf', async () => {
    await persistChatTurnTerminal(v.root, 'c.md', EVENT, 0, HISTORY, terminalFor(await artifact(ID('a'), 1)), fs);
    await persistChatTurnTerminal(v.root, 'c.md', EVENT, 1, HISTORY, terminalFor(await artifact(ID('b'), 2, ID('a'))), fs);
    expect((await loadActiveContextArtifact(v.root, 'c.md', HISTORY, fs))?.artifact.artifact_id).toBe(ID('b'));
  });

  it('parallel leaves fail until one is retired, which also retires the shared predecessor', async () => {
    const root = await persistChatTurnTerminal(v.root, 'c.md', EVENT, 0, HISTORY, terminalFor(await artifact(ID('a'), 1)), fs);
    const b = await persistChatTurnTerminal(v.root, 'c.md', EVENT, 1, HISTORY, terminalFor(await artifact(ID('b'), 2, ID('a'))), fs);
    await persistChatTurnTerminal(v.root, 'c.md', EVENT, 2, HISTORY, terminalFor(await artifact(ID('c'), 3, ID('a'))), fs);
    expect(root.active).not.toBeNull();
    await expect(loadActiveContextArtifact(v.root, 'c.md', HISTORY, fs)).rejects.toThrow('Context artifact chain has parallel or missing active leaves');
    await retireActiveContextArtifact(v.root, 'c.md', b.active!, 'context_state_expired', fs);
    expect((await loadActiveContextArtifact(v.root, 'c.md', HISTORY, fs))?.artifact.artifact_id).toBe(ID('c'));
  });

  it('a dangling predecessor and an unreadable file break the chain', async () => {
    await persistChatTurnTerminal(v.root, 'c.md', EVENT, 0, HISTORY, terminalFor(await artifact(ID('b'), 2, ID('a'))), fs);
    await expect(loadActiveContextArtifact(v.root, 'c.md', HISTORY, fs)).rejects.toThrow('Context artifact audit chain has a dangling predecessor');
    const dir = `${v.root}/.sarvoketra/conduit/context-distillations/${await sha256Hex('SARVOKETRA/history/c.md')}`;
    writeFileSync(`${dir}/junk.md`, 'not an artifact');
    await expect(loadActiveContextArtifact(v.root, 'c.md', HISTORY, fs)).rejects.toThrow('Context artifact audit chain contains invalid records: junk.md');
  });

  it('editing the first message retires the active artifact on the next load', async () => {
    await persistChatTurnTerminal(v.root, 'c.md', EVENT, 0, HISTORY, terminalFor(await artifact(ID('a'), 2)), fs);
    const edited = [{ role: 'user' as const, content: 'edited' }, ...HISTORY.slice(1)];
    expect(await loadActiveContextArtifact(v.root, 'c.md', edited, fs)).toBeNull();
    expect(await loadActiveContextArtifact(v.root, 'c.md', HISTORY, fs)).toBeNull();
    const retirements = `${v.root}/.sarvoketra/conduit/context-retirements/${await sha256Hex('SARVOKETRA/history/c.md')}`;
    const saved = JSON.parse(await fs.readText(`${retirements}/${ID('a')}.json`));
    expect(saved.reason).toBe('local_source_changed');
  });
});
