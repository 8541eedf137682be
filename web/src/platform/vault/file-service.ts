// `fileService`: the shared text-file service over the Vault's file door
// (./vault-files.ts). Every path is repaired first (a Vault root joined twice,
// "/v//v/a.md", becomes "/v/a.md"). Writes are staged and published by one rename
// under the Vault's writer lock, so a crash or a full disk leaves the old file
// whole and no write lands inside another.
import { errorText } from '../../base/async';
import { joinPath } from '../../base/paths';
import { vaultFiles, type VaultText, type VaultWritten } from './vault-files';

export function repairPath(path: string): string {
  const i = path.indexOf('//', 1);
  if (i < 0) return path;
  const before = path.slice(0, i);
  const suffix = '/' + path.slice(i + 2);
  return suffix.startsWith(before + '/') ? suffix : path;
}

const fail = (what: string, path: string, e: unknown): never => {
  console.warn(`[FileService] ${what} failed: ${path}:`, errorText(e));
  throw e;
};

// The front matter block's body (between the "---" lines), or null.
export function frontmatterBlock(text: string): string | null {
  const m = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text);
  return m ? m[1] : null;
}

// A small reader for the flat front matter the interface writes: "key: value" and
// "key: [a, b]" lines, "- item" lists under a key.
export function parseFrontmatter(text: string): Record<string, unknown> {
  const block = frontmatterBlock(text);
  const out: Record<string, unknown> = {};
  if (block === null) return out;
  let listKey: string | null = null;
  for (const line of block.split(/\r?\n/)) {
    const item = /^\s+-\s+(.*)$/.exec(line) ?? /^-\s+(.*)$/.exec(line);
    if (item && listKey) {
      (out[listKey] as string[]).push(unquote(item[1].trim()));
      continue;
    }
    const kv = /^([A-Za-z_][\w-]*):\s*(.*)$/.exec(line);
    if (!kv) continue;
    const [, key, raw] = kv;
    const value = raw.trim();
    if (value === '') {
      out[key] = [];
      listKey = key;
    } else if (value.startsWith('[') && value.endsWith(']')) {
      out[key] = value.slice(1, -1).split(',').map((v) => unquote(v.trim())).filter((v) => v !== '');
      listKey = null;
    } else {
      out[key] = unquote(value);
      listKey = null;
    }
  }
  return out;
}

export function unquote(v: string): string {
  return v.length >= 2 && (v[0] === '"' || v[0] === "'") && v[v.length - 1] === v[0] ? v.slice(1, -1) : v;
}

function renderValue(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map((x) => String(x)).join(', ')}]`;
  return String(v);
}

export const fileService = {
  async readFile(path: string): Promise<string> {
    return (await this.readWithRevision(path)).content;
  },
  // The text and the revision of the bytes it was read from.
  async readWithRevision(path: string): Promise<VaultText> {
    const p = repairPath(path);
    try {
      return await vaultFiles.readText(p);
    } catch (e) {
      return fail('read', p, e);
    }
  },
  async writeFile(path: string, contents: string): Promise<void> {
    await this.writeText(path, contents);
  },
  // Writes the text (missing folders are made); with `expectedRevision` only over
  // the bytes of that revision, else nothing is written and the refusal is a
  // revision conflict (isRevisionConflict).
  async writeText(path: string, contents: string, expectedRevision?: string | null): Promise<VaultWritten> {
    const p = repairPath(path);
    try {
      return await vaultFiles.write(p, contents, { expectedRevision, createParents: true });
    } catch (e) {
      return fail('write', p, e);
    }
  },
  async exists(path: string): Promise<boolean> {
    try {
      return await vaultFiles.exists(repairPath(path));
    } catch {
      return false;
    }
  },
  async listFiles(dir: string, recursive = true): Promise<string[]> {
    return list(repairPath(dir), recursive, false);
  },
  async listFolders(dir: string, recursive = true): Promise<string[]> {
    return list(repairPath(dir), recursive, true);
  },
  // Adds the text at the end (the file is created when absent), in one step
  // under the Vault's writer lock.
  async appendToFile(path: string, text: string): Promise<void> {
    const p = repairPath(path);
    try {
      await vaultFiles.append(p, text);
    } catch (e) {
      fail('append', p, e);
    }
  },
  async getFrontmatter(path: string): Promise<Record<string, unknown>> {
    try {
      return parseFrontmatter((await vaultFiles.readText(repairPath(path))).content);
    } catch {
      return {};
    }
  },
  // Rewrites the front matter over the text it was merged into: a change made
  // meanwhile is never overwritten (the write is refused as a revision conflict).
  async updateFrontmatter(path: string, fields: Record<string, unknown>): Promise<void> {
    const { content: text, revision } = await this.readWithRevision(path);
    const merged = { ...parseFrontmatter(text), ...fields };
    const head = Object.entries(merged).map(([k, v]) => `${k}: ${renderValue(v)}`).join('\n');
    const body = frontmatterBlock(text) === null ? text : text.replace(/^---\r?\n[\s\S]*?\r?\n---(?:\r?\n|$)/, '');
    await this.writeText(path, `---\n${head}\n---\n${body}`, revision);
  },
};

async function list(dir: string, recursive: boolean, folders: boolean): Promise<string[]> {
  const out: string[] = [];
  const walk = async (d: string) => {
    let entries;
    try {
      entries = await vaultFiles.readDir(d);
    } catch {
      return;
    }
    for (const e of entries) {
      if (e.name.startsWith('.')) continue;
      const p = joinPath(d, e.name);
      if (e.isDirectory) {
        if (folders) out.push(p);
        if (recursive) await walk(p);
      } else if (e.isFile && !folders) {
        out.push(p);
      }
    }
  };
  await walk(dir);
  return out;
}
