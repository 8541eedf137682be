// A streaming answer's blocks, and the one that is still growing. Most frames add a few
// characters of plain words to its end: those go straight into the text already shown
// instead of parsing the block again. Whatever could change how the block reads (a
// Markdown mark, a line break, the dot of an address, an entity, ...) renders it whole.
import { memo, useLayoutEffect, useRef } from 'react';

// Characters that never start, end or change Markdown structure when they follow
// others of their kind: letters, marks, digits and the space.
const PLAIN = /^[\p{L}\p{M}\p{N} ]*$/u;
const PLAIN_END = /[\p{L}\p{M}\p{N} ]{1,16}$/u;
// Elements whose text may grow at its end, and those between them and the block.
const TEXT_PARENTS = new Set(['P', 'LI', 'TD', 'TH', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6']);
const CONTAINERS = new Set(['DIV', 'BLOCKQUOTE', 'UL', 'OL', 'LI', 'TABLE', 'THEAD', 'TBODY', 'TR']);

// The text node that ends `root`, when it sits directly in a paragraph, item, cell or
// heading (not inside a link, emphasis or code).
function endText(root: Element): Text | null {
  let node: Node | null = root;
  while (node) {
    let last: ChildNode | null = node.lastChild;
    // Line breaks between the elements of a container are not content.
    while (last && last.nodeType === Node.TEXT_NODE && CONTAINERS.has(node.nodeName) && !TEXT_PARENTS.has(node.nodeName) && /^\s*$/.test(last.nodeValue ?? ''))
      last = last.previousSibling;
    if (!last) return null;
    if (last.nodeType === Node.TEXT_NODE) return TEXT_PARENTS.has(node.nodeName) ? (last as Text) : null;
    if (last.nodeType !== Node.ELEMENT_NODE || !(CONTAINERS.has(last.nodeName) || TEXT_PARENTS.has(last.nodeName))) return null;
    node = last;
  }
  return null;
}

// A streaming answer is rendered block by block (split at blank lines outside code
// fences), so each frame parses only the block still growing.
export function splitBlocks(text: string): string[] {
  const out: string[] = [];
  let fence = false;
  let start = 0;
  const lines = text.split('\n');
  let offset = 0;
  for (let i = 0; i < lines.length; i++) {
    if (/^\s*(```|~~~)/.test(lines[i])) fence = !fence;
    offset += lines[i].length + 1;
    if (!fence && lines[i] === '' && i + 1 < lines.length && lines[i + 1] !== '' && !/^\s*[-*+|]|^\s*\d+[.)]/.test(lines[i + 1])) {
      out.push(text.slice(start, offset));
      start = offset;
    }
  }
  out.push(text.slice(start));
  return out.filter((b) => b !== '');
}

// The blocks of an answer that grows at its end. Only the last finished block and the
// rest are split again: a boundary depends on the line after it, and that line is
// complete once another boundary follows. `done` keeps its identity while only the
// tail grows.
export interface StreamBlocks {
  text: string;
  done: string[];
  tail: string;
}

export function growBlocks(prev: StreamBlocks | null, text: string): StreamBlocks {
  const keep = prev && text.startsWith(prev.text) ? Math.max(0, prev.done.length - 1) : 0;
  let from = 0;
  for (let i = 0; i < keep; i++) from += prev!.done[i].length;
  const blocks = splitBlocks(text.slice(from));
  const tail = blocks.pop() ?? '';
  const same = prev !== null && keep + blocks.length === prev.done.length && blocks.every((b, i) => b === prev.done[keep + i]);
  return { text, done: same ? prev.done : [...(prev?.done.slice(0, keep) ?? []), ...blocks], tail };
}

export class TailRenderer {
  private source = '';
  private trimmed = '';
  private node: Text | null = null;
  private base = '';

  constructor(
    private readonly el: HTMLElement,
    private readonly render: (markdown: string) => string,
  ) {}

  // Shows `text`; answers whether it was appended rather than rendered whole.
  update(text: string): boolean {
    if (text === this.source) return true;
    if (this.node && this.node.parentNode && text.startsWith(this.source) && PLAIN.test(text.slice(this.source.length))) {
      this.node.data = this.base + text.slice(this.trimmed.length);
      this.source = text;
      return true;
    }
    this.el.innerHTML = this.render(text);
    this.source = text;
    this.trimmed = text.replace(/ +$/, '');
    // Appending is safe only after a run of plain characters that shows as it stands
    // at the very end of the text; markup (which can drop text) never takes part.
    // The last word must be plain too: more letters can still make "a@b.c1" an address.
    const run = (PLAIN_END.exec(this.trimmed)?.[0] ?? '').replace(/^ +/, '');
    const word = /\S*$/.exec(this.trimmed)?.[0] ?? '';
    const node = run !== '' && PLAIN.test(word) && !text.includes('<') ? endText(this.el) : null;
    this.node = node && node.data.endsWith(run) ? node : null;
    this.base = this.node ? this.node.data : '';
    return false;
  }
}

export const AnswerTail = memo(function AnswerTail({ text, render }: { text: string; render: (markdown: string) => string }) {
  const ref = useRef<HTMLDivElement>(null);
  const renderer = useRef<TailRenderer | null>(null);
  const current = useRef(render);
  current.current = render;
  useLayoutEffect(() => {
    renderer.current ??= new TailRenderer(ref.current!, (md) => current.current(md));
    renderer.current.update(text);
  }, [text]);
  return <div ref={ref} />;
});
