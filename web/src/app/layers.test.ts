// The layering of web/src: a layer imports only the layers before it; a feature
// never imports another feature; only app/ imports features.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const ROOT = resolve(__dirname, '..');
const ORDER = ['base', 'platform', 'ui', 'workbench', 'features', 'app'];

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : /\.tsx?$/.test(n) ? [p] : [];
  });
}

function place(file: string): { layer: string; feature?: string } {
  const parts = relative(ROOT, file).split('/');
  return { layer: parts[0], feature: parts[0] === 'features' ? parts[1] : undefined };
}

describe('web/src layers', () => {
  it('every import points to its own layer or one before it', () => {
    const wrong: string[] = [];
    for (const file of files(ROOT)) {
      if (/\.test\.tsx?$/.test(file)) continue;
      const from = place(file);
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/^\s*(?:import|export)\s(?:[^'"]*?from\s+)?['"](\.[^'"]+)['"]/gm)) {
        const to = place(resolve(dirname(file), m[1]));
        const a = ORDER.indexOf(from.layer);
        const b = ORDER.indexOf(to.layer);
        const crossFeature = from.layer === 'features' && to.layer === 'features' && from.feature !== to.feature;
        if (a < 0 || b < 0 || b > a || crossFeature || (to.layer === 'features' && from.layer !== 'features' && from.layer !== 'app')) {
          wrong.push(`${relative(ROOT, file)} → ${m[1]}`);
        }
      }
    }
    expect(wrong).toEqual([]);
  });
});
