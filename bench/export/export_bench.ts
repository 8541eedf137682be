// The interface's half of exporting a long note: the printed HTML and the DOCX
// (rendered, then checked as the export checks it), each the median of RUNS runs.
// Writes note.html (for the native print, timed by bench_pdf_export) and
// note.docx into OUT_DIR and prints one line per figure.
//   cd web && node_modules/.bin/vite-node ../bench/export/export_bench.ts -- OUT_DIR [SECTIONS] [RUNS]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { renderToDocx } from '../../web/src/features/export/docx';
import { renderPdfHtml } from '../../web/src/features/export/pdf-html';
import { validateDocx } from '../../web/src/features/export/verify';

const args = process.argv.slice(2).filter((a) => a !== '--');
const out = args[0] ?? '.';
const sections = Number(args[1] ?? 45);
const runs = Number(args[2] ?? 5);

const sentence = (i: number) =>
  `Sentence ${i} of the report weighs the figures of the quarter against the plan and notes what changed since the last review. `;
function note(n: number): string {
  const parts = ['# A long report\n\n这份报告用于测量导出的速度，包含中文与英文的正文。\n'];
  for (let s = 1; s <= n; s++) {
    parts.push(`## Section ${s}\n`);
    for (let p = 0; p < 3; p++) parts.push(Array.from({ length: 6 }, (_, i) => sentence(s * 10 + p * 6 + i)).join('') + '\n');
    if (s % 3 === 0) parts.push('| Item | Value | 备注 |\n|---|---:|---|\n' + Array.from({ length: 5 }, (_, r) => `| Row ${r} | ${r * s} | 第 ${r} 行 |`).join('\n') + '\n');
    if (s % 4 === 0) parts.push('```ts\nfunction total(rows: number[]) {\n  return rows.reduce((a, b) => a + b, 0);\n}\n```\n');
    if (s % 5 === 0) parts.push(`The relation $a^2 + b^2 = c^2$ holds in section ${s}.\n\n$$\\sum_{k=1}^{${s}} k = \\frac{${s}(${s}+1)}{2}$$\n`);
  }
  return parts.join('\n');
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function time<T>(f: () => Promise<T> | T): Promise<{ ms: number; value: T }> {
  const times: number[] = [];
  let value!: T;
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    value = await f();
    times.push(performance.now() - t);
  }
  return { ms: median(times), value };
}

const markdown = note(sections);
const base = { templateId: 'sovereign', markdown, title: 'A long report', author: 'Bench', date: '2026-12-26' };
const html = await time(() => renderPdfHtml({ ...base, paperSize: 'a4', lang: 'en', offlineOnly: true }));
const docx = await time(async () => {
  const bytes = await renderToDocx({ ...base, imageMap: new Map(), paperSize: 'a4' });
  validateDocx(bytes);
  return bytes;
});
writeFileSync(join(out, 'note.html'), html.value);
writeFileSync(join(out, 'note.docx'), docx.value);
console.log(`note: ${sections} sections, ${(Buffer.byteLength(markdown) / 1024).toFixed(0)} KiB of Markdown`);
console.log(`pdf_html_ms=${html.ms.toFixed(1)} (${(html.value.length / 1024).toFixed(0)} KiB of HTML)`);
console.log(`docx_ms=${docx.ms.toFixed(1)} (${(docx.value.length / 1024).toFixed(0)} KiB)`);
