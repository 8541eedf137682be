// The decks of a Vault as the home view lists them, and what the home view does to
// a deck: rename (the sidecar and the chat file move with it), duplicate (without its
// share fields), delete (its sidecar and chat file go too; images stay).
import { errorText } from '../../../base/async';
import { baseName, joinPath, parentPath, vaultRoot } from '../../../base/paths';
import { getCurrentLocale, t } from '../../../platform/i18n';
import { fileService, resolveVaultMarkdownName } from '../../../platform/vault';
import { vaultFiles } from '../../../platform/vault/vault-files';
import { PRISM_FOLDER } from '../format/assets';
import { parsePresentation } from '../format/deck';
import { mergeSidecar } from '../format/sidecar';
import { chatStatePath, readRenderSidecar, renderSidecarPath } from '../folder/files';
import type { DeckEntry } from '../state';

// A title as a deck file name: ASCII letters, digits, "_", CJK, blanks and "-" kept,
// trimmed, blank runs as "_", plus ".md".
export function titleToFileName(title: string): string {
  return `${title.replace(/[^A-Za-z0-9_\u4e00-\u9fff\s-]/g, '').trim().replace(/\s+/g, '_')}.md`;
}

// The title line written as "title: '<title>'" (quotes doubled), the first such line.
export function replaceTitleLine(text: string, title: string): string {
  const line = `title: '${title.replace(/'/g, "''")}'`;
  const m = /^title:.*$/m.exec(text);
  if (!m) return text;
  return text.slice(0, m.index) + line + text.slice(m.index + m[0].length);
}

// A copy's text: " (Copy)" after the title, the share lines removed.
export function duplicateText(text: string, title: string): string {
  return replaceTitleLine(text, `${title} (Copy)`).replace(/^(?:share_url|share_slug|shared_at):.*(?:\n|$)/gm, '');
}

const fmString = (v: unknown) => (typeof v === 'string' ? v : '');

export async function scanDecks(vault: string): Promise<DeckEntry[]> {
  const dir = joinPath(vaultRoot(vault), PRISM_FOLDER);
  let names: string[];
  try {
    names = (await vaultFiles.readDir(dir)).filter((e) => e.isFile && !e.name.startsWith('.') && e.name.toLowerCase().endsWith('.md')).map((e) => e.name);
  } catch {
    return [];
  }
  const now = Date.now();
  const out: DeckEntry[] = [];
  for (const name of [...new Set(names)]) {
    const path = joinPath(dir, name);
    try {
      const [text, sidecar, mtime] = await Promise.all([
        fileService.readFile(path),
        readRenderSidecar(path),
        vaultFiles.stat(path).then((s) => s.mtime, () => 0),
      ]);
      const p = parsePresentation(text);
      // Only the first slide is shown: only its design is looked up.
      const first = p.slides.length > 0 ? mergeSidecar({ ...p, slides: p.slides.slice(0, 1) }, sidecar).slides[0] : null;
      out.push({
        title: fmString(p.frontmatter.title).trim() || name.replace(/\.md$/i, ''),
        filePath: path,
        theme: fmString(p.frontmatter.theme) || 'brutalist',
        slideCount: p.slides.length,
        modifiedAt: mtime > 0 ? (mtime < 1e12 ? mtime * 1000 : mtime) : now,
        createdAt: fmString(p.frontmatter.created_at),
        firstSlideTitle: first?.title ?? '',
        firstSlide: first,
        shareUrl: fmString(p.frontmatter.share_url),
        sharedAt: fmString(p.frontmatter.shared_at) || fmString(p.frontmatter.created_at),
      });
    } catch (e) {
      console.warn('[Vized Home] Scan failed:', name, errorText(e));
    }
  }
  return out.sort((a, b) => b.modifiedAt - a.modifiedAt);
}

async function moveIfThere(from: string | null, to: string | null): Promise<void> {
  if (!from || !to || from === to) return;
  if (!(await fileService.exists(from))) return;
  await vaultFiles.rename(from, to, { noReplace: true }).catch((e) => console.warn('[Vized] Rename of a companion file failed:', errorText(e)));
}

async function removeIfThere(path: string | null): Promise<void> {
  if (!path || !(await fileService.exists(path))) return;
  await vaultFiles.remove(path).catch((e) => console.warn('[Vized] Delete of a companion file failed:', errorText(e)));
}

// Answers the deck's new path; throws when the name is taken anywhere in the Vault.
export async function renameDeck(vault: string | null, path: string, title: string): Promise<string> {
  const name = titleToFileName(title.trim());
  if (name === '.md') throw new Error(t('prism.studio.title_no_file_chars'));
  const target = joinPath(parentPath(path), name);
  if (target !== path) {
    if (!vault) throw new Error(t('prism.studio.no_vault'));
    await resolveVaultMarkdownName(vault, name, 'fail', path);
  }
  const text = await fileService.readFile(path);
  await fileService.writeText(path, replaceTitleLine(text, title.trim()));
  if (target === path) return path;
  try {
    await vaultFiles.rename(path, target, { noReplace: true });
  } catch (e) {
    console.warn('[Vized] Rename failed:', errorText(e));
    return path;
  }
  await moveIfThere(renderSidecarPath(path), renderSidecarPath(target));
  await moveIfThere(chatStatePath(vault!, path), chatStatePath(vault!, target));
  return target;
}

export async function duplicateDeck(vault: string, path: string, title: string): Promise<string> {
  const resolved = await resolveVaultMarkdownName(vault, baseName(path), 'create_unique', null);
  const target = joinPath(parentPath(path), resolved.resolved_name);
  const text = await fileService.readFile(path);
  await vaultFiles.createNew(target, duplicateText(text, title));
  return target;
}

export async function deleteDeck(vault: string | null, path: string): Promise<void> {
  await vaultFiles.remove(path);
  await removeIfThere(renderSidecarPath(path));
  if (vault) await removeIfThere(chatStatePath(vault, path));
}

// "just now", "{n}m ago", "{n}h ago", "{n}d ago", else the local date.
export function deckAge(ms: number, now = Date.now()): string {
  const d = Math.max(0, now - ms);
  if (d < 60_000) return t('prism.studio.age_now');
  if (d < 3_600_000) return t('prism.studio.age_minutes', { n: Math.floor(d / 60_000) });
  if (d < 86_400_000) return t('prism.studio.age_hours', { n: Math.floor(d / 3_600_000) });
  if (d < 30 * 86_400_000) return t('prism.studio.age_days', { n: Math.floor(d / 86_400_000) });
  return new Date(ms).toLocaleDateString(getCurrentLocale());
}

export type DeckSort = 'recent' | 'name' | 'created';

export function sortDecks(list: DeckEntry[], sort: DeckSort, compare: (a: string, b: string) => number): DeckEntry[] {
  const out = [...list];
  if (sort === 'recent') out.sort((a, b) => b.modifiedAt - a.modifiedAt);
  if (sort === 'name') out.sort((a, b) => compare(a.title, b.title));
  if (sort === 'created') {
    const t = (d: DeckEntry) => {
      const v = Date.parse(d.createdAt);
      return Number.isNaN(v) ? -Infinity : v;
    };
    out.sort((a, b) => t(b) - t(a));
  }
  return out;
}

export function filterDecks(list: DeckEntry[], query: string): DeckEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return list;
  return list.filter((d) => d.title.toLowerCase().includes(q) || d.firstSlideTitle.toLowerCase().includes(q));
}
