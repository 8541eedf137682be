// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { renderAnswerHtml } from '../../../platform/render/markdown';
import { mergeProviderCitations, normalizeProviderCitations, type ProviderCitation } from '../chat/citations';
import { citationRows } from './citations-view';
import { ANSWER_REF_RULES, answerRefHover, hoverExcerpt, resolveAnswerRef, type AnswerRefPorts, type VaultFileLike } from './refs';

const render = (md: string) => {
  const t = document.createElement('template');
  t.innerHTML = renderAnswerHtml(md, 'Image', ANSWER_REF_RULES);
  return [...t.content.querySelectorAll('a[data-ref-name]')].map((a) => [a.getAttribute('data-ref-kind'), a.getAttribute('data-ref-name'), a.textContent, a.getAttribute('href')]);
};

describe('links to notes and crystals in answers', () => {
  it.each([
    ['See [[Crystal_Sleep]] for more.', [['crystal', 'Crystal_Sleep', '⬡ Crystal_Sleep', null]]],
    ['From [Crystal: Deep work] and [[Meeting notes#Actions|the actions]].', [['crystal', 'Deep work', '⬡ Deep work', null], ['note', 'Meeting notes', '◦ Meeting notes', null]]],
    ['[[Crystal_Plan.md]] then [[Ideas.md#top]]', [['crystal', 'Crystal_Plan', '⬡ Crystal_Plan', null], ['note', 'Ideas', '◦ Ideas', null]]],
    // code, an existing link and an empty name stay as they are
    ['`[[Crystal_X]]` and\n\n```\n[[Y]]\n```\n\n[[ ]] [a [[Z]] b](https://example.org)', []],
  ])('%j', (md, want) => expect(render(md)).toEqual(want));

  it('an address-like name stays text for the crystal folder and cannot reach a script', () => {
    const html = renderAnswerHtml('[[javascript:alert(1)]] [[<img src=x onerror=alert(1)>]]', 'Image', ANSWER_REF_RULES);
    expect(html).not.toContain('<img');
    expect(html).not.toContain('href="javascript');
  });
});

function ports(files: Record<string, string>, privatePrefixes: string[] = []): AnswerRefPorts & { previews: string[] } {
  const previews: string[] = [];
  const list: VaultFileLike[] = Object.keys(files).map((p) => {
    const nameWithExt = p.split('/').pop()!;
    return { relativePath: p, nameWithExt, name: nameWithExt.replace(/\.[^.]+$/, ''), isDir: false };
  });
  return {
    previews,
    exists: async (p) => p in files,
    preview: async (p) => {
      previews.push(p);
      return files[p] ?? null;
    },
    files: () => list,
    isPrivate: (p) => privatePrefixes.some((x) => p.startsWith(x)),
  };
}

describe('resolving a link to a file', () => {
  const vault = {
    'SARVOKETRA/crystals/Crystal_Sleep.md': '---\ntype: crystal\n---\n\nSleep before midnight.',
    'SARVOKETRA/crystals/Plain': 'no extension',
    'Notes/Planning old.md': 'old',
    'Notes/Plan.md': 'the plan',
    'Private/Diary.md': 'secret words',
  };
  it.each([
    ['Crystal_Sleep', 'SARVOKETRA/crystals/Crystal_Sleep.md'],
    ['Plain', 'SARVOKETRA/crystals/Plain'],
    ['Plan', 'Notes/Plan.md'], // the exact name wins over an earlier partial match
    ['planning', 'Notes/Planning old.md'],
    ['Notes/Plan', 'Notes/Plan.md'], // a path is matched in the Vault, never joined onto the crystal folder
    ['../Private/Diary', null],
    ['Nothing', null],
  ])('%s → %s', async (name, want) => {
    const r = await resolveAnswerRef(name, ports(vault));
    expect(r.state === 'found' ? r.path : null).toBe(want);
  });

  it('the hover shows the start of the body, and never reads a private file', async () => {
    const p = ports(vault, ['Private/']);
    expect(await answerRefHover('Crystal_Sleep', p)).toEqual({ state: 'text', path: 'SARVOKETRA/crystals/Crystal_Sleep.md', text: 'Sleep before midnight.' });
    expect(await answerRefHover('Diary', p)).toEqual({ state: 'private', path: 'Private/Diary.md' });
    expect(p.previews).toEqual(['SARVOKETRA/crystals/Crystal_Sleep.md']);
    expect(await answerRefHover('Nothing', p)).toEqual({ state: 'missing' });
    const long = `---\na: 1\n---\n${'ü'.repeat(700)}`;
    expect(hoverExcerpt(long)).toBe(`${'ü'.repeat(600)}…`);
  });
});

describe('the source list of an answer', () => {
  it('keeps the order the sources arrived in, without repeats, and says where each came from', () => {
    const first = normalizeProviderCitations({
      provider_citations: {
        provider: 'anthropic',
        citations: [
          { type: 'page_location', document_title: 'Report', cited_text: 'Growth was 4%.', start_page_number: 3, end_page_number: 5 },
          { type: 'page_location', document_title: 'Memo', start_page_number: 2, end_page_number: 2 },
        ],
      },
    });
    const second = normalizeProviderCitations({
      provider_citations: { provider: 'xai', annotations: [{ type: 'url_citation', url: 'https://b.example/x', start_index: 10, end_index: 42 }], citations: ['https://c.example/'] },
    });
    const merged = mergeProviderCitations(first, second, first);
    const rows = citationRows([...merged, { provider: 'openai', kind: 'file' } as ProviderCitation]);
    expect(rows.map((r) => [r.number, r.title, r.location])).toEqual([
      [1, { text: 'Report' }, { key: 'chat.citation_pages', values: { start: 3, end: 5 } }],
      [2, { text: 'Memo' }, { key: 'chat.citation_page', values: { page: 2 } }],
      [3, { text: 'https://b.example/x' }, { key: 'chat.citation_chars', values: { start: 10, end: 42 } }],
      [4, { text: 'https://c.example/' }, { key: 'chat.citation_encountered_source' }],
      [5, { key: 'chat.citation_untitled' }, null],
    ]);
    expect(rows[0].excerpt).toBe('Growth was 4%.');
    expect(rows[2].url).toBe('https://b.example/x');
  });
});
