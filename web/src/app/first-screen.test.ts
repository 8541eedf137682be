// The code no first screen needs stays out of the entry's static imports, so that the
// main chunk the page parses before its first screen does not carry it: the settings
// runtime, host and maintenance kernel (made from their own chunk), the index drive's runs,
// retrieval and the soul profile (loaded when first asked for).
import { existsSync, readFileSync } from 'node:fs';
import { dirname, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const ROOT = resolve(__dirname, '..');

// Relative modules a file imports for their values: type-only imports and re-exports,
// and `import()`, do not count.
const STATIC = /^\s*(?:import|export)\s+(?!type\s)(?:[^'";]*?\sfrom\s+)?['"](\.[^'"]+)['"]/gm;

function resolveModule(from: string, specifier: string): string | null {
  const base = resolve(dirname(from), specifier);
  for (const p of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`]) {
    if (/\.tsx?$/.test(p) && existsSync(p)) return p;
  }
  return null;
}

function staticGraph(entry: string): Set<string> {
  const seen = new Set<string>([entry]);
  const queue = [entry];
  while (queue.length) {
    const file = queue.shift()!;
    for (const m of readFileSync(file, 'utf8').matchAll(STATIC)) {
      const next = resolveModule(file, m[1]);
      if (next && !seen.has(next)) {
        seen.add(next);
        queue.push(next);
      }
    }
  }
  return seen;
}

describe('the main chunk', () => {
  it('reaches none of the code loaded after the first screen through static imports', () => {
    const reached = [...staticGraph(resolve(ROOT, 'app/main.tsx'))].map((f) => relative(ROOT, f));
    // the walk itself sees the modules it must
    expect(reached).toEqual(expect.arrayContaining(['platform/settings/main-entry.ts', 'workbench/index-drive/open.ts', 'workbench/engines.ts']));
    const later = [
      'platform/settings/entry-gateway.ts', 'platform/settings/host.ts', 'platform/settings/maintenance.ts', 'platform/settings/runtime.ts',
      'workbench/index-drive/runs.ts', 'workbench/index-drive/embedding.ts', 'workbench/index-drive/crystal.ts', 'workbench/index-drive/isotope.ts',
      'workbench/retrieval/index.ts', 'workbench/retrieval/search-store.ts', 'workbench/soul/index.ts', 'workbench/soul/isotopes.ts',
    ];
    expect(reached.filter((f) => later.includes(f))).toEqual([]);
  });

  it('leaves out the style sheet of KaTeX, which loads with the code that draws TeX', () => {
    const graph = [...staticGraph(resolve(ROOT, 'app/main.tsx'))];
    const importsKatexSheet = (file: string) => /^\s*import\s+['"]katex\/dist\/katex(\.min)?\.css['"]/m.test(readFileSync(file, 'utf8'));
    expect(graph.filter(importsKatexSheet).map((f) => relative(ROOT, f))).toEqual([]);
    // the sheet is still there for the modules that draw TeX
    expect(['platform/render/markdown.ts', 'features/editor/preview/render.ts'].every((f) => importsKatexSheet(resolve(ROOT, f)))).toBe(true);
  });
});
