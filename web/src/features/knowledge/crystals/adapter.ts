// `VaultCoreAdapter`: the crystal code's view of one Vault, over the Vault's file door
// (fileService's typed rows). Paths given to it are Vault-relative. `init` walks the
// Vault once (dot names skipped) into a file index; front matter is parsed when asked.
import { errorText } from '../../../base/async';
import { baseName, joinPath, vaultAbsolute, vaultRelative } from '../../../base/paths';
import { fileService, vaultFiles } from '../../../platform/vault';
import { patchFrontmatter, readFrontmatter } from './frontmatter';

const META_EXT = new Set(['md', 'jpg', 'jpeg', 'png', 'heic', 'webp', 'gif', 'mp3', 'm4a', 'wav', 'aac', 'ogg', 'flac', 'pdf']);

export interface IndexedFile {
  path: string; // Vault-relative
  basename: string; // name without the extension
  name: string;
  extension: string; // lower-case, no dot
  size: number;
  mtime: number;
}

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export class VaultCoreAdapter {
  readonly files = new Map<string, IndexedFile>();
  readonly readErrors: string[] = [];
  private readonly frontmatter = new Map<string, Record<string, unknown>>();

  constructor(readonly vaultPath: string) {}

  abs(rel: string): string {
    return vaultAbsolute(this.vaultPath, rel);
  }

  rel(path: string): string | null {
    return vaultRelative(this.vaultPath, path);
  }

  async init(): Promise<void> {
    this.files.clear();
    const walk = async (dir: string, rel: string): Promise<void> => {
      let entries;
      try {
        entries = await vaultFiles.readDir(dir);
      } catch (e) {
        this.readErrors.push(rel || '.');
        console.warn('[VaultCoreAdapter] cannot list', rel || '.', errorText(e));
        return;
      }
      for (const e of entries) {
        if (e.name.startsWith('.')) continue;
        const childRel = rel ? `${rel}/${e.name}` : e.name;
        if (e.isDirectory) await walk(joinPath(dir, e.name), childRel);
        else if (e.isFile) {
          const extension = extensionOf(e.name);
          const file: IndexedFile = { path: childRel, name: e.name, basename: e.name.replace(/\.[^.]+$/, ''), extension, size: 0, mtime: 0 };
          if (META_EXT.has(extension)) {
            const st = await vaultFiles.stat(joinPath(dir, e.name)).catch(() => null);
            if (st) {
              file.size = st.size;
              file.mtime = st.mtime;
            }
          }
          this.files.set(childRel, file);
        }
      }
    };
    await walk(this.vaultPath, '');
  }

  getFileMeta(rel: string): IndexedFile | null {
    return this.files.get(rel) ?? null;
  }

  listMarkdownFiles(): IndexedFile[] {
    return [...this.files.values()].filter((f) => f.extension === 'md');
  }

  listFolder(folder: string, recursive = false, ext?: string): IndexedFile[] {
    const prefix = folder ? `${folder.replace(/\/+$/, '')}/` : '';
    return [...this.files.values()].filter((f) => {
      if (!f.path.startsWith(prefix)) return false;
      if (!recursive && f.path.slice(prefix.length).includes('/')) return false;
      return ext === undefined || f.extension === ext.toLowerCase();
    });
  }

  read(rel: string): Promise<string> {
    return fileService.readFile(this.abs(rel));
  }

  readWithRevision(rel: string) {
    return fileService.readWithRevision(this.abs(rel));
  }

  async readBinary(rel: string): Promise<Uint8Array> {
    return (await vaultFiles.readBytes(this.abs(rel))).bytes;
  }

  async exists(rel: string): Promise<boolean> {
    if (this.files.has(rel)) return true;
    const prefix = `${rel.replace(/\/+$/, '')}/`;
    for (const k of this.files.keys()) if (k.startsWith(prefix)) return true;
    return fileService.exists(this.abs(rel));
  }

  async createFolder(rel: string): Promise<void> {
    await vaultFiles.mkdir(this.abs(rel), true);
  }

  // Creates the file only where nothing has the name yet (parents made on the way).
  async create(rel: string, text: string): Promise<void> {
    const r = await vaultFiles.createNew(this.abs(rel), text, { createParents: true });
    this.files.set(rel, { path: rel, name: baseName(rel), basename: baseName(rel).replace(/\.[^.]+$/, ''), extension: extensionOf(rel), size: r.size, mtime: Date.now() });
    this.frontmatter.delete(rel);
  }

  // Writes over the bytes of `revision` only (a change made meanwhile is refused).
  async modify(rel: string, text: string, revision: string): Promise<void> {
    await fileService.writeText(this.abs(rel), text, revision);
    this.frontmatter.delete(rel);
  }

  async delete(rel: string): Promise<void> {
    await vaultFiles.remove(this.abs(rel));
    this.files.delete(rel);
    this.frontmatter.delete(rel);
  }

  async getFrontmatter(rel: string): Promise<Record<string, unknown>> {
    const cached = this.frontmatter.get(rel);
    if (cached) return cached;
    let fm: Record<string, unknown> = {};
    try {
      fm = readFrontmatter(await this.read(rel));
    } catch {
      this.readErrors.push(rel);
    }
    this.frontmatter.set(rel, fm);
    return fm;
  }

  // Parses, lets `change` edit the map, and writes the text back over the bytes it read.
  async updateFrontmatter(rel: string, change: (fm: Record<string, unknown>) => Record<string, unknown>): Promise<void> {
    const { content, revision } = await this.readWithRevision(rel);
    const patch = change(readFrontmatter(content));
    await this.modify(rel, patchFrontmatter(content, patch), revision);
  }
}

// One adapter per Vault path for the edits that need no walk.
const cached = new Map<string, VaultCoreAdapter>();
export function cachedAdapter(vaultPath: string): VaultCoreAdapter {
  let a = cached.get(vaultPath);
  if (!a) {
    a = new VaultCoreAdapter(vaultPath);
    cached.set(vaultPath, a);
  }
  return a;
}
