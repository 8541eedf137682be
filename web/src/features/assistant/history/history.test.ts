import fc from 'fast-check';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseChatMeta, parseMessages, renderBody, historyFileName, type ChatMessage } from './format';
import { compileLocalChatTitle, qualifySemanticChatTitle } from './titles';
import { duplicateChat, listChats, loadChat, saveChat, togglePinChat } from './store';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

let vault = '';
beforeEach(() => {
  vault = mkdtempSync(join(tmpdir(), 'sv-history-'));
});
afterEach(() => rmSync(vault, { recursive: true, force: true }));

const SESSION = 'ctxs_' + 'a'.repeat(32);
const msg = (role: 'user' | 'assistant', content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id: 'x', role, content, ...extra });
const strip = (m: ChatMessage[]) => m.map(({ id: _id, ...rest }) => rest);

describe('history files', () => {
  it('loads what it saved, for any message text', () => {
    const line = fc.string({ unit: fc.constantFrom('a', 'b', ' ', '#', '-', '\n', '中', ':', '<', '!', '>'), maxLength: 40 });
    const heading = fc.constantFrom('## User', '## Assistant', '\\## User');
    const text = fc
      .array(fc.oneof(line, heading), { minLength: 1, maxLength: 4 })
      .map((parts) => parts.join('\n'))
      .filter((t) => t.trim() !== '' && !t.split('\n').some((l) => l.trim().startsWith(':::')));
    fc.assert(
      fc.property(fc.array(fc.tuple(fc.constantFrom('user' as const, 'assistant' as const), text), { minLength: 1, maxLength: 6 }), (pairs) => {
        const messages = pairs.map(([role, content]) => msg(role, content.trim()));
        const back = parseMessages(`---\ncreated: x\n---\n\n${renderBody(messages)}`);
        expect(back.map((m) => [m.role, m.content])).toEqual(messages.map((m) => [m.role, m.content]));
      }),
    );
  });

  it('keeps reasoning, routing and a decision-only message across a round trip', () => {
    const messages = [
      msg('user', 'Plan my week'),
      msg('assistant', 'Here is the plan.', { reasoning: 'Think first.', routed: 'fast lane' }),
    ];
    const back = parseMessages(`---\ncreated: x\n---\n\n${renderBody(messages)}`);
    expect(strip(back)).toEqual(strip(messages));
  });

  it('names two conversations of one second apart', async () => {
    const now = new Date(2026, 0, 1, 12, 0, 0);
    const a = await saveChat(vault, { messages: [msg('user', 'one')], filename: null, title: 'One', mode: 'auto', now });
    const b = await saveChat(vault, { messages: [msg('user', 'two')], filename: null, title: 'Two', mode: 'auto', now });
    expect([a, b]).toEqual(['20260101_120000.md', '20260101_120000_001.md']);
    expect(historyFileName(now, (n) => n !== '20260101_120000_002.md')).toBe('20260101_120000_002.md');
  });

  it('keeps the identity, pin and project lines of an existing file and refuses a conflicting session', async () => {
    const dir = join(vault, 'SARVOKETRA/history');
    mkdirSync(dir, { recursive: true });
    const head = `---\ncreated: 2026-01-01T00:00:00.000Z\ntitle: "Old"\nmode: auto\ncontext_session_id: "${SESSION}"\npinned: true\npinnedAt: 2026-01-02T00:00:00.000Z\nuser:projects: ["proj-a"]\n---\n\n`;
    writeFileSync(join(dir, 'c.md'), `${head}## User\nhi\n\n`);
    await saveChat(vault, { messages: [msg('user', 'hi'), msg('assistant', 'hello')], filename: 'c.md', title: 'New "title"', mode: 'velocity' });
    const text = readFileSync(join(dir, 'c.md'), 'utf8');
    expect(text).toContain('created: 2026-01-01T00:00:00.000Z');
    expect(text).toContain(`context_session_id: "${SESSION}"`);
    expect(text).toContain('pinnedAt: 2026-01-02T00:00:00.000Z');
    expect(text).toContain('user:projects: ["proj-a"]');
    expect(text).toContain('title: "New \\"title\\""');
    expect(text).toContain('mode: velocity');
    expect(parseChatMeta(text, 'c.md')).toMatchObject({ title: 'New "title"', pinned: true, messageCount: 2, contextSessionId: SESSION });
    await expect(
      saveChat(vault, { messages: [msg('user', 'x')], filename: 'c.md', title: 't', mode: 'auto', preferredSessionId: 'ctxs_' + 'b'.repeat(32) }),
    ).rejects.toThrow('context_session_id conflicts with the existing chat owner file');
    writeFileSync(join(dir, 'bare.md'), '## User\nno front matter\n');
    await expect(saveChat(vault, { messages: [msg('user', 'x')], filename: 'bare.md', title: 't', mode: 'auto' })).rejects.toThrow(
      'existing chat history is missing its immutable created identity',
    );
  });

  it('lists pinned first, duplicates unpinned, and reloads messages', async () => {
    const a = (await saveChat(vault, { messages: [msg('user', 'first')], filename: null, title: 'First', mode: 'auto', now: new Date(2026, 0, 1) }))!;
    const b = (await saveChat(vault, { messages: [msg('user', 'second')], filename: null, title: 'Second', mode: 'auto', now: new Date(2026, 0, 2) }))!;
    expect((await listChats(vault)).map((m) => m.filename)).toEqual([b, a]);
    await togglePinChat(vault, a);
    expect((await listChats(vault)).map((m) => m.filename)).toEqual([a, b]);
    const copy = await duplicateChat(vault, a, ' (copy)', new Date(2026, 0, 3));
    const meta = (await listChats(vault)).find((m) => m.filename === copy)!;
    expect(meta).toMatchObject({ title: 'First (copy)', pinned: false });
    expect(meta.contextSessionId).toBeDefined();
    expect((await loadChat(vault, copy)).map((m) => m.content)).toEqual(['first']);
  });
});

describe('titles', () => {
  it.each([
    ['Please analyze the quarterly revenue trends for the European market', 'Quarterly revenue trends European market'],
    ['请帮我详细分析一下这个季度的营收趋势？', '这个季度的营收趋势'],
    ['', 'New Chat'],
    ['```\ncode only\n```', 'New Chat'],
    ['🎙 voice note', '🎙 voice note'],
  ])('%j → %j', (text, title) => expect(compileLocalChatTitle(text)).toBe(title));

  it('keeps an English title to ten words and a Chinese one to 32 characters', () => {
    const en = compileLocalChatTitle('one two three four five six seven eight nine ten eleven twelve');
    expect(en.split(' ')).toHaveLength(10);
    const zh = compileLocalChatTitle('请'.concat('营收'.repeat(40)));
    expect([...zh].length).toBeLessThanOrEqual(32);
    expect(zh.endsWith('…')).toBe(true);
  });

  it.each([
    ['New chat', 'refused'],
    ['The chat title here', 'refused'],
    ['Quarterly revenue', 'accepted'],
    ['Untitled', 'refused'],
    ['Revenue', 'refused-current'],
  ])('semantic title %j is %s', (candidate, verdict) => {
    const r = qualifySemanticChatTitle(candidate, { currentTitle: 'Revenue', sourceText: 'quarterly revenue trends', outputLanguage: 'auto' });
    expect(r === null ? 'refused' : 'accepted').toBe(verdict.startsWith('refused') ? 'refused' : 'accepted');
  });

  it('refuses a Latin title for a Chinese conversation in auto language', () => {
    expect(qualifySemanticChatTitle('Revenue trends', { currentTitle: '', sourceText: '营收趋势 revenue', outputLanguage: 'auto' })).toBeNull();
    expect(qualifySemanticChatTitle('季度营收趋势', { currentTitle: '', sourceText: '分析季度营收趋势', outputLanguage: 'auto' })).toBe('季度营收趋势');
  });
});
