// @vitest-environment jsdom
import { unzipSync, strFromU8 } from 'fflate';
import { describe, expect, it } from 'vitest';
import { parsePresentation } from '../format/deck';
import { classifyImageRef, ImageEmbedder, type EmbedPorts } from './embed';
import { chartsAsPictures, exportDeckHtml } from './html';
import { htmlExportName, pdfExportName, pptxExportName } from './options';
import { buildDeckPptx, DEFAULT_AUTHOR, isLightBackground, markdownRuns } from './pptx';
import { shareDeck, shareSlug, writeShareFields } from './share';

const V = '/home/u/Vault';
const PRIVATE = `${V}/Private`;
const isPrivate = (p: string) => p === PRIVATE || p.startsWith(`${PRIVATE}/`) || p === 'Private' || p.startsWith('Private/');
// A 1 by 1 PNG.
const PNG = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));

function ports(files: Record<string, Uint8Array | 'link'> = {}): EmbedPorts & { reads: string[] } {
  const reads: string[] = [];
  return {
    reads,
    vaultRoot: V,
    isPrivate,
    async readBytes(p) {
      reads.push(p);
      const f = files[p];
      if (f === 'link') throw new Error('VAULT_FILE_LINK_REFUSED');
      if (!f) throw new Error('VAULT_FILE_NOT_FOUND');
      return f;
    },
    fetchBytes: async () => null,
  };
}

describe('the image rule of exports', () => {
  it.each([
    ['a Vault-relative path', 'SARVOKETRA_Prism/assets/a.png', { kind: 'local', path: `${V}/SARVOKETRA_Prism/assets/a.png` }],
    ['an absolute path in the Vault', `${V}/pics/a.png`, { kind: 'local', path: `${V}/pics/a.png` }],
    ['a private path', `${V}/Private/secret.png`, { kind: 'refused', reason: 'private' }],
    ['a relative private path', 'Private/secret.png', { kind: 'refused', reason: 'private' }],
    ['a path outside the Vault', '/etc/passwd', { kind: 'refused', reason: 'outside' }],
    ['".." climbing out', 'pics/../../other/a.png', { kind: 'refused', reason: 'outside' }],
    ['".." back into a private folder', `${V}/pics/../Private/s.png`, { kind: 'refused', reason: 'private' }],
    ['an asset URL in the Vault', `asset://localhost/${encodeURIComponent(`${V}/pics/a b.png`)}`, { kind: 'local', path: `${V}/pics/a b.png` }],
    ['an asset URL outside', `http://asset.localhost/${encodeURIComponent('/home/u/.ssh/id.png')}`, { kind: 'refused', reason: 'outside' }],
    ['an asset URL to a private file', `asset://localhost/${encodeURIComponent(`${V}/Private/s.png`)}`, { kind: 'refused', reason: 'private' }],
    ['a data: URL', 'data:image/png;base64,AAAA', { kind: 'data', url: 'data:image/png;base64,AAAA' }],
    ['a remote URL', 'https://example.com/a.png', { kind: 'fetch', url: 'https://example.com/a.png' }],
    ['another scheme', 'file:///etc/passwd', { kind: 'refused', reason: 'outside' }],
  ])('%s', (_n, ref, want) => {
    expect(classifyImageRef(ref, V, isPrivate)).toEqual(want);
  });

  it('every path counts as private while the private set is not ready', () => {
    expect(classifyImageRef(`${V}/pics/a.png`, V, () => true)).toEqual({ kind: 'refused', reason: 'private' });
  });

  it('reads allowed files once, never refused ones, and counts what it left out', async () => {
    const p = ports({ [`${V}/pics/a.png`]: PNG, [`${V}/pics/link.png`]: 'link' });
    const e = new ImageEmbedder(p);
    const urls = await Promise.all(['pics/a.png', `${V}/pics/a.png`, 'pics/a.png', '/etc/x.png', 'Private/s.png', 'pics/link.png'].map((r) => e.embed(r)));
    expect(urls[0]).toMatch(/^data:image\/png;base64,iVBOR/);
    expect(urls.slice(3)).toEqual(['', '', '']);
    // A link leading out is refused by the file door: left out (its name is not in the assets either).
    expect(p.reads.filter((r) => r.endsWith('a.png'))).toHaveLength(2);
    expect(p.reads.some((r) => r.includes('etc') || r.includes('Private'))).toBe(false);
    expect(e.skipped).toEqual(new Set(['/etc/x.png', 'Private/s.png', 'pics/link.png']));
  });

  it('finds a moved image by its name in the assets folder', async () => {
    const e = new ImageEmbedder(ports({ [`${V}/SARVOKETRA_Prism/assets/moved.png`]: PNG }));
    expect(await e.embed('old/place/moved.png')).toMatch(/^data:image\/png/);
  });
});

const DECK = `---
title: "Field Notes: Q3!"
theme: dusk
---
<!-- layout: title-hero -->
# Opening

Hello **bold** world
---
<!-- layout: image-mixed_019 -->
<!-- image: pics/one.png -->
# Three slots

Body text
<!-- notes: Say hello -->
---
# Private

<!-- image: Private/canary.png -->
`;

describe('file names', () => {
  it.each([
    ['Field Notes: Q3!', 'Field_Notes__Q3__prism.html', 'Field_Notes__Q3_.pdf'],
    ['季度 报告', '季度_报告_prism.html', '季度_报告.pdf'],
    ['', 'untitled_prism.html', 'Untitled.pdf'],
  ])('%s', (title, html, pdf) => {
    expect(htmlExportName(title)).toBe(html);
    expect(pdfExportName(title)).toBe(pdf);
    expect(pptxExportName(title)).toBe(pdf.replace(/\.pdf$/, '.pptx'));
  });
});

describe('the HTML page', () => {
  it('holds every slide as one ".slide", embeds allowed images and leaves private ones out', async () => {
    const e = new ImageEmbedder(ports({ [`${V}/pics/one.png`]: PNG, [`${V}/Private/canary.png`]: PNG }));
    const p = parsePresentation(DECK);
    const html = await exportDeckHtml(p, 'dusk', { embedder: e });
    const doc = new DOMParser().parseFromString(html, 'text/html');
    expect(doc.documentElement.lang).toBe('en');
    expect(doc.title).toBe('Field Notes: Q3! — PRISM');
    expect(doc.body.querySelectorAll(':scope > .slide')).toHaveLength(3);
    expect(html).toContain('data:image/png;base64,');
    expect(html).not.toContain('canary');
    expect(e.skipped).toEqual(new Set(['Private/canary.png']));
    expect(doc.querySelector('.counter')?.textContent).toBe('1 / 3');
    expect(doc.querySelector('style')?.textContent).toContain('--prism-color-bg-primary');
  });
});

describe('charts in the HTML page', () => {
  const PIC = 'data:image/png;base64,iVBORw0KGgo=';
  const CHART = `<canvas data-prism-chart='{"type":"bar","data":{"labels":["a > b"]}}' class="c" style="margin:4px"></canvas>`;
  it.each([
    ['a drawn chart becomes its picture, keeping class and style', [PIC], 1, 0],
    ['a chart that was not drawn stays a canvas', [''], 0, 1],
    ['anything but a PNG data: URL is not written', ['https://evil.example/x.png'], 0, 1],
    ['a missing picture leaves the canvas', [], 0, 1],
  ])('%s', (_n, pictures, imgs, canvases) => {
    const out = chartsAsPictures(`<section class="slide"><div>${CHART}</div><p>text</p></section>`, pictures);
    const doc = new DOMParser().parseFromString(out, 'text/html');
    expect(doc.querySelectorAll('img[data-prism-chart-picture]')).toHaveLength(imgs);
    expect(doc.querySelectorAll('canvas[data-prism-chart]')).toHaveLength(canvases);
    if (imgs) {
      const img = doc.querySelector('img')!;
      expect(img.getAttribute('src')).toBe(PIC);
      expect(img.className).toBe('c');
      expect(img.getAttribute('style')).toBe('margin:4px;display:block;width:100%;height:100%;object-fit:contain');
    }
    expect(doc.querySelector('p')?.textContent).toBe('text');
  });

  it('the page asks for the pictures of the slides that hold charts only, by slide index', async () => {
    const deck = `---\ntitle: Charts\n---\n\n# One\n\n${CHART}\n\n---\n\n# Two\n\nno chart\n`;
    const asked: number[] = [];
    const html = await exportDeckHtml(parsePresentation(deck), 'dusk', {
      embedder: new ImageEmbedder(ports()),
      chartPictures: async (_s, i) => (asked.push(i), [PIC]),
    });
    expect(asked).toEqual([0]);
    expect(html).not.toContain('<canvas');
    expect(html).toContain(`src="${PIC}"`);
  });
});

describe('share links', () => {
  it.each([
    ['Hello, World!', 'hello-world'],
    ['  --Ünïcode & spaces--  ', 'n-code-spaces'],
    ['季度报告', 'prism'],
    ['', 'prism'],
    ['x'.repeat(60), 'x'.repeat(40)],
  ])('slug of %j', (title, part) => {
    const now = 1767000000000;
    expect(shareSlug(title, now)).toBe(`${part}-${now.toString(36).slice(-6)}`);
  });

  it('an update keeps its slug and writes the three fields once', async () => {
    const bodies: Array<Record<string, unknown>> = [];
    const fetchImpl = (async (_url: string, init: RequestInit) => {
      const b = JSON.parse(String(init.body));
      bodies.push(b);
      return new Response(JSON.stringify({ url: `https://share.example/s/${b.slug}`, slug: b.slug }), { status: 200 });
    }) as unknown as typeof fetch;
    let text = DECK;
    const embedder = new ImageEmbedder(ports());
    for (let round = 0; round < 2; round++) {
      const p = parsePresentation(text);
      const slug = typeof p.frontmatter.share_slug === 'string' ? p.frontmatter.share_slug : undefined;
      const r = await shareDeck(p, 'dusk', { serverUrl: 'http://127.0.0.1:1', apiKey: 'k', existingSlug: slug, embedder, fetchImpl, now: () => 1767000000000 + round });
      text = writeShareFields(text, { url: r.url, slug: r.slug, at: `2026-12-27T12:0${round}:00.000Z` });
    }
    expect(bodies[1].slug).toBe(bodies[0].slug);
    expect(bodies[0]).toMatchObject({ title: 'Field Notes: Q3!', slide_count: 3, theme: 'dusk' });
    for (const k of ['share_url', 'share_slug', 'shared_at']) expect(text.match(new RegExp(`^${k}:`, 'gm'))).toHaveLength(1);
    expect(text).toContain(`share_slug: '${bodies[0].slug}'`);
    expect(text).toContain("shared_at: '2026-12-27T12:01:00.000Z'");
    expect(parsePresentation(text).slides).toHaveLength(3);
    expect(parsePresentation(text).frontmatter.theme).toBe('dusk');
  });

  it('a refusal reports its status and text', async () => {
    const fetchImpl = (async () => new Response('quota', { status: 429 })) as unknown as typeof fetch;
    await expect(shareDeck(parsePresentation(DECK), 'dusk', { serverUrl: 'http://127.0.0.1:1', embedder: new ImageEmbedder(ports()), fetchImpl })).rejects.toThrow('Share failed (429): quota');
  });

  it('a deck without front matter gets one', () => {
    expect(writeShareFields('# A\n', { url: 'u', slug: 's', at: 't' })).toBe("---\nshare_url: 'u'\nshare_slug: 's'\nshared_at: 't'\n---\n\n# A\n");
  });
});

function pptxParts(bytes: Uint8Array): Record<string, string> {
  const files = unzipSync(bytes);
  return Object.fromEntries(Object.entries(files).filter(([n]) => n.endsWith('.xml') || n.endsWith('.rels')).map(([n, b]) => [n, strFromU8(b)]));
}

describe('the PPTX', () => {
  it('names the default author, fills three image slots with one image, keeps notes and text', async () => {
    const e = new ImageEmbedder(ports({ [`${V}/pics/one.png`]: PNG }));
    const bytes = await buildDeckPptx(parsePresentation(DECK), 'dusk', { embedder: e, naturalSize: async () => ({ w: 1, h: 1 }) });
    const x = pptxParts(bytes);
    expect(x['docProps/core.xml']).toContain(`<dc:creator>${DEFAULT_AUTHOR}</dc:creator>`);
    expect(x['docProps/core.xml']).toContain('<dc:title>Field Notes: Q3!</dc:title>');
    const slide2 = x['ppt/slides/slide2.xml'];
    expect(slide2.match(/<p:pic>/g)).toHaveLength(3);
    const rels = x['ppt/slides/_rels/slide2.xml.rels'];
    const targets = [...rels.matchAll(/Target="\.\.\/media\/([^"]+)"/g)].map((m) => m[1]);
    expect(targets).toHaveLength(3);
    expect(slide2).toContain('Three slots');
    expect(x['ppt/slides/slide1.xml']).toContain('<a:t>bold</a:t>');
    expect(x['ppt/slides/slide1.xml']).toMatch(/<a:rPr[^>]*b="1"[^>]*>(?:(?!<\/a:rPr>).)*<\/a:rPr><a:t>bold<\/a:t>|<a:rPr[^>]*b="1"[^>]*\/><a:t>bold/);
    const notes = Object.entries(x).filter(([n]) => /notesSlide\d+\.xml$/.test(n)).map(([, t]) => t).join('');
    expect(notes).toContain('Say hello');
    // The private image is in no slide.
    expect(Object.keys(unzipSync(bytes)).filter((n) => n.startsWith('ppt/media/') && !n.endsWith('/'))).toHaveLength(3);
  });

  it('takes the front-matter author', async () => {
    const deck = DECK.replace('theme: dusk', 'theme: dusk\nauthor: Ada');
    const x = pptxParts(await buildDeckPptx(parsePresentation(deck), 'dusk', { embedder: new ImageEmbedder(ports()) }));
    expect(x['docProps/core.xml']).toContain('<dc:creator>Ada</dc:creator>');
  });

  it('turns Markdown lines into runs', () => {
    const runs = markdownRuns('# Head\n- one ***two*** `c`\n\n1. first\n> quote ~~gone~~ [link](https://x)\n![img](a.png)\n---', {});
    const flat = runs.map((r) => [r.text, r.options?.bold ?? false, r.options?.italic ?? false, r.options?.bullet ?? false, r.options?.fontFace ?? '', r.options?.strike ?? '']);
    expect(flat).toEqual([
      ['Head', true, false, false, '', ''],
      ['one ', false, false, true, '', ''],
      ['two', true, true, true, '', ''],
      [' ', false, false, true, '', ''],
      ['c', false, false, true, 'Courier New', ''],
      ['', false, false, false, '', ''],
      ['first', false, false, { type: 'number' }, '', ''],
      ['quote ', false, true, false, '', ''],
      ['gone', false, true, false, '', 'sngStrike'],
      [' ', false, true, false, '', ''],
      ['link', false, true, false, '', ''],
    ]);
  });

  it.each([
    ['#FFFFFF', true],
    ['#0A0A0A', false],
    ['#808080', true],
    ['#707070', false],
  ])('background %s is light: %s', (c, light) => {
    expect(isLightBackground(c)).toBe(light);
  });
});
