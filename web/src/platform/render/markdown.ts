// Untrusted Markdown to HTML for the page: unified/remark with raw HTML left out,
// then DOMPurify. Answers of the model additionally keep remote images from loading
// until the reader asks (an image address can carry data out) and drop every link
// scheme but http, https, mailto, tel and file.
import DOMPurify from 'dompurify';
import rehypeStringify from 'rehype-stringify';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';

// A rule that turns matches in plain text (never inside code or an existing link)
// into links without an address: the page resolves them itself on click, through
// the data attributes the rule gives.
export interface InlineLinkRule {
  pattern: RegExp; // global
  link(match: RegExpExecArray): { text: string; className: string; data: Record<string, string> } | null;
}

interface MdNode {
  type: string;
  value?: string;
  url?: string;
  children?: MdNode[];
  data?: { hProperties?: Record<string, unknown> };
}

function splitText(value: string, rules: readonly InlineLinkRule[]): MdNode[] | null {
  const hits: Array<{ at: number; end: number; node: MdNode }> = [];
  for (const rule of rules) {
    const re = new RegExp(rule.pattern.source, rule.pattern.flags.includes('g') ? rule.pattern.flags : `${rule.pattern.flags}g`);
    for (let m = re.exec(value); m; m = re.exec(value)) {
      if (m[0] === '') {
        re.lastIndex++;
        continue;
      }
      const at = m.index;
      const end = at + m[0].length;
      if (hits.some((h) => at < h.end && end > h.at)) continue;
      const made = rule.link(m);
      if (!made) continue;
      const props: Record<string, unknown> = { className: [made.className] };
      for (const [k, v] of Object.entries(made.data)) props[`data-${k}`] = v;
      hits.push({ at, end, node: { type: 'link', url: '', children: [{ type: 'text', value: made.text }], data: { hProperties: props } } });
    }
  }
  if (hits.length === 0) return null;
  hits.sort((a, b) => a.at - b.at);
  const out: MdNode[] = [];
  let pos = 0;
  for (const h of hits) {
    if (h.at > pos) out.push({ type: 'text', value: value.slice(pos, h.at) });
    out.push(h.node);
    pos = h.end;
  }
  if (pos < value.length) out.push({ type: 'text', value: value.slice(pos) });
  return out;
}

function inlineLinks() {
  return (tree: MdNode, file: { data: Record<string, unknown> }) => {
    const rules = file.data.inlineLinkRules as readonly InlineLinkRule[] | undefined;
    if (!rules || rules.length === 0) return;
    const walk = (node: MdNode) => {
      if (!node.children || node.type === 'link' || node.type === 'linkReference') return;
      const next: MdNode[] = [];
      for (const child of node.children) {
        const parts = child.type === 'text' && child.value ? splitText(child.value, rules) : null;
        if (parts) next.push(...parts);
        else {
          walk(child);
          next.push(child);
        }
      }
      node.children = next;
    };
    walk(tree);
  };
}

const md = unified().use(remarkParse).use(remarkGfm).use(inlineLinks).use(remarkRehype).use(rehypeStringify);

const SAFE_LINK = /^(?:https?:|mailto:|tel:|file:)/i;
const INLINE_IMAGE = /^(?:data:image\/|blob:)/i;

export function renderAnswerHtml(markdown: string, imageLabel = 'Image', rules: readonly InlineLinkRule[] = []): string {
  const html = String(md.processSync({ value: markdown, data: { inlineLinkRules: rules } }));
  const template = document.createElement('template');
  template.innerHTML = DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ['style', 'form', 'input'] });
  const fragment = template.content;
  for (const a of Array.from(fragment.querySelectorAll('a'))) {
    const href = a.getAttribute('href') ?? '';
    if (!SAFE_LINK.test(href)) a.removeAttribute('href');
    a.setAttribute('rel', 'noopener noreferrer');
  }
  for (const img of Array.from(fragment.querySelectorAll('img'))) {
    const src = img.getAttribute('src') ?? '';
    if (INLINE_IMAGE.test(src)) continue;
    const button = document.createElement('button');
    button.className = 'answer-image-gate';
    button.type = 'button';
    const alt = img.getAttribute('alt');
    button.textContent = alt ? `${imageLabel} · ${alt}` : imageLabel;
    if (/^https?:/i.test(src)) button.setAttribute('data-remote-src', src);
    img.replaceWith(button);
  }
  return template.innerHTML;
}

// The link schemes the page may hand to the system's opener.
export const isOpenableLink = (href: string) => /^(?:https?:|mailto:|tel:)/i.test(href);
