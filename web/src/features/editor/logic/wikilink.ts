// Wiki-links: "[[target#heading|display]]" and "[[target#^block]]".
export interface Wikilink {
  target: string;
  display: string | null;
  heading: string | null;
  block: string | null;
}

export function parseWikilink(inner: string): Wikilink {
  const bar = inner.indexOf('|');
  const raw = bar >= 0 ? inner.slice(0, bar) : inner;
  const display = bar >= 0 ? inner.slice(bar + 1).trim() : null;
  const block = /#\^([A-Za-z0-9_-]+)$/.exec(raw);
  if (block) return { target: raw.slice(0, block.index).trim(), display, heading: null, block: block[1] };
  const hash = raw.indexOf('#');
  if (hash >= 0) return { target: raw.slice(0, hash).trim(), display, heading: raw.slice(hash + 1).trim(), block: null };
  return { target: raw.trim(), display, heading: null, block: null };
}

// "[[…]]" not preceded by "!", anywhere in a line.
export const WIKILINK_RE = /(?<!!)\[\[([^\][\n]+?)\]\]/g;

export function slugify(text: string): string {
  return text.toLowerCase().trim().replace(/\s+/g, '-').replace(/[!-,./:-@[-^`{-~]/g, (c) => (c === '-' ? c : ''));
}

export interface NameIndex {
  byName: Map<string, string>;
  paths: string[];
}

// File names (lower case) and names without ".md" to their paths.
export function buildNameIndex(paths: readonly string[]): NameIndex {
  const byName = new Map<string, string>();
  for (const p of paths) {
    const name = p.slice(p.lastIndexOf('/') + 1).toLowerCase();
    if (!byName.has(name)) byName.set(name, p);
    if (name.endsWith('.md') && !byName.has(name.slice(0, -3))) byName.set(name.slice(0, -3), p);
  }
  return { byName, paths: [...paths] };
}

// The path a link target names; `exists` answers for the Vault-root fallbacks.
export async function resolveWikilinkTarget(
  target: string,
  index: NameIndex,
  vault: string,
  exists: (p: string) => Promise<boolean>,
): Promise<string | null> {
  const t = target.toLowerCase();
  const hit = index.byName.get(t) ?? index.byName.get(`${t}.md`);
  if (hit) return hit;
  if (t.includes('/')) {
    const found = index.paths.find((p) => p.toLowerCase().endsWith(`/${t}`) || p.toLowerCase().endsWith(`/${t}.md`));
    if (found) return found;
  }
  for (const c of [`${vault}/${target}.md`, `${vault}/${target}`]) if (await exists(c)) return c;
  const last = t.slice(t.lastIndexOf('/') + 1);
  return (
    index.paths.find((p) => {
      const lower = p.toLowerCase();
      const name = lower.slice(lower.lastIndexOf('/') + 1).replace(/\.md$/, '');
      return name === last || lower.endsWith(`/${t}.md`) || lower.endsWith(`/${t}`);
    }) ?? null
  );
}

// The line (0-based) an anchor names, or -1.
export function findAnchorLine(text: string, link: Pick<Wikilink, 'heading' | 'block'>, fmEnd: number): number {
  const lines = text.split('\n');
  if (link.block) {
    const mark = `^${link.block}`;
    return lines.findIndex((l) => l.trimEnd().endsWith(` ${mark}`) || l.trim() === mark);
  }
  if (link.heading) {
    const want = link.heading.toLowerCase();
    for (let i = fmEnd; i < lines.length; i++) {
      const m = /^#{1,6}\s+(.*)$/.exec(lines[i]);
      if (m && (m[1].trim().toLowerCase() === want || slugify(m[1]) === slugify(link.heading))) return i;
    }
  }
  return -1;
}
