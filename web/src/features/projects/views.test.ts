// The project views' own rules: where the conversation menu opens, what a member's
// analysis crystal shows, and the pickers' rows.
import { afterEach, describe, expect, it } from 'vitest';
import { useLocaleStore } from '../../platform/i18n';
import { clearSanctumRoots, setSanctumRoots } from '../../platform/private-domain';
import { placeConversationMenu } from './ConversationMenu';
import { crystalAnalysis } from './MemberDetail';
import { FILE_SCAN_CAP, pickerRows } from './Pickers';

describe('the conversation menu', () => {
  it.each([
    ['at the pointer', 300, 200, { x: 300, y: 200 }],
    ['near the right and bottom edges', 990, 790, { x: 1024 - 246, y: 800 - 330 }],
    ['near the top left', 3, 5, { x: 12, y: 12 }],
  ])('%s', (_n, x, y, want) => expect(placeConversationMenu(x, y, 1024, 800)).toEqual(want));
});

describe("a member's analysis crystal", () => {
  it.each([
    ['a crystal', '---\nsarv_id: c-1\ntitle: River survey\ntags: [water, field]\n---\n# Body\n', { title: 'River survey', tags: ['water', 'field'], body: '# Body', crystallized: true }],
    ['ore', '---\nsarv_id: c-2\nstatus: ore\n---\ntext', { title: null, tags: [], body: 'text', crystallized: false }],
    ['no crystal id', '---\ntitle: Plain\n---\nx', { title: 'Plain', tags: [], body: 'x', crystallized: false }],
  ])('%s', (_n, text, want) => expect(crystalAnalysis(text)).toEqual(want));
});

describe('picker rows', () => {
  afterEach(() => clearSanctumRoots());
  it('leave out hidden, program and private entries, sort, and cap the files', () => {
    setSanctumRoots(['/v/Private'], '/v');
    const rows = pickerRows('/v', [
      { rel: 'b', isDir: true },
      { rel: 'a', isDir: true },
      { rel: 'b/z.md', isDir: false },
      { rel: 'a/y.pdf', isDir: false },
      { rel: '.git', isDir: true },
      { rel: 'x/node_modules/m.js', isDir: false },
      { rel: 'notes/.draft.md', isDir: false },
      { rel: 'Private', isDir: true },
      { rel: 'Private/diary.md', isDir: false },
    ]);
    expect(rows).toEqual({ folders: ['a', 'b'], files: ['a/y.pdf', 'b/z.md'] });
    const many = Array.from({ length: FILE_SCAN_CAP + 5 }, (_, i) => ({ rel: `f${i}.md`, isDir: false }));
    expect(pickerRows('/v', many).files).toHaveLength(FILE_SCAN_CAP);
  });

  it("sort in the interface language's order, not the system's", () => {
    // The system (en-US here) orders these two by code point; Chinese by their reading (an, zhong).
    setSanctumRoots([], '/v');
    useLocaleStore.setState({ uiLocale: 'zh-CN' });
    try {
      expect(pickerRows('/v', [{ rel: '中', isDir: true }, { rel: '安', isDir: true }]).folders).toEqual(['安', '中']);
    } finally {
      useLocaleStore.setState({ uiLocale: 'en' });
    }
  });
});
