// @vitest-environment jsdom
// Document export: the request checks in order, image resolution, the printed
// HTML's offline rules, the DOCX walk, artifact checks, and the whole operation
// against fake ports (dialog, files, the native PDF printer).
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { executeDocumentExport, type ExportPorts } from './capability';
import { renderToDocx } from './docx';
import { imageSize } from './image-size';
import { resolveImagesForExport, type ImageIo } from './images';
import { offlineCss, renderPdfHtml } from './pdf-html';
import {
  createEditorDocumentExportRequest,
  documentTitle,
  inferLanguage,
  MESSAGES,
  suggestedBasename,
  validateExportRequest,
  type DocumentExportRequest,
} from './request';
import { docxPage, docxStyleSet, templateMargins } from './templates';
import { pdfPageCount, validateDocx, validatePdfArtifact } from './verify';

const VAULT = '/v';

function png(width: number, height: number): Uint8Array {
  const b = new Uint8Array(33);
  b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(b.buffer).setUint32(16, width);
  new DataView(b.buffer).setUint32(20, height);
  return b;
}
const webp = () => {
  const b = new Uint8Array(30);
  b.set([...'RIFF'].map((c) => c.charCodeAt(0)), 0);
  b.set([...'WEBPVP8X'].map((c) => c.charCodeAt(0)), 8);
  b.set([99, 0, 0, 49, 0, 0], 24); // 100 x 50
  return b;
};

// A Vault in memory: path → bytes (or a size alone for files too large to hold).
function vaultIo(files: Record<string, Uint8Array | number>, privateRoots: string[] | Error = []): ImageIo & { reads: string[] } {
  const reads: string[] = [];
  return {
    reads,
    size: async (p) => (p in files ? (typeof files[p] === 'number' ? (files[p] as number) : (files[p] as Uint8Array).length) : null),
    read: async (p) => {
      reads.push(p);
      const f = files[p];
      if (!(f instanceof Uint8Array)) throw new Error('unreadable');
      return f;
    },
    privateRoots: async () => {
      if (privateRoots instanceof Error) throw privateRoots;
      return privateRoots;
    },
  };
}

async function request(markdown: string, patch: (r: DocumentExportRequest) => void = () => undefined, format: 'pdf' | 'docx' = 'pdf') {
  const r = await createEditorDocumentExportRequest({
    markdown,
    title: documentTitle(markdown, '/v/notes/n.md'),
    author: 'A',
    format,
    template: 'sovereign',
    paperSize: 'a4',
    vaultPath: VAULT,
    currentFilePath: '/v/notes/n.md',
  });
  patch(r);
  return r;
}

describe('the export request', () => {
  it('carries the editor snapshot with its digest, language and a portable name', async () => {
    const r = await request('# 报告: a/b?\n\n正文');
    expect(r.source).toMatchObject({ kind: 'editor_snapshot', source_ref: 'notes/n.md', language: 'zh-CN', title: '报告: a/b?' });
    expect(r.source.source_revision).toBe(`sha256:${r.source.content_sha256}`);
    expect(r.delivery.suggested_basename).toBe('报告  a b');
    expect(suggestedBasename(' /:? ')).toBe('document');
    expect([inferLanguage('かな漢字'), inferLanguage('한국어'), inferLanguage('مرحبا'), inferLanguage('plain')]).toEqual(['ja', 'ko', 'ar', 'en']);
    const outside = await createEditorDocumentExportRequest({ markdown: 'x', author: '', format: 'pdf', template: 'sovereign', paperSize: 'a4', vaultPath: VAULT, currentFilePath: '/elsewhere/n.md' });
    expect(outside.source.source_ref).toBe('editor:active');
  });

  // Each row breaks one rule; the first broken rule in the documented order answers.
  const cases: [string, (r: DocumentExportRequest) => void, string, string][] = [
    ['blank Markdown', (r) => { r.source.markdown = '  \n'; }, 'InvalidRequest', MESSAGES.markdown],
    ['over 1 MiB', (r) => { r.source.markdown = 'x'.repeat(1_048_577); }, 'InvalidRequest', MESSAGES.markdown],
    ['digest not hex', (r) => { r.source.content_sha256 = 'ABC'; }, 'InvalidRequest', MESSAGES.digestFormat],
    ['digest of other text', (r) => { r.source.markdown += '!'; }, 'InvalidRequest', MESSAGES.digestChanged],
    ['basename with a colon', (r) => { r.delivery.suggested_basename = 'a:b'; }, 'InvalidRequest', MESSAGES.basename],
    ['basename starting with a dot', (r) => { r.delivery.suggested_basename = '.x'; }, 'InvalidRequest', MESSAGES.basename],
    ['private namespace', (r) => { r.vault_context.namespace = 'sanctum'; }, 'SovereignDataViolation', MESSAGES.sovereign],
    ['sovereign only', (r) => { r.vault_context.sovereign_only = true; }, 'SovereignDataViolation', MESSAGES.sovereign],
    ['raw HTML allowed', (r) => { r.render.raw_html_policy = 'allow'; }, 'InvalidRequest', MESSAGES.policy],
    ['opened after export', (r) => { r.delivery.open_after_export = true; }, 'InvalidRequest', MESSAGES.policy],
    ['no revision', (r) => { r.source.source_revision = ''; }, 'InvalidRequest', MESSAGES.sourceMissing],
    ['absolute source ref', (r) => { r.source.source_ref = '/etc/passwd'; }, 'InvalidRequest', MESSAGES.sourceRef],
    ['climbing source ref', (r) => { r.source.source_ref = 'a/../b.md'; }, 'InvalidRequest', MESSAGES.sourceRef],
    ['bad capability ref', (r) => { r.source.source_ref = 'capability-result:a b'; }, 'InvalidRequest', MESSAGES.sourceRef],
  ];
  it.each(cases)('refuses %s', async (_name, patch, code, message) => {
    const r = await request('# T\n\nbody', patch);
    await expect(validateExportRequest(r)).rejects.toMatchObject({ code, message });
  });

  it('refuses raw HTML in the note and accepts the safe references', async () => {
    await expect(validateExportRequest(await request('Text <b>bold</b>'))).rejects.toMatchObject({ message: MESSAGES.rawHtml });
    for (const ref of ['editor:active', 'capability-result:run_1-a', 'notes/a b.md']) {
      await expect(validateExportRequest(await request('# ok', (r) => { r.source.source_ref = ref; }))).resolves.toBeUndefined();
    }
  });
});

describe('image resolution', () => {
  const files = {
    '/v/notes/a.png': png(40, 20),
    '/v/notes/assets/b.png': png(10, 10),
    '/v/c.png': png(5, 5),
    '/v/assets/d.jpg': Uint8Array.from([0xff, 0xd8, 0xff, 0xc0, 0, 17, 8, 0, 30, 0, 60, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]),
    '/v/big.png': 21 * 1024 * 1024,
    '/v/secret/s.png': png(8, 8),
    '/v/broken.png': Uint8Array.from([1, 2, 3]),
  };

  it('finds each image in the documented folders, reads each once and inlines it', async () => {
    const io = vaultIo(files);
    const md = '![[a.png]] ![alt \\] x](b.png "t") ![[c.png|C]] ![d](d.jpg) ![again](a.png)';
    const r = await resolveImagesForExport(md, VAULT, '/v/notes/n.md', io);
    expect(r.unresolved).toEqual([]);
    expect(r.assetCount).toBe(4);
    expect(io.reads.filter((p) => p === '/v/notes/a.png')).toHaveLength(1);
    expect(r.markdown).toMatch(/^!\[a\.png\]\(data:image\/png;base64,[A-Za-z0-9+/=]+\) !\[alt \\\] x\]\(data:image\/png;base64,/);
    expect(r.markdown).toContain('![C](data:image/png;base64,');
    expect([...r.imageMap.values()].map((i) => [i.mime, i.width, i.height])).toEqual([
      ['image/png', 40, 20], ['image/png', 10, 10], ['image/png', 5, 5], ['image/jpeg', 60, 30],
    ]);
  });

  const refusals: [string, string, string[] | Error, string][] = [
    ['a missing file', '![x](nowhere.png)', [], 'not_found'],
    ['an absolute path', '![x](/etc/x.png)', [], 'unsafe_reference'],
    ['a climbing path', '![x](../x.png)', [], 'unsafe_reference'],
    ['a remote image while offline', '![x](https://example.com/x.png)', [], 'unsafe_reference'],
    ['a file over 20 MiB', '![[big.png]]', [], 'too_large'],
    ['an image in a private folder', '![x](secret/s.png)', ['/v/secret'], 'private'],
    ['any image while the private folders are unknown', '![x](c.png)', new Error('walk failed'), 'private'],
    ['an unreadable image', '![x](broken.png)', [], 'read_failed'],
  ];
  it.each(refusals)('refuses %s without reading beyond it', async (_n, md, roots, reason) => {
    const io = vaultIo(files, roots);
    const r = await resolveImagesForExport(md, VAULT, '/v/notes/n.md', io);
    expect(r.unresolved.map((u) => u.reason)).toEqual([reason]);
    expect(r.markdown).toBe(md);
    if (reason === 'private' || reason === 'unsafe_reference') expect(io.reads).toEqual([]);
  });

  it('stops at the 64 MiB total', async () => {
    // Four files of 19 MiB each, as the file system reports them.
    const io: ImageIo = { size: async () => 19 * 1024 * 1024, read: async () => png(1, 1), privateRoots: async () => [] };
    const r = await resolveImagesForExport('![[p0.png]]![[p1.png]]![[p2.png]]![[p3.png]]', VAULT, null, io);
    expect(r.unresolved).toEqual([{ reference: 'p3.png', reason: 'total_too_large' }]);
  });

  it('reads pixel sizes without throwing on any bytes', () => {
    expect(imageSize(webp(), 'image/webp')).toEqual({ width: 100, height: 50 });
    expect(imageSize(new TextEncoder().encode('<svg viewBox="0 0 40 20" width="80">'), 'image/svg+xml')).toEqual({ width: 80, height: 40 });
    fc.assert(fc.property(fc.uint8Array({ maxLength: 64 }), fc.constantFrom('image/png', 'image/svg+xml'), (b, m) => {
      imageSize(b, m);
    }));
  });
});

describe('the printed HTML', () => {
  const base = { templateId: 'sovereign', title: 'T <x>', author: 'A', date: '2026-01-01', offlineOnly: true };

  it('sets the page rule from the paper, escapes the title and marks the drop cap', () => {
    const html = renderPdfHtml({ ...base, markdown: 'First words.\n\nSecond.', paperSize: 'us-letter' });
    expect(html).toContain('@page { size: 8.5in 11in; }');
    expect(html).toContain('<title>T &lt;x&gt;</title>');
    expect(html).toContain('<p class="sv-first-paragraph">First words.</p>');
    expect(html).toContain('window.Paged');
    expect(renderPdfHtml({ ...base, markdown: 'x', paperSize: 'nonsense' })).toContain('@page { size: 210mm 297mm; }');
  });

  it('renders math as MathML, keeps tables and code, and drops script links', () => {
    expect(renderPdfHtml({ ...base, markdown: 'x\n\n$$a^2$$\n' })).toMatch(/<div class="sv-math"><span class="katex"><math[^>]*display="block"/);
    const html = renderPdfHtml({ ...base, markdown: '$E=mc^2$\n\n| a |\n|---|\n| 一 |\n\n```\ncode\n```\n\n[x](javascript:alert(1))' });
    expect(html).toMatch(/<math[^>]*>.*<mi>E<\/mi>/s);
    expect(html).toContain('<td>一</td>');
    expect(html).toContain('<pre><code>code');
    expect(html).not.toContain('javascript:');
  });

  it('refers to nothing on the network offline', () => {
    const html = renderPdfHtml({ ...base, markdown: '![x](https://e.com/x.png)' });
    expect(html).toContain('<img alt="x" data-remote-resource-blocked="">');
    expect(offlineCss('@import url("https://f.com/a.css");\na { background: url(https://e.com/i.png) }')).toBe('\na { background: none }');
  });

  it('refuses raw HTML and unknown templates', () => {
    expect(() => renderPdfHtml({ ...base, markdown: '<div>x</div>' })).toThrow('[Codex] Raw HTML is not allowed in offline export.');
    expect(() => renderPdfHtml({ ...base, templateId: 'nope', markdown: 'x' })).toThrow(
      '[Codex] Unknown template: "nope". Available: sovereign, academica, executive, legal, manuscript, technical, editorial, cn-business',
    );
  });
});

// The parts of a DOCX (a ZIP written with stored or deflated entries) by name.
async function docxXml(bytes: Uint8Array, name: string): Promise<string> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let i = 0; i + 30 < bytes.length; i++) {
    if (view.getUint32(i, true) !== 0x04034b50) continue;
    const method = view.getUint16(i + 8, true);
    const size = view.getUint32(i + 18, true);
    const nameLen = view.getUint16(i + 26, true);
    const extra = view.getUint16(i + 28, true);
    const n = new TextDecoder().decode(bytes.subarray(i + 30, i + 30 + nameLen));
    if (n !== name) continue;
    const data = bytes.subarray(i + 30 + nameLen + extra, i + 30 + nameLen + extra + size);
    if (method === 0) return new TextDecoder().decode(data);
    const out = new Response(new Blob([data as BlobPart]).stream().pipeThrough(new DecompressionStream('deflate-raw')));
    return await out.text();
  }
  throw new Error(`no ${name}`);
}

describe('the DOCX', () => {
  it('walks headings, runs, lists, tables, code, math, images and footnotes into one section', async () => {
    const md = '# Title\n\nSome **bold** and `code`[^n].\n\n- a\n  1. b\n\n| h |\n|---|\n| 中 |\n\n```\nx = 1\n```\n\n$$a^2$$\n\n![pic](data:image/png;base64,AAAA)\n\n[^n]: A note.';
    const uri = 'data:image/png;base64,AAAA';
    const bytes = await renderToDocx({
      templateId: 'sovereign', markdown: md, paperSize: 'us-letter', title: 'Title', author: 'A', date: 'd',
      imageMap: new Map([[uri, { mime: 'image/png', bytes: png(1200, 600), width: 1200, height: 600 }]]),
    });
    validateDocx(bytes);
    const doc = await docxXml(bytes, 'word/document.xml');
    expect(doc).toContain('<w:pStyle w:val="Heading1"/>');
    expect(doc).toMatch(/<w:b\/>.*bold/s);
    expect(doc).toContain('<w:pgSz w:w="12240" w:h="15840"');
    expect(doc).toContain('<w:titlePg/>');
    expect(doc).toContain('<w:t xml:space="preserve">中</w:t>');
    expect(doc).toContain('<m:oMath>');
    expect(doc).toContain('A note.');
    expect((doc.match(/<w:numPr>/g) ?? []).length).toBe(2);
    // The 1200 px image is scaled to the text width (8856 twips = 590 px).
    expect(doc).toMatch(/<wp:extent cx="5619750" cy="2809875"\/>/);
    expect(await docxXml(bytes, 'docProps/core.xml')).toContain('<dc:creator>A</dc:creator>');
  });

  it('writes math as Office math, and TeX it cannot convert as a code run', async () => {
    const docOf = async (md: string) => docxXml(await renderToDocx({
      templateId: 'sovereign', markdown: md, paperSize: 'a4', title: 'T', author: 'A', date: 'd', imageMap: new Map(),
    }), 'word/document.xml');
    const maths = (xml: string) => xml.match(/<m:oMath>.*?<\/m:oMath>/gs) ?? [];
    const converted: [string, string[]][] = [
      ['$$\\frac{a}{b} + x^2$$', ['<m:f>', '<m:num>', '<m:den>', '<m:sSup>']],
      ['Inline $\\sqrt[3]{x_1}$ here.', ['<m:rad>', '<m:deg>', '<m:sSub>']],
      ['$$\\sum_{i=1}^{n} i^2$$', ['<m:nary>', '<m:sub>', '<m:sup>']],
      ['$$\\int_0^1 f(x)\\,dx$$', ['<m:nary>', '<m:limLoc m:val="subSup"/>']], // the default n-ary sign is ∫
      ['$$\\prod_{k=1}^{n} k$$', ['<m:limUpp>', '<m:limLow>', '∏']],
    ];
    for (const [md, parts] of converted) {
      const doc = await docOf(md);
      const math = maths(doc);
      expect(math.length, md).toBe(1);
      for (const p of parts) expect(math[0], md).toContain(p);
      expect(math[0], md).not.toContain('\\');
    }
    for (const tex of ['\\begin{pmatrix}a&b\\\\c&d\\end{pmatrix}', '\\frac{']) {
      const doc = await docOf(`$$${tex}$$`);
      expect(maths(doc), tex).toEqual([]);
      expect(doc, tex).toContain(tex.replace(/&/g, '&amp;'));
    }
  });

  it('uses the template pages and margins', () => {
    const s = docxStyleSet('sovereign');
    expect(docxPage(s, 'a4')).toEqual({ width: 11906, height: 16838, margin: { top: 1701, bottom: 1418, left: 1814, right: 1588 } });
    expect(docxPage(s, 'b5')).toMatchObject({ width: 9978, height: 14173, margin: s.pageA4.margin });
    expect(docxPage(docxStyleSet('technical'), 'a5')).toMatchObject({ width: 8391, height: 11906 });
    expect(templateMargins('nope')).toEqual(templateMargins('sovereign'));
  });
});

describe('artifact checks', () => {
  const pdf = (body: string) => new TextEncoder().encode(`%PDF-1.7\n${body}\ntrailer\n%%EOF\n`);
  it('counts pages from the page tree and refuses broken files', () => {
    expect(validatePdfArtifact(pdf('1 0 obj << /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >> endobj 3 0 obj << /Type /Page >> endobj'))).toBe(2);
    expect(pdfPageCount(pdf('<< /Type /Page >> << /Type /Page >> << /Type /Page >>'))).toBe(3);
    expect(() => validatePdfArtifact(new Uint8Array())).toThrow(MESSAGES.artifactSize);
    expect(() => validatePdfArtifact(new TextEncoder().encode('%PDF-1.7 truncated'))).toThrow(MESSAGES.pdfSignature);
    expect(() => validatePdfArtifact(pdf('no pages'))).toThrow(MESSAGES.pdfPages);
    expect(() => validateDocx(new TextEncoder().encode('not a zip at all, really'))).toThrow(MESSAGES.docxZip);
    expect(() => validateDocx(new TextEncoder().encode('PK\x03\x04 word/document.xml PK\x05\x06'))).toThrow(MESSAGES.docxParts);
  });
});

describe('executeDocumentExport', () => {
  const PDF = new TextEncoder().encode('%PDF-1.7\n<< /Type /Pages /Count 3 >>\n%%EOF');
  function ports(files: Record<string, Uint8Array>, answer: string | null, extra: Partial<ExportPorts> = {}) {
    const calls: string[] = [];
    const io = vaultIo(files);
    const p: ExportPorts = {
      ...io,
      saveDialog: async (o) => {
        calls.push(`dialog ${o.title} ${o.defaultPath} ${o.filters[0].name}`);
        return answer;
      },
      exists: async (path) => path in files,
      readBytes: async (path) => files[path],
      writeBytes: async (path, bytes) => {
        calls.push(`write ${path}`);
        files[path] = bytes;
      },
      exportPdfNative: async (html, paperSize, path) => {
        calls.push(`pdf ${paperSize} ${path} ${html.includes('@page { size: 210mm 297mm; }')}`);
        files[path] = PDF;
      },
      now: () => new Date('2026-12-26T10:00:00Z'),
      ...extra,
    };
    return { p, calls, files };
  }
  const ctx: { vaultPath: string | null; currentFilePath: string | null } = { vaultPath: VAULT, currentFilePath: '/v/notes/n.md' };

  it('prints a PDF through the native command, reads it back and answers with receipts', async () => {
    const { p, calls } = ports({ '/v/notes/a.png': png(2, 2) }, '/out/Report.pdf');
    const stages: string[] = [];
    const r = await executeDocumentExport(await request('# Report\n\n![[a.png]]'), { ...ctx, onProgress: (s) => stages.push(s) }, p);
    expect(calls).toEqual(['dialog Export PDF Report.pdf PDF', 'pdf a4 /out/Report.pdf true']);
    expect(r.outcome).toBe('saved');
    expect(r.artifact).toMatchObject({ format: 'pdf', mime_type: 'application/pdf', filename: 'Report.pdf', page_count: 3, embedded_asset_count: 1, byte_size: PDF.length });
    expect(r.delivery_receipt).toMatchObject({ write_disposition: 'created', destination_ref: expect.stringMatching(/^local-destination:[0-9a-f]{64}$/) });
    expect(r.completed_at).toBe('2026-12-26T10:00:00.000Z');
    expect(stages).toEqual(['validating', 'images', 'choosing', 'rendering', 'writing', 'verifying']);
  });

  it('writes a DOCX and reports a confirmed replacement', async () => {
    const { p, calls, files } = ports({ '/out/n.docx': new Uint8Array([1]) }, '/out/n.docx');
    const r = await executeDocumentExport(await request('# n\n\ntext', undefined, 'docx'), ctx, p);
    expect(calls).toEqual(['dialog Export DOCX n.docx Word Document', 'write /out/n.docx']);
    expect(r.delivery_receipt.write_disposition).toBe('replaced_confirmed');
    expect(r.artifact).toMatchObject({ filename: 'n.docx', page_count: null, byte_size: files['/out/n.docx'].length });
  });

  it('prints the note without its front matter', async () => {
    const { p, files } = ports({}, '/out/f.pdf');
    let printed = '';
    p.exportPdfNative = async (html, _paper, path) => {
      printed = html;
      files[path] = PDF;
    };
    await executeDocumentExport(await request('---\ntags: [a]\nnote: <b>\n---\n# Body'), ctx, p);
    expect(printed).toContain('<h1>Body</h1>');
    expect(printed).not.toContain('tags:');
  });

  it('answers cancelled when the dialog is dismissed', async () => {
    const { p } = ports({}, null);
    const r = await executeDocumentExport(await request('# n'), ctx, p);
    expect(r).toMatchObject({ outcome: 'cancelled', artifact: null, delivery_receipt: { destination_ref: null, write_disposition: 'not_applicable' } });
  });

  const refusals: [string, string, 'pdf' | 'docx', Record<string, Uint8Array>, Partial<typeof ctx>, string][] = [
    ['a missing image', '# n\n\n![[gone.png]]', 'pdf', {}, {}, MESSAGES.imagesUnresolved(1)],
    ['an image without a Vault', '# n\n\n![[a.png]]', 'pdf', {}, { vaultPath: null }, MESSAGES.noVault],
    ['a WebP image for DOCX', '# n\n\n![[w.webp]]', 'docx', { '/v/notes/w.webp': webp() }, {}, MESSAGES.docxImageFormat],
    ['an image without a file extension', '# n\n\n![x](picture)', 'pdf', {}, {}, MESSAGES.imagesNotInline],
  ];
  it.each(refusals)('refuses %s before any dialog opens', async (_n, md, format, files, c, message) => {
    const { p, calls } = ports(files, '/out/x');
    await expect(executeDocumentExport(await request(md, undefined, format), { ...ctx, ...c }, p)).rejects.toMatchObject({ message });
    expect(calls).toEqual([]);
  });

  it('exports a WebP image to PDF', async () => {
    const { p } = ports({ '/v/notes/w.webp': webp() }, '/out/w.pdf');
    await expect(executeDocumentExport(await request('# n\n\n![[w.webp]]'), ctx, p)).resolves.toMatchObject({ outcome: 'saved' });
  });

  it('refuses a note inside a private folder', async () => {
    const { p } = ports({}, '/out/x.pdf', { privateRoots: async () => ['/v/notes'] });
    await expect(executeDocumentExport(await request('# n'), ctx, p)).rejects.toMatchObject({ code: 'SovereignDataViolation' });
  });

  it('leaves the destination alone when it is open elsewhere or cannot be written', async () => {
    const old = new Uint8Array([7]);
    const open = ports({ '/out/n.docx': old, '/out/.~lock.n.docx#': new Uint8Array() }, '/out/n.docx');
    await expect(executeDocumentExport(await request('# n', undefined, 'docx'), ctx, open.p)).rejects.toMatchObject({ message: MESSAGES.destinationOpen });
    expect(open.files['/out/n.docx']).toBe(old);
    const ro = ports({}, '/ro/n.pdf', { exportPdfNative: async () => { throw 'Write PDF failed: Permission denied'; } });
    await expect(executeDocumentExport(await request('# n'), ctx, ro.p)).rejects.toMatchObject({ code: 'AdapterError', message: 'Write PDF failed: Permission denied' });
  });
});
