import fc from 'fast-check';
import rehypeStringify from 'rehype-stringify';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { describe, expect, it } from 'vitest';
import { growBlocks, splitBlocks, TailRenderer, type StreamBlocks } from './AnswerTail';

// The answers' Markdown, without the sanitizer: in this DOM it loses paragraphs and tables.
const md = unified().use(remarkParse).use(remarkGfm).use(remarkRehype).use(rehypeStringify);
const renderAnswerHtml = (text: string) => String(md.processSync(text));

// Spaces before a tag or the end do not show; the appended text may keep them.
const shown = (html: string) => html.replace(/ +(?=<|$)/g, '');

// Pieces of answers: words, Markdown marks, addresses, entities, HTML, line breaks.
const PIECES = ['word', 'Wörter', '中文', '😀', ' ', ' ', ',', '.', '**', '*', '_', '`', '~~', '[', ']', '(', ')', '[[Crystal_A]]', 'www.', 'example.com',
  'http://x.io', 'a@b.c', 'a@b.c1', 'www.x.y1', '&amp;', '&#12', '\\', '<div', '<b>', '>', '|', '| a | b |\n|---|---|\n', '\n', '\n\n', '- ', '1. ', '# ', '> ', '```\n', '    ', '==', '[^1]', ': ', '12'];

// Feeds `text` in slices of the given sizes, checking each step against a whole render.
function stream(text: string, sizes: number[]) {
  const el = document.createElement('div');
  const tail = new TailRenderer(el, (md) => renderAnswerHtml(md));
  let at = 0;
  let appended = 0;
  for (let i = 0; at < text.length; i++) {
    at = Math.min(text.length, at + sizes[i % sizes.length]);
    const part = text.slice(0, at);
    if (tail.update(part)) appended++;
    const whole = document.createElement('div');
    whole.innerHTML = renderAnswerHtml(part);
    expect(shown(el.innerHTML), JSON.stringify(part)).toBe(shown(whole.innerHTML));
  }
  return appended;
}

describe('the growing block of a streaming answer', () => {
  it('shows after every slice what rendering it whole shows', () => {
    fc.assert(
      fc.property(fc.array(fc.constantFrom(...PIECES), { maxLength: 40 }), fc.array(fc.integer({ min: 1, max: 5 }), { minLength: 1, maxLength: 6 }), (pieces, sizes) => {
        stream(pieces.join(''), sizes);
      }),
      { numRuns: 120 },
    );
  }, 60000);

  it.each([
    ['a paragraph', 'Words', ' arrive one after another in this paragraph of an answer'],
    ['a list item', '- first\n- the', ' second item keeps growing here'],
    ['a heading', '## A', ' heading that grows word by word'],
    ['a table cell', '| a | b |\n|---|---|\n| one | the', ' cell grows here word by word'],
    ['text after emphasis', 'Some **bold** text', ' then plain words follow it'],
  ])('appends plain words in %s', (_, head, words) => {
    // Once the structure is there, the words go straight into the shown text.
    expect(stream(head + words, [3])).toBeGreaterThanOrEqual(Math.floor(words.length / 3) - 2);
  });
});

// What decides where blocks part: blank lines, the starts of list items and tables, fences.
const BLOCK_PIECES = ['word', ' ', '\n', '\n\n', '1', '2', '.', ')', '-', '*', '+', '|', '```', '~~~', '  ', '# '];

// Grows `text` in slices of the given sizes, checking the blocks after each against a
// split of the whole.
function grow(text: string, sizes: number[]) {
  let prev: StreamBlocks | null = null;
  for (let at = 0, i = 0; at < text.length; i++) {
    at = Math.min(text.length, at + sizes[i % sizes.length]);
    const part = text.slice(0, at);
    const next = growBlocks(prev, part);
    const whole = splitBlocks(part);
    expect([...next.done, next.tail], JSON.stringify(part)).toEqual(whole);
    if (prev && whole.length - 1 === prev.done.length && prev.done.every((b, j) => b === whole[j])) expect(next.done).toBe(prev.done);
    prev = next;
  }
  // Text that does not go on from the last one (another answer) is split whole.
  if (prev) {
    const other = growBlocks(prev, `Another answer\n\n${text}`);
    expect([...other.done, other.tail]).toEqual(splitBlocks(`Another answer\n\n${text}`));
  }
}

describe('the blocks of a streaming answer', () => {
  it.each([
    ['a list that starts after a number arrived', 'One.\n\n1', '. first\n2. second'],
    ['an item indented under a paragraph', 'One.\n\nTwo.\n\n  ', '- item'],
    ['a fence that opens in the tail', 'One.\n\nTwo\n\n`', '``\ncode\n\nmore\n```\n\nThree'],
  ])('part where the whole text parts: %s', (_, head, rest) => grow(head + rest, [head.length, 1]));

  it('split as they grow the way the whole text splits, and the finished ones stay the same list while only the tail grows', () => {
    fc.assert(
      fc.property(fc.array(fc.constantFrom(...BLOCK_PIECES), { maxLength: 60 }), fc.array(fc.integer({ min: 1, max: 7 }), { minLength: 1, maxLength: 6 }), (pieces, sizes) =>
        grow(pieces.join(''), sizes),
      ),
      { numRuns: 300 },
    );
  });
});
