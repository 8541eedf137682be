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

const md = unified().use(remarkParse).use(remarkGfm).use(remarkRehype).use(rehypeStringify);

const SAFE_LINK = /^(?:https?:|mailto:|tel:|file:)/i;
const INLINE_IMAGE = /^(?:data:image\/|blob:)/i;

export function renderAnswerHtml(markdown: string, imageLabel = 'Image'): string {
  const html = String(md.processSync(markdown));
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
