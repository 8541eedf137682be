// Untrusted Markdown (notes, answers of the model, documents for export) to HTML: the one
// renderer. Every profile parses with unified/remark (GFM), leaves raw HTML out of the page,
// and passes its output through DOMPurify; the profiles differ only in what their surface
// needs:
// - answer: links keep only http, https, mailto, tel and file; remote images wait behind a
//   button until the reader asks (an image address can carry data out); optional inline
//   link rules; no style, form or input elements.
// - note: the editor's preview of a note (TeX and diagrams are rendered apart, below);
//   `inline` renders one line of table-cell text ("==mark==" kept) without a paragraph.
// - export: a document printed elsewhere: math as MathML, raw HTML as text, links only to
//   the web, mail or inside the document, and offline nothing that refers to the network.
import DOMPurify, { type Config } from 'dompurify';
import rehypeStringify from 'rehype-stringify';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import katex from 'katex';
// KaTeX's look (and its faces) loads with the code that draws TeX, not with the first screen.
import 'katex/dist/katex.min.css';

export type RenderProfile = 'answer' | 'note' | 'export';
export const RENDER_PROFILES: readonly RenderProfile[] = ['answer', 'note', 'export'];

export interface RenderOptions {
  imageLabel?: string; // answer: the text of a held-back image's button
  rules?: readonly InlineLinkRule[]; // answer: plain-text matches made into links
  inline?: boolean; // note: one line of cell text, no paragraph
  offline?: boolean; // export: nothing that refers to the network
}

// Each profile with each of its variants, for checks that must hold for all of them.
export const RENDER_VARIANTS: readonly (readonly [RenderProfile, RenderOptions])[] = [
  ['answer', {}],
  ['note', {}],
  ['note', { inline: true }],
  ['export', { offline: false }],
  ['export', { offline: true }],
];

// A rule that turns matches in plain text (never inside code or an existing link)
// into links without an address: the page resolves them itself on click, through
// the data attributes the rule gives.
export interface InlineLinkRule {
  pattern: RegExp; // global
  link(match: RegExpExecArray): { text: string; className: string; data: Record<string, string> } | null;
}

export interface MdNode {
  type: string;
  value?: string;
  url?: string;
  children?: MdNode[];
  data?: { hProperties?: Record<string, unknown> };
  [key: string]: unknown;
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


export function visit(node: MdNode, fn: (n: MdNode) => void): void {
  fn(node);
  for (const c of node.children ?? []) visit(c, fn);
}

// A paragraph holding nothing but one "$$...$$" on a line is display math, as
// the editor shows it (the parser reads it as inline math).
export function promoteDisplayMath(tree: MdNode, source: string): void {
  visit(tree, (n) => {
    const only = n.type === 'paragraph' && n.children?.length === 1 ? n.children[0] : null;
    const start = (only?.position as { start?: { offset?: number } } | undefined)?.start?.offset;
    if (only?.type === 'inlineMath' && start !== undefined && source.startsWith('$$', start)) {
      n.type = 'math';
      n.value = only.value;
      delete n.children;
      delete n.data;
    }
  });
}

// ---- export: math as MathML, raw HTML as text, the link and network policy ----------

interface HastNode {
  type: string;
  tagName?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
  value?: string;
}

const escapeText = (text: string) =>
  text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);

function mathToMathMl(tex: string, display: boolean): string {
  try {
    return katex.renderToString(tex, { displayMode: display, throwOnError: false, trust: false, strict: 'ignore', output: 'mathml' });
  } catch {
    return `<code>${escapeText(tex)}</code>`;
  }
}

function remarkExportNodes() {
  return (tree: MdNode, file: { value: unknown }) => {
    promoteDisplayMath(tree, String(file.value));
    const walk = (node: MdNode) => {
      for (const c of node.children ?? []) {
        if (c.type === 'math' || c.type === 'inlineMath') {
          const display = c.type === 'math';
          const html = mathToMathMl(String(c.value ?? ''), display);
          c.type = 'html';
          delete c.data; // the parser's own rendering hints
          c.value = display ? `<div class="sv-math">${html}</div>` : html;
        } else if (c.type === 'html' && !c.svTrusted) {
          c.type = 'text';
        }
        if (c.type === 'html') c.svTrusted = true;
        walk(c);
      }
    };
    walk(tree);
  };
}

const EXPORT_HREF = /^(?:https?:|mailto:|#)/i;

// The first paragraph is marked for the drop cap.
function rehypeExportPolicy(options: { offline: boolean }) {
  return (tree: HastNode) => {
    let firstParagraph = true;
    const walk = (node: HastNode, topLevel: boolean) => {
      for (const c of node.children ?? []) {
        if (c.type !== 'element') continue;
        const props = (c.properties ??= {});
        if (c.tagName === 'a' && typeof props.href === 'string' && !EXPORT_HREF.test(props.href)) delete props.href;
        if (options.offline) {
          for (const key of ['src', 'srcSet']) {
            const v = props[key];
            const text = Array.isArray(v) ? v.join(' ') : String(v ?? '');
            if (v !== undefined && /(^|[\s,])https?:/i.test(text)) {
              delete props[key];
              props.dataRemoteResourceBlocked = '';
            }
          }
        }
        if (topLevel && c.tagName === 'p' && firstParagraph) {
          firstParagraph = false;
          const cls = props.className;
          props.className = [...(Array.isArray(cls) ? cls : []), 'sv-first-paragraph'];
        }
        walk(c, false);
      }
    };
    walk(tree, true);
  };
}

// ---- the pipelines --------------------------------------------------------------------

const pageMarkdown = unified().use(remarkParse).use(remarkGfm).use(inlineLinks).use(remarkRehype).use(rehypeStringify);
const exportMarkdown = (offline: boolean) =>
  unified()
    .use(remarkParse)
    .use(remarkGfm)
    .use(remarkMath)
    .use(remarkExportNodes)
    // Only the MathML made above is carried as HTML: raw HTML of the source is text by then.
    .use(remarkRehype, { allowDangerousHtml: true })
    .use(rehypeExportPolicy, { offline })
    .use(rehypeStringify, { allowDangerousHtml: true });
const exportPipelines = { online: exportMarkdown(false), offline: exportMarkdown(true) };

const SANITIZE: Record<RenderProfile, Config> = {
  answer: { USE_PROFILES: { html: true }, FORBID_TAGS: ['style', 'form', 'input'] },
  note: { USE_PROFILES: { html: true } },
  export: { USE_PROFILES: { html: true, mathMl: true } },
};

// HTML made by this module's pipelines, cleaned for a profile. (Also for HTML that a
// profile's own step made, such as the note preview's marks.)
export function sanitizeHtml(html: string, profile: RenderProfile): string {
  return DOMPurify.sanitize(html, SANITIZE[profile]);
}

// A diagram renderer's SVG, cleaned before it reaches the page.
export function sanitizeSvg(svg: string): string {
  return DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true }, ADD_TAGS: ['foreignObject'] });
}

const SAFE_LINK = /^(?:https?:|mailto:|tel:|file:)/i;
const INLINE_IMAGE = /^(?:data:image\/|blob:)/i;

function holdAnswerMedia(clean: string, imageLabel: string): string {
  const template = document.createElement('template');
  template.innerHTML = clean;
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

// Untrusted Markdown as HTML for one profile.
export function renderMarkdown(markdown: string, profile: RenderProfile, options: RenderOptions = {}): string {
  if (profile === 'export') {
    const pipeline = options.offline ? exportPipelines.offline : exportPipelines.online;
    return sanitizeHtml(String(pipeline.processSync(markdown)), 'export');
  }
  if (profile === 'note') {
    if (!options.inline) return sanitizeHtml(String(pageMarkdown.processSync(markdown)), 'note');
    const html = String(pageMarkdown.processSync(markdown.replace(/==([^=]+)==/g, '<mark>$1</mark>')));
    return sanitizeHtml(html.replace(/^<p>|<\/p>\s*$/g, ''), 'note');
  }
  const html = String(pageMarkdown.processSync({ value: markdown, data: { inlineLinkRules: options.rules ?? [] } }));
  return holdAnswerMedia(sanitizeHtml(html, 'answer'), options.imageLabel ?? 'Image');
}

export function renderAnswerHtml(markdown: string, imageLabel = 'Image', rules: readonly InlineLinkRule[] = []): string {
  return renderMarkdown(markdown, 'answer', { imageLabel, rules });
}

// The link schemes the page may hand to the system's opener.
export const isOpenableLink = (href: string) => /^(?:https?:|mailto:|tel:)/i.test(href);
