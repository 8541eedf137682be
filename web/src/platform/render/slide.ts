// Slides: the Markdown of a slide's body as HTML, and the strict clean-up every
// slide's HTML passes before it reaches a page. A slide may carry inline HTML of its
// deck and designs made by the cloud service, so the profile is narrower than the
// note profile: no script, frame, object, embed, form, meta, link or base; no event
// attributes; addresses only http(s), data:image/ and blob: (in CSS url() as well),
// SVG references only to "#" fragments; no @import and no CSS escapes; no audio or
// video elements (a slide's video is its "video" setting). HTML made by
// the cloud service is cleaned as "cloud": it keeps no address that leaves the page
// (its images come in through the slide's own image slots).
import createDOMPurify, { type DOMPurify } from 'dompurify';
import rehypeStringify from 'rehype-stringify';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';

export type SlideHtmlOrigin = 'deck' | 'cloud';

const SVG_NS = 'http://www.w3.org/2000/svg';
const URL_ATTRS = new Set(['href', 'xlink:href', 'src', 'srcset', 'action', 'formaction', 'poster', 'background', 'data', 'cite', 'longdesc', 'ping', 'lowsrc', 'dynsrc', 'codebase']);
const DECK_URL = /^(?:https?:|blob:|data:image\/|#)/i;
const CLOUD_URL = /^(?:blob:|data:image\/|#)/i;

let origin: SlideHtmlOrigin = 'deck';
const allowedUrl = (raw: string) => {
  // Browsers drop control characters and white space inside a scheme.
  const v = raw.replace(/[\u0000-\u0020\u007f]+/g, '');
  return v === '' || (origin === 'cloud' ? CLOUD_URL : DECK_URL).test(v);
};

// CSS with its addresses checked; null when it must go whole.
export function cleanSlideCss(css: string, from: SlideHtmlOrigin = origin): string | null {
  if (/\\|expression\s*\(|-moz-binding|behavior\s*:|image-set\s*\(|@import|<\/?style/i.test(css)) return null;
  const before = origin;
  origin = from;
  try {
    return css.replace(/url\(\s*(['"]?)([\s\S]*?)\1\s*\)/gi, (m, _q, url: string) => (url !== '' && allowedUrl(url) && !url.startsWith('#') ? m : 'none'));
  } finally {
    origin = before;
  }
}

let purifier: DOMPurify | null = null;

function slidePurifier(): DOMPurify {
  if (purifier) return purifier;
  const p = createDOMPurify(window);
  p.addHook('uponSanitizeElement', (node, data) => {
    if (data.tagName === 'style' && node.textContent) {
      const clean = cleanSlideCss(node.textContent);
      node.textContent = clean ?? '';
    }
  });
  p.addHook('uponSanitizeAttribute', (node, data) => {
    const name = data.attrName;
    if (name.startsWith('on')) {
      data.keepAttr = false;
      return;
    }
    if (name === 'style') {
      const clean = cleanSlideCss(data.attrValue);
      if (clean === null) data.keepAttr = false;
      else data.attrValue = clean;
      return;
    }
    if (!URL_ATTRS.has(name)) return;
    const svg = (node as Element).namespaceURI === SVG_NS;
    if ((svg && (name === 'href' || name === 'xlink:href')) ? !data.attrValue.trim().startsWith('#') : name === 'srcset'
      ? !data.attrValue.split(',').every((c) => allowedUrl(c.trim().split(/\s+/)[0] ?? ''))
      : !allowedUrl(data.attrValue)) {
      data.keepAttr = false;
    }
  });
  purifier = p;
  return p;
}

const FORBID_TAGS = ['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'form', 'meta', 'link', 'base', 'portal', 'noscript', 'template', 'video', 'audio', 'source', 'track'];

// A slide's HTML, safe to put into the page (a slide surface's shadow root).
export function sanitizeSlideHtml(html: string, from: SlideHtmlOrigin = 'deck'): string {
  const p = slidePurifier();
  const before = origin;
  origin = from;
  try {
    return p.sanitize(html, {
      USE_PROFILES: { html: true, svg: true, svgFilters: true },
      FORBID_TAGS,
      FORBID_ATTR: ['srcdoc', 'formaction', 'action', 'ping'],
      ALLOWED_URI_REGEXP: from === 'cloud' ? CLOUD_URL : DECK_URL,
      ADD_TAGS: ['style'],
      FORCE_BODY: true,
    }) as string;
  } finally {
    origin = before;
  }
}

// ---- the body Markdown of a slide -----------------------------------------------------------

interface HastNode {
  type: string;
  tagName?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

const MONO = "'IBM Plex Mono', 'SF Mono', 'Menlo', monospace";
const INLINE_STYLE: Record<string, string> = {
  p: 'margin:0 0 0.55em',
  ul: 'margin:0 0 0.55em;padding-left:1.2em',
  ol: 'margin:0 0 0.55em;padding-left:1.4em',
  li: 'margin:0.15em 0',
  h1: 'margin:0 0 0.35em;line-height:1.15;font-size:1.9em',
  h2: 'margin:0 0 0.35em;line-height:1.2;font-size:1.5em',
  h3: 'margin:0 0 0.3em;line-height:1.25;font-size:1.25em',
  h4: 'margin:0 0 0.3em;line-height:1.3;font-size:1.1em',
  table: 'width:100%;border-collapse:collapse;margin:0 0 0.6em',
  th: 'border-bottom:2px solid currentColor;font-weight:600;text-align:left;padding:0.35em 0.6em',
  td: 'border-bottom:1px solid currentColor;opacity:0.7;padding:0.35em 0.6em',
  pre: `margin:0 0 0.6em;padding:0.8em 1em;border-radius:6px;background:rgba(127,127,127,0.14);overflow:hidden;font-family:${MONO};font-size:0.8em;white-space:pre-wrap`,
  code: `font-family:${MONO};font-size:0.9em`,
  img: 'max-width:100%;max-height:60vh',
  blockquote: 'margin:0 0 0.6em;padding-left:0.9em;border-left:3px solid currentColor;opacity:0.85',
};

function rehypeSlideStyles() {
  return (tree: HastNode) => {
    const walk = (node: HastNode) => {
      for (const c of node.children ?? []) {
        if (c.type === 'element' && c.tagName && INLINE_STYLE[c.tagName]) {
          const props = (c.properties ??= {});
          props.style = typeof props.style === 'string' ? `${INLINE_STYLE[c.tagName]};${props.style}` : INLINE_STYLE[c.tagName];
        }
        walk(c);
      }
    };
    walk(tree);
  };
}

const slidePipeline = unified()
  .use(remarkParse)
  .use(remarkGfm)
  .use(remarkRehype, { allowDangerousHtml: true })
  .use(rehypeSlideStyles)
  .use(rehypeStringify, { allowDangerousHtml: true });

const converted = new Map<string, string>();
const CONVERTED_LIMIT = 4000;

// The body Markdown of a slide as HTML: GFM (tables, lists, code, images) with the
// deck's inline HTML kept; double-bracket embeds are dropped (the script editor shows
// them, a slide does not). Cleaned unless `clean` is false, which only the slide
// renderer passes: it cleans the whole slide it builds in one pass.
export function slideMarkdownToHtml(markdown: string, { clean = true }: { clean?: boolean } = {}): string {
  let html = converted.get(markdown);
  if (html === undefined) {
    const source = markdown.replace(/!\[\[[^\]\n]*\]\]/g, '');
    html = source.trim() === '' ? '' : String(slidePipeline.processSync(source));
    if (converted.size >= CONVERTED_LIMIT) converted.delete(converted.keys().next().value!);
    converted.set(markdown, html);
  }
  return clean && html !== '' ? sanitizeSlideHtml(html, 'deck') : html;
}
