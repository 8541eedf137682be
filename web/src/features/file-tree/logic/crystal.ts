// Crystal files (their own menu entries) and the Rodod Uzori folder list that
// the folder menu adds to.
import { vaultAbsolute, vaultRoot } from '../../../base/paths';
import { frontmatterBlock } from '../../../platform/vault';

export function isCrystalPath(path: string): boolean {
  return path.includes('/SARVOKETRA/crystals/') || path.includes('/crystals/Crystal_');
}

// The front matter's `origin_source` as written (quotes and "[[ ]]" removed), or null without the key.
export function originSource(text: string): string | null {
  const block = frontmatterBlock(text);
  const m = block === null ? null : /^origin_source:[ \t]*(.*)$/m.exec(block);
  if (!m) return null;
  let v = m[1].trim();
  if (v.length >= 2 && (v[0] === '"' || v[0] === "'") && v.endsWith(v[0])) v = v.slice(1, -1).trim();
  if (v.startsWith('[[') && v.endsWith(']]')) v = v.slice(2, -2).trim();
  return v;
}

// Where the source note may be: the value as a path (absolute, or under the Vault), then with ".md".
export function originSourceCandidates(value: string, vault: string): string[] {
  const base = value.startsWith('/') ? value : vaultAbsolute(vault, value);
  return [base, `${base}.md`];
}

export type Connections = { kind: 'links'; count: number } | { kind: 'frontmatter' } | { kind: 'none' };

// Links written in the body, else a flow list of `related`, `connections` or `links` in the front matter.
export function crystalConnections(text: string): Connections {
  const block = frontmatterBlock(text);
  const body = block === null ? text : text.replace(/^---\r?\n[\s\S]*?\r?\n---(?:\r?\n|$)/, '');
  const count = [...body.matchAll(/\[\[[^[\]\n]+\]\]/g)].length;
  if (count > 0) return { kind: 'links', count };
  if (block !== null && /^(related|connections|links):[ \t]*\[.*\][ \t]*$/m.test(block)) return { kind: 'frontmatter' };
  return { kind: 'none' };
}

export const RODOD_SETTINGS_FILE = '.sarvoketra/nightwatch/settings.json';

export interface RododSettings {
  version: number;
  folders: string[];
}

// A Vault-relative folder with "/" separators and no surrounding "/".
export function normalizeFolder(vault: string, path: string): string {
  let p = path.replace(/\\/g, '/');
  const root = vaultRoot(vault);
  if (p === root) p = '';
  else if (p.startsWith(`${root}/`)) p = p.slice(root.length + 1);
  return p.replace(/^\/+|\/+$/g, '');
}

// Anything is tolerated: a missing or broken file is {1, []}; folders keep the unique non-blank strings.
export function parseRododSettings(text: string | null): RododSettings {
  let raw: unknown = null;
  try {
    raw = text === null ? null : JSON.parse(text);
  } catch {
    raw = null;
  }
  const o = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const folders = Array.isArray(o.folders) ? o.folders.filter((f): f is string => typeof f === 'string' && f.trim() !== '') : [];
  return { version: typeof o.version === 'number' ? o.version : 1, folders: [...new Set(folders)] };
}

// The settings with `folder` added (normalized, unique, sorted), or null when it is already listed.
export function withRododFolder(settings: RododSettings, vault: string, folder: string): RododSettings | null {
  const rel = normalizeFolder(vault, folder);
  const folders = settings.folders.map((f) => normalizeFolder(vault, f)).filter((f) => f !== '');
  if (rel === '' || folders.includes(rel)) return null;
  return { version: settings.version, folders: [...new Set([...folders, rel])].sort() };
}
