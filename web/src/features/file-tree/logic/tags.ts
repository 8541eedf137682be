// Tags of Markdown notes (front matter `tags` and inline "#tag") and the tag index.
const INLINE_TAG = /(^|\s)#([\p{L}\p{N}_\u3400-\u4dbf\u4e00-\u9fff-]+)/gu;
const TAG_START = /^[\p{L}\p{N}_\u3400-\u4dbf\u4e00-\u9fff]/u;

const clean = (v: string) => v.trim().replace(/^["']|["']$/g, '').trim().toLowerCase();

// The tags of one note's text: the front matter's `tags` (a flow list "[a, b]", a
// block list of "- a" lines, or one value), then every inline tag after it.
export function extractTagsFromText(text: string): string[] {
  const out = new Set<string>();
  let body = text;
  const fm = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text);
  if (fm) {
    body = text.slice(fm[0].length);
    const lines = fm[1].split(/\r?\n/);
    for (let i = 0; i < lines.length; i++) {
      const m = /^tags:\s*(.*)$/.exec(lines[i]);
      if (!m) continue;
      const v = m[1].trim();
      if (v.startsWith('[')) {
        for (const part of v.replace(/^\[|\]$/g, '').split(',')) if (clean(part)) out.add(clean(part).replace(/^#/, ''));
      } else if (v !== '') {
        out.add(clean(v).replace(/^#/, ''));
      } else {
        for (let j = i + 1; j < lines.length; j++) {
          const item = /^\s*-\s+(.*)$/.exec(lines[j]);
          if (!item) break;
          if (clean(item[1])) out.add(clean(item[1]).replace(/^#/, ''));
        }
      }
    }
  }
  for (const m of body.matchAll(INLINE_TAG)) {
    if (TAG_START.test(m[2])) out.add(m[2].toLowerCase());
  }
  return [...out];
}

export interface TagIndexEntry {
  tag: string;
  count: number;
  tier: 1 | 2 | 3;
}

export function buildTagIndex(manifest: readonly { isDir: boolean; tags: readonly string[] }[]): TagIndexEntry[] {
  const counts = new Map<string, number>();
  for (const e of manifest) {
    if (e.isDir) continue;
    for (const raw of e.tags) {
      const tag = raw.trim().replace(/^#/, '').toLowerCase();
      if (tag) counts.set(tag, (counts.get(tag) ?? 0) + 1);
    }
  }
  const list = [...counts].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  const m = list.length ? list[0][1] : 0;
  return list.map(([tag, count]) => ({ tag, count, tier: count >= 0.5 * m ? 1 : count >= 0.2 * m ? 2 : 3 }));
}
