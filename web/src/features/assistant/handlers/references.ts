// The strict reference scan run before a move or a rename: how many Markdown
// references in the whole Vault (wiki links, links and images, front-matter
// connections, project ledgers) point at the target or below it. Anything the
// scan cannot decide (an ambiguous name that could mean the target, a link in
// the tree, too many entries) makes it incomplete, and the change is refused.
import { relativeForm, vaultRoot as rootOf } from '../../../base/paths';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { frontmatterBlock } from '../../../platform/vault/file-service';

import { vaultFs } from '../../../platform/vault/vault-files';
export type ReferenceScan = { complete: true; count: number } | { complete: false; reason: string };

const MAX_ENTRIES = 100_000;

// Vault-relative normal form: "/" separators, no leading "/", NFC, "." dropped, ".." folded.
export function normalizeVaultTarget(path: string): string | null {
  return relativeForm(path);
}

interface VaultFiles {
  files: string[];
  markdown: string[];
  exists: Set<string>;
  byBase: Map<string, string[]>;
}

async function walkVault(root: string): Promise<VaultFiles> {
  const files: string[] = [];
  let count = 0;
  const walk = async (rel: string): Promise<void> => {
    const entries = await vaultFs.readDir(rel === '' ? root : `${root}/${rel}`);
    for (const e of entries) {
      if (!e.name) throw new Error('the Vault holds an entry without a name');
      if (e.isSymlink) throw new Error(`the Vault holds a symbolic link: ${rel ? `${rel}/` : ''}${e.name}`);
      if (e.name.startsWith('.')) continue;
      if (++count > MAX_ENTRIES) throw new Error(`the Vault holds more than ${MAX_ENTRIES} entries`);
      const p = rel === '' ? e.name : `${rel}/${e.name}`;
      if (e.isDirectory) await walk(p);
      else if (e.isFile) files.push(p.normalize('NFC'));
    }
  };
  await walk('');
  const byBase = new Map<string, string[]>();
  const add = (k: string, f: string) => byBase.set(k, [...(byBase.get(k) ?? []), f]);
  for (const f of files) {
    const base = f.slice(f.lastIndexOf('/') + 1);
    add(base, f);
    if (/\.md$/i.test(base)) add(base.slice(0, -3), f);
  }
  return { files, markdown: files.filter((f) => /\.md$/i.test(f)), exists: new Set(files), byBase };
}

// The reference value with its decorations removed, or null when it points nowhere in the Vault.
export function cleanReferenceValue(raw: string): string | null {
  let v = raw.trim();
  if (v.startsWith('<') && v.endsWith('>')) v = v.slice(1, -1);
  if (v.startsWith('#')) return null;
  const cut = v.search(/[|#?]/);
  if (cut >= 0) v = v.slice(0, cut);
  v = v.trim();
  try {
    v = decodeURIComponent(v);
  } catch {
    // keep the text as written
  }
  if (v === '' || /^[a-z][a-z0-9+.-]*:/i.test(v)) return null;
  return v;
}

type Resolution = { kind: 'path'; path: string } | { kind: 'ambiguous'; candidates: string[] } | { kind: 'none' };

function resolveWiki(value: string, vault: VaultFiles): Resolution {
  if (!value.includes('/')) {
    const hits = vault.byBase.get(value.normalize('NFC')) ?? [];
    const unique = [...new Set(hits)];
    if (unique.length === 0) return { kind: 'none' };
    return unique.length === 1 ? { kind: 'path', path: unique[0] } : { kind: 'ambiguous', candidates: unique };
  }
  const p = normalizeVaultTarget(value);
  if (p === null) return { kind: 'none' };
  if (vault.exists.has(p)) return { kind: 'path', path: p };
  if (vault.exists.has(`${p}.md`)) return { kind: 'path', path: `${p}.md` };
  return { kind: 'path', path: p };
}

function resolveLink(value: string, fromFile: string): Resolution {
  const dir = fromFile.includes('/') ? fromFile.slice(0, fromFile.lastIndexOf('/')) : '';
  const p = normalizeVaultTarget(value.startsWith('/') ? value : dir ? `${dir}/${value}` : value);
  return p === null ? { kind: 'none' } : { kind: 'path', path: p };
}

const WIKI = /!?\[\[([^\]\n]+)\]\]/g;

function linkDestinations(text: string): string[] {
  const out: string[] = [];
  const visit = (node: { type: string; url?: string; children?: unknown[] }) => {
    if ((node.type === 'link' || node.type === 'image' || node.type === 'definition') && typeof node.url === 'string') {
      out.push(node.url);
    }
    for (const c of node.children ?? []) visit(c as typeof node);
  };
  visit(unified().use(remarkParse).parse(text) as unknown as { type: string; children?: unknown[] });
  return out;
}

// The strings of the front-matter lists `connections` and `sarv:connections`.
export function frontmatterConnections(text: string): string[] {
  const block = frontmatterBlock(text);
  if (block === null) return [];
  const out: string[] = [];
  let inList = false;
  const unquote = (s: string) => s.trim().replace(/^(["'])(.*)\1$/, '$2');
  for (const line of block.split(/\r?\n/)) {
    const key = /^(connections|sarv:connections)\s*:\s*(.*)$/.exec(line);
    if (key) {
      const rest = key[2].trim();
      inList = rest === '';
      if (rest.startsWith('[') && rest.endsWith(']')) out.push(...rest.slice(1, -1).split(',').map(unquote).filter(Boolean));
      continue;
    }
    const item = /^\s*-\s+(.*)$/.exec(line);
    if (inList && item) out.push(unquote(item[1]));
    else if (!/^\s/.test(line)) inList = false;
  }
  return out;
}

// Member paths and provenance keys of one project ledger (the subset the scan counts).
export function ledgerPaths(text: string): string[] {
  const out: string[] = [];
  let section: 'none' | 'members' | 'files' | 'provenance' = 'none';
  let provenanceIndent = -1;
  const unquote = (s: string) => s.trim().replace(/^(["'])(.*)\1$/, '$2');
  for (const line of text.split(/\r?\n/)) {
    if (line.trim() === '' || line.trim().startsWith('#')) continue;
    const indent = line.length - line.trimStart().length;
    const t = line.trim();
    if (indent === 0) {
      section = t.startsWith('members:') ? 'members' : t.startsWith('provenance:') ? 'provenance' : 'none';
      provenanceIndent = -1;
      continue;
    }
    if (section === 'members' && /^files\s*:/.test(t)) {
      section = 'files';
      continue;
    }
    if (section === 'files') {
      const item = /^-\s+(?:path\s*:\s*)?(.*)$/.exec(t);
      if (item) out.push(unquote(item[1]));
      else if (/^path\s*:\s*(.*)$/.test(t)) out.push(unquote(t.replace(/^path\s*:\s*/, '')));
      else if (/^[\w-]+\s*:/.test(t) && !t.startsWith('-') && indent <= 2) section = 'members';
      continue;
    }
    if (section === 'provenance') {
      if (provenanceIndent < 0) provenanceIndent = indent;
      const key = /^("(?:[^"\\]|\\.)*"|'[^']*'|[^:]+):/.exec(t);
      if (indent === provenanceIndent && key) out.push(unquote(key[1]));
    }
  }
  return out;
}

const atOrBelow = (path: string, target: string) => path === target || path.startsWith(`${target}/`);

export async function projectVaultReferences(vaultRoot: string, target: string): Promise<ReferenceScan> {
  const t = normalizeVaultTarget(target);
  if (t === null || t === '') return { complete: false, reason: `the target path is invalid: ${target}` };
  const root = rootOf(vaultRoot);
  try {
    const vault = await walkVault(root);
    let count = 0;
    const consider = (r: Resolution, raw: string): void => {
      if (r.kind === 'ambiguous') {
        if (r.candidates.some((c) => atOrBelow(c, t))) {
          throw new Error(`the reference "${raw}" is ambiguous: ${r.candidates.join(', ')}`);
        }
      } else if (r.kind === 'path' && atOrBelow(r.path, t)) {
        count++;
      }
    };
    for (const file of vault.markdown) {
      const text = await vaultFs.readTextFile(`${root}/${file}`);
      for (const m of text.matchAll(WIKI)) {
        const v = cleanReferenceValue(m[1]);
        if (v !== null) consider(resolveWiki(v, vault), m[1]);
      }
      for (const url of linkDestinations(text)) {
        const v = cleanReferenceValue(url);
        if (v !== null) consider(resolveLink(v, file), url);
      }
      for (const c of frontmatterConnections(text)) {
        if (c.includes('[[')) continue;
        const v = cleanReferenceValue(c);
        if (v !== null) consider(resolveWiki(v, vault), c);
      }
    }
    const ledgers = await vaultFs.readDir(`${root}/.sarvoketra/projects`).catch(() => []);
    for (const e of ledgers) {
      if (!e.isFile || !e.name.endsWith('.yaml')) continue;
      const text = await vaultFs.readTextFile(`${root}/.sarvoketra/projects/${e.name}`);
      for (const p of ledgerPaths(text)) {
        const n = normalizeVaultTarget(p);
        if (n !== null && n !== '' && atOrBelow(n, t)) count++;
      }
    }
    return { complete: true, count };
  } catch (e) {
    return { complete: false, reason: e instanceof Error ? e.message : String(e) };
  }
}
