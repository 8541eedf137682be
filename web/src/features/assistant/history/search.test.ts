import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../../../workbench';
import { deleteConversation, renameConversation, togglePinConversation } from '../chat-panel/history-actions';
import { useChatStore } from '../chat-panel/store';
import { titleWatches } from '../recovery/records';
import type { ChatMeta } from './format';
import { groupChatHistory, searchChatHistory } from './search';
import { listChats } from './store';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const meta = (title: string, created: string, pinned = false): ChatMeta => ({
  filename: `${title}.md`, title, titleManual: false, created, mode: 'auto', pinned, pinnedAt: null, messageCount: 2,
});

describe('history search', () => {
  const list = [meta('Café budget 2026', '2026-03-10T10:00:00'), meta('Quarterly revenue · Europe', '2026-03-09T10:00:00'), meta('周报：产品路线图', '2026-02-01T10:00:00')];
  it.each([
    ['', ['Café budget 2026', 'Quarterly revenue · Europe', '周报：产品路线图']],
    ['cafe', ['Café budget 2026']],
    ['  BUDGET   café ', ['Café budget 2026']],
    ['europe revenue', ['Quarterly revenue · Europe']],
    ['revenue asia', []],
    ['路线', ['周报：产品路线图']],
    ['ＢＵＤＧＥＴ', ['Café budget 2026']],
  ])('%j finds %j', (query, titles) => {
    expect(searchChatHistory(list, query).map((m) => m.title)).toEqual(titles);
  });

  it('groups by the local day of creation, pinned first, empty groups left out', () => {
    const now = new Date(2026, 2, 10, 18, 0, 0);
    const local = (d: number, h = 9) => new Date(2026, 2, d, h).toISOString();
    const groups = groupChatHistory(
      [meta('p', local(1), true), meta('a', local(10)), meta('b', local(9, 23)), meta('c', local(5)), meta('d', new Date(2025, 0, 1).toISOString()), meta('e', 'garbage')],
      now,
    );
    expect(groups.map((g) => [g.group, g.items.map((m) => m.title)])).toEqual([
      ['pinned', ['p']],
      ['today', ['a', 'e']],
      ['yesterday', ['b']],
      ['last7', ['c']],
      ['older', ['d']],
    ]);
  });
});

describe('per-row actions on the conversation files', () => {
  let vault = '';
  let history = '';
  const file = (name: string, title: string) =>
    writeFileSync(
      join(history, name),
      `---\ncreated: 2026-03-10T10:00:00.000Z\ntitle: "${title}"\nmode: auto\ncontext_session_id: "ctxs_${'b'.repeat(32)}"\n---\n\n## User\nhello\n\n## Assistant\nhi\n\n`,
    );
  beforeEach(() => {
    vault = mkdtempSync(join(tmpdir(), 'sv-rows-'));
    history = join(vault, 'SARVOKETRA/history');
    mkdirSync(history, { recursive: true });
    file('20260310_100000.md', 'Open one');
    file('20260310_110000.md', 'Other one');
    useAppStore.setState({ vaultPath: vault });
    useChatStore.getState().newConversation();
    useChatStore.getState().setCurrent('20260310_100000.md', 'Open one', null);
    useChatStore.getState().replaceMessages([{ id: 'u', role: 'user', content: 'hello' }]);
  });
  afterEach(() => rmSync(vault, { recursive: true, force: true }));

  it('renames a row by hand, stops its title watches, and retitles the open conversation only when it is that one', async () => {
    titleWatches.register({ taskId: 't1', sessionId: 's1', ownerFilename: '20260310_110000.md', vaultPath: vault, outputLanguage: 'en', autoWriteAllowed: true });
    await renameConversation('20260310_110000.md', '  Trip plans ');
    const text = readFileSync(join(history, '20260310_110000.md'), 'utf8');
    expect(text).toContain('title: "Trip plans"\n');
    expect(text).toContain('title_manual: true\n');
    expect(text.endsWith('## User\nhello\n\n## Assistant\nhi\n\n')).toBe(true);
    expect(titleWatches.find('t1')?.autoWriteAllowed).toBe(false);
    expect(useChatStore.getState().currentChatTitle).toBe('Open one');
    await renameConversation('20260310_100000.md', 'Renamed open');
    expect(useChatStore.getState().currentChatTitle).toBe('Renamed open');
    expect(useChatStore.getState().historyList.map((m) => m.title).sort()).toEqual(['Renamed open', 'Trip plans']);
  });

  it('pins and unpins a row; the pinned one lists first', async () => {
    await togglePinConversation('20260310_100000.md');
    expect((await listChats(vault)).map((m) => [m.filename, m.pinned])).toEqual([['20260310_100000.md', true], ['20260310_110000.md', false]]);
    await togglePinConversation('20260310_100000.md');
    expect(readFileSync(join(history, '20260310_100000.md'), 'utf8')).not.toMatch(/pinned/);
  });

  it('deletes the file of a row; deleting the open one starts a new conversation; a streaming one stays', async () => {
    expect(await deleteConversation('20260310_110000.md')).toBe(true);
    expect(existsSync(join(history, '20260310_110000.md'))).toBe(false);
    expect(useChatStore.getState().currentChatFilename).toBe('20260310_100000.md');
    useChatStore.getState().replaceMessages([{ id: 'a', role: 'assistant', content: '', isStreaming: true }]);
    expect(await deleteConversation('20260310_100000.md')).toBe(false);
    expect(existsSync(join(history, '20260310_100000.md'))).toBe(true);
    useChatStore.getState().replaceMessages([]);
    expect(await deleteConversation('20260310_100000.md')).toBe(true);
    expect(existsSync(join(history, '20260310_100000.md'))).toBe(false);
    expect(useChatStore.getState().currentChatFilename).toBeNull();
    expect(useChatStore.getState().historyList).toEqual([]);
  });
});
