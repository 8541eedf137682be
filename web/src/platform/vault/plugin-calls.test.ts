// Every file plug-in call in web/src and the path it takes: a Vault file is read
// and written only through the Vault file rows, so the plug-in may be called only
// where its path can lie outside every Vault. The sites below are the whole list;
// any other call, or the plug-in reached by its raw command name, fails here.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = resolve(__dirname, '../..');

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) return files(p);
    return /\.tsx?$/.test(n) && !/\.test\.tsx?$|\.testing\.ts$/.test(n) ? [p] : [];
  });
}

// file → the plug-in calls it may make, each with the path it passes and why
// that path lies outside every Vault.
const ALLOWED: Record<string, { call: string; why: string }[]> = {
  'platform/vault/outside-files.ts': [
    { call: 'plugins.fs.readFile(path)', why: 'only after the core placed the path outside every authorized Vault' },
    { call: 'plugins.fs.lstat(path)', why: 'only after the core placed the path outside every authorized Vault' },
    { call: 'plugins.fs.exists(path)', why: 'only after the core placed the path outside every authorized Vault' },
    { call: 'plugins.fs.writeBytes(path, bytes)', why: 'a save-dialog destination the core placed outside every Vault' },
  ],
  'features/recording/session-io.ts': [
    { call: 'plugins.fs.mkdir(folder, true)', why: 'a Zudavod session folder in the application data folder, checked to lie below its sessions folder' },
    { call: 'plugins.fs.writeTextFile(joinPath(folder, MANIFEST_NAME), serializeManifest(m))', why: 'a Zudavod session folder in the application data folder, checked to lie below its sessions folder' },
    { call: 'plugins.fs.readTextFile(joinPath(folder, MANIFEST_NAME))', why: 'a Zudavod session folder in the application data folder, checked to lie below its sessions folder' },
    { call: 'plugins.fs.writeBytes(joinPath(folder, name), bytes)', why: 'a Zudavod session folder in the application data folder, checked to lie below its sessions folder' },
    { call: "plugins.fs.writeTextFile(joinPath(folder, 'transcript.md'), text)", why: 'a Zudavod session folder in the application data folder, checked to lie below its sessions folder' },
    { call: 'plugins.fs.remove(folder, true)', why: 'a Zudavod session folder in the application data folder, checked to lie below its sessions folder' },
    { call: 'plugins.fs.exists(root)', why: 'a Zudavod session folder in the application data folder, checked to lie below its sessions folder' },
    { call: 'plugins.fs.readDir(root)', why: 'a Zudavod session folder in the application data folder, checked to lie below its sessions folder' },
  ],
  'workbench/index-drive/bus.ts': [
    { call: 'plugins.fs.watch([root], true, 0)', why: 'change notifications of the Vault; no file content passes' },
  ],
};

// Each `plugins.fs.<command>(…)` call with its arguments as written.
function pluginCalls(text: string): string[] {
  const out: string[] = [];
  const re = /plugins\s*\.\s*fs\s*\.\s*(\w+)\s*\(/g;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    let depth = 1;
    let i = re.lastIndex;
    while (i < text.length && depth > 0) {
      if (text[i] === '(') depth++;
      else if (text[i] === ')') depth--;
      i++;
    }
    out.push(`plugins.fs.${m[1]}(${text.slice(re.lastIndex, i - 1).replace(/\s+/g, ' ').trim()})`);
  }
  return out;
}

describe('the file plug-in in web/src', () => {
  const sources = files(SRC).map((f) => ({ file: relative(SRC, f), text: readFileSync(f, 'utf8') }));

  it('is called only at the listed sites, with the listed paths', () => {
    const found: string[] = [];
    for (const { file, text } of sources) {
      if (file === 'platform/ipc/plugins.ts') continue;
      for (const call of pluginCalls(text)) {
        const allowed = (ALLOWED[file] ?? []).some((a) => a.call === call);
        if (!allowed) found.push(`${file}: ${call}`);
      }
    }
    expect(found).toEqual([]);
  });

  it('keeps every listed site (a stale entry is removed with its call)', () => {
    for (const [file, sites] of Object.entries(ALLOWED)) {
      const calls = pluginCalls(sources.find((s) => s.file === file)?.text ?? '');
      for (const s of sites) expect(calls, `${file}: ${s.call}`).toContain(s.call);
    }
  });

  it('is never reached by its raw command name or through an alias', () => {
    const raw: string[] = [];
    for (const { file, text } of sources) {
      if (file === 'platform/ipc/plugins.ts') continue;
      if (/['"`]plugin:fs\|/.test(text)) raw.push(`${file}: plugin:fs|…`);
      if (/=\s*plugins\s*\.\s*fs\b(?!\s*\.)/.test(text) || /\{\s*fs\s*\}\s*=\s*plugins\b/.test(text)) raw.push(`${file}: alias of plugins.fs`);
    }
    expect(raw).toEqual([]);
  });

  it('finds a call on a Vault path (the walk itself)', () => {
    const calls = pluginCalls("await plugins.fs.readTextFile(`${vault}/Notes/a.md`);\nplugins.fs\n  .remove(p, true)");
    expect(calls).toEqual(['plugins.fs.readTextFile(`${vault}/Notes/a.md`)', 'plugins.fs.remove(p, true)']);
  });
});
