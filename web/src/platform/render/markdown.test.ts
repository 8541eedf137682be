import { describe, expect, it } from 'vitest';
import { renderAnswerHtml } from './markdown';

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
