// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import xssTable from '../../../test-support/xss-table.json';
import { RENDER_VARIANTS, renderAnswerHtml, renderMarkdown, type RenderOptions, type RenderProfile } from './markdown';

describe('answers of the model', () => {
  it.each([
    ['<script>alert(1)</script>', (h: string) => !h.includes('<script')],
    ['<img src=x onerror=alert(1)>', (h: string) => !h.includes('onerror') && !h.includes('<img')],
    ['[x](javascript:alert(1))', (h: string) => !h.includes('javascript:')],
    ['![c](http://evil.example/p.png?d=secret)', (h: string) => !h.includes('<img') && h.includes('data-remote-src="http://evil.example/p.png?d=secret"')],
    ['![c](data:image/png;base64,AAAA)', (h: string) => h.includes('<img') && h.includes('data:image/png')],
    ['![c](file:///etc/passwd)', (h: string) => !h.includes('<img') && !h.includes('data-remote-src')],
    ['[site](https://example.org) and [mail](mailto:a@b.c)', (h: string) => h.includes('href="https://example.org"') && h.includes('href="mailto:a@b.c"')],
    // (tables are checked in the real window: this DOM's parser drops the table element itself)
    ['| a | b |\n|---|---|\n| 1 | 2 |', (h: string) => h.includes('<td>1</td>')],
  ])('%j renders inert', (md, ok) => expect(ok(renderAnswerHtml(md))).toBe(true));
});

// The XSS table (shared with the real-window test), against every profile: whatever the source, what comes out carries no
// script, no handler and no script address.
const XSS: string[] = xssTable;

const SCRIPT_URL = /^\s*(?:javascript|vbscript|data:text)/i;
const URL_ATTRS = ['href', 'src', 'action', 'formaction', 'xlink:href', 'data', 'srcdoc'];

function hazards(html: string): string[] {
  const doc = new DOMParser().parseFromString(`<!doctype html><body>${html}`, 'text/html');
  const found: string[] = [];
  for (const el of Array.from(doc.body.querySelectorAll('*'))) {
    const tag = el.tagName.toLowerCase();
    if (['script', 'iframe', 'object', 'embed', 'style', 'form', 'input', 'frame', 'base', 'meta', 'link'].includes(tag)) found.push(`<${tag}>`);
    for (const a of Array.from(el.attributes)) {
      if (a.name.toLowerCase().startsWith('on')) found.push(`${tag}[${a.name}]`);
      if (URL_ATTRS.includes(a.name.toLowerCase()) && SCRIPT_URL.test(a.value.replace(/[\u0000-\u0020]/g, ''))) found.push(`${tag}[${a.name}=${a.value}]`);
    }
  }
  return found;
}

describe.each(RENDER_VARIANTS.map(([p, o]) => [p, o] as [RenderProfile, RenderOptions]))(
  'the %s profile %j',
  (profile, options) => {
    it.each(XSS)('%j renders inert', (source) => {
      const html = renderMarkdown(source, profile, options);
      expect(hazards(html)).toEqual([]);
    });
    it('keeps what the surface needs', () => {
      const html = renderMarkdown('# T\n\nSome **bold** and [a link](https://example.org).\n\n| a |\n|---|\n| 1 |', profile, options);
      expect(html).toContain('<strong>bold</strong>');
      expect(html).toContain('href="https://example.org"');
      if (!options.inline) expect(html).toContain('<td>1</td>');
    });
  },
);

// The harness is a real sanitiser run: if DOMPurify were idle, this would fail.
it('the table above finds what an unsanitised page would run', () => {
  expect(hazards('<img src=x onerror=alert(1)><a href="javascript:x">a</a><script>1</script>')).toEqual(['img[onerror]', 'a[href=javascript:x]', '<script>']);
});
