// The file plug-in's two halves agree: every command this side calls is one the
// native router handles and the capability grants, and every argument key it
// sends is one the router reads. Read from the native sources themselves
// (src/app/plugins.cpp, src/app/capability.cpp), so a change on either side that
// the other does not follow fails here.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const REPO = resolve(__dirname, '../../../..');
const read = (rel: string) => readFileSync(resolve(REPO, rel), 'utf8');

// The body of a C++ function definition, from its signature to its closing brace.
function body(source: string, signature: string): string {
  const start = source.indexOf(signature);
  if (start < 0) throw new Error(`${signature} not found`);
  let depth = 0;
  for (let i = source.indexOf('{', start); i < source.length; i++) {
    if (source[i] === '{') depth++;
    else if (source[i] === '}' && --depth === 0) return source.slice(start, i + 1);
  }
  throw new Error(`${signature} has no end`);
}

function nativeFs() {
  const src = read('src/app/plugins.cpp');
  const fs = body(src, 'void PluginRouter::fs(');
  const watch = body(src, 'void PluginRouter::watch(');
  const commands = new Set([...fs.matchAll(/cmd == "(\w+)"/g)].map((m) => m[1]).concat('watch'));
  const keys = new Set<string>();
  for (const text of [fs, watch]) {
    for (const m of text.matchAll(/(?:member|bool_arg|str_arg)\(args, "(\w+)"\)/g)) keys.add(m[1]);
    const list = /for \(const char\* key : \{([^}]*)\}\)/.exec(text);
    for (const m of (list?.[1] ?? '').matchAll(/"(\w+)"/g)) keys.add(m[1]);
  }
  const cap = read('src/app/capability.cpp');
  const list = /\{"fs", \{([^}]*)\}\}/.exec(cap)?.[1] ?? '';
  const granted = new Set([...list.matchAll(/"(\w+)"/g)].map((m) => m[1]));
  return { commands, keys, granted };
}

function pageFs() {
  const ts = read('web/src/platform/ipc/plugins.ts');
  const block = ts.slice(ts.indexOf('export const fs = {'), ts.indexOf('\n};', ts.indexOf('export const fs = {')));
  return [...block.matchAll(/'plugin:fs\|(\w+)'(?:,\s*\{([^}]*)\})?/g)].map((m) => ({
    command: m[1],
    keys: (m[2] ?? '').split(',').map((k) => k.split(':')[0].trim()).filter((k) => k !== ''),
  }));
}

describe('the file plug-in, page side and native side', () => {
  const native = nativeFs();
  const calls = pageFs();

  it('reads the declarations it compares', () => {
    expect(calls.length).toBeGreaterThanOrEqual(10);
    expect(native.commands.has('read_text_file') && native.keys.has('path') && native.granted.has('write_text_file')).toBe(true);
  });

  it('calls only commands the router handles and the capability grants', () => {
    const missing = calls.filter((c) => !native.commands.has(c.command) || !native.granted.has(c.command)).map((c) => c.command);
    expect(missing).toEqual([]);
  });

  it('sends only argument keys the router reads', () => {
    const unread = calls.flatMap((c) => c.keys.filter((k) => !native.keys.has(k)).map((k) => `${c.command}: ${k}`));
    expect(unread).toEqual([]);
  });
});
