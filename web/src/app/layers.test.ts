// The layering of web/src: a layer imports only the layers before it; a feature
// never imports another feature; only app/ imports features. Inside the assistant,
// its folders keep an order of their own. Static imports, re-exports and dynamic
// `import()` all count; nothing in src/ reaches test-support/.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const ROOT = resolve(__dirname, '..');
const ORDER = ['base', 'platform', 'ui', 'workbench', 'features', 'app'];
// The assistant from the bottom up; files directly in its folder (its entry) stand on top.
const ASSISTANT = ['steps', 'records', 'flow', 'chat', 'context', 'history', 'handlers', 'loop', 'html', 'recovery', 'chat-panel', 'answer', 'components'];

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : /\.tsx?$/.test(n) ? [p] : [];
  });
}

interface Place {
  layer: string;
  feature?: string;
  room?: string; // the assistant's folder, or '' for a file directly in it
}

function place(file: string): Place {
  const parts = relative(ROOT, file).split('/');
  const feature = parts[0] === 'features' ? parts[1] : undefined;
  const room = feature === 'assistant' ? (parts.length > 3 ? parts[2] : '') : undefined;
  return { layer: parts[0], feature, room };
}

// Every relative module named by an import, a re-export or an `import()` with a literal.
const SPECIFIERS = [
  /^\s*(?:import|export)\s(?:[^'"]*?from\s+)?['"](\.[^'"]+)['"]/gm,
  /\bimport\s*\(\s*['"`](\.[^'"`]+)['"`]\s*\)/g,
];

export function specifiers(text: string): string[] {
  return SPECIFIERS.flatMap((re) => [...text.matchAll(re)].map((m) => m[1]));
}

// What is wrong with one import from `file` of `target`, or null.
export function violation(file: string, target: string): string | null {
  const from = place(file);
  const to = place(resolve(dirname(file), target));
  const a = ORDER.indexOf(from.layer);
  const b = ORDER.indexOf(to.layer);
  if (a < 0 || b < 0) return 'outside the layers';
  if (to.layer === 'features' && from.layer !== 'features' && from.layer !== 'app') return 'a feature';
  if (b > a) return 'a later layer';
  if (from.layer === 'features' && to.layer === 'features' && from.feature !== to.feature) return 'another feature';
  // (a style sheet beside the assistant's entry is a leaf, not a room)
  if (/\.css$/.test(target)) return null;
  if (from.room !== undefined && to.room !== undefined && from.room !== to.room) {
    const r = from.room === '' ? ASSISTANT.length : ASSISTANT.indexOf(from.room);
    const s = to.room === '' ? ASSISTANT.length : ASSISTANT.indexOf(to.room);
    if (r < 0 || s < 0) return 'an assistant folder outside its order';
    if (s > r) return 'a later assistant folder';
  }
  return null;
}

export function layeringFaults(root: string = ROOT): string[] {
  const wrong: string[] = [];
  for (const file of files(root)) {
    // Tests and benchmarks may reach test-support/; the code they run may not.
    if (/\.(?:test|bench)\.tsx?$/.test(file)) continue;
    for (const target of specifiers(readFileSync(file, 'utf8'))) {
      const why = violation(file, target);
      if (why) wrong.push(`${relative(ROOT, file)} → ${target} (${why})`);
    }
  }
  return wrong;
}

describe('web/src layers', () => {
  it('every import points to its own layer or one before it', () => {
    expect(layeringFaults()).toEqual([]);
  });

  it.each([
    ['workbench/x.ts', "import { a } from '../features/editor';", 'a feature'],
    ['features/editor/x.ts', "export * from '../file-tree/tree';", 'another feature'],
    ['platform/x.ts', "const m = await import('../workbench/registry');", 'a later layer'],
    ['features/editor/x.ts', "const h = await import('../../../test-support/native-host');", 'outside the layers'],
    ['features/assistant/steps/x.ts', "import { b } from '../chat-panel/store';", 'a later assistant folder'],
    ['features/assistant/records/x.ts', "void import('../loop/loop');", 'a later assistant folder'],
    ['features/assistant/loop/x.ts', "import { c } from '../handlers/handlers';", null],
    ['features/assistant/chat-panel/x.ts', "import { d } from '../index';", 'a later assistant folder'],
    ['features/assistant/index.ts', "import { e } from './chat-panel/controller';", null],
  ])('%s: %s → %s', (file, line, expected) => {
    const [target] = specifiers(line);
    expect(violation(join(ROOT, file), target)).toBe(expected);
  });
});
