// A Markdown file's project membership: the front-matter key "user:projects"
// lists the ids of the projects it belongs to. Changing it keeps the rest of the
// file as it was (other keys, their order and comments, the body).
import { yamlModule } from '../../base/yaml';
import { normalizeUserProjects } from './record';

export const PROJECTS_KEY = 'user:projects';

interface Split {
  yaml: string | null; // the front matter's YAML, null when the file has none
  body: string; // everything after the closing "---" line
  eol: string;
}

function split(text: string): Split {
  const m = /^---(\r?\n)([\s\S]*?\r?\n)?---[ \t]*(?:\r?\n|$)/.exec(text);
  if (!m) return { yaml: null, body: text, eol: text.includes('\r\n') ? '\r\n' : '\n' };
  return { yaml: (m[2] ?? '').replace(/\r?\n$/, ''), body: text.slice(m[0].length), eol: m[1] };
}

function frontMatter(text: string): Record<string, unknown> | null {
  const { yaml } = split(text);
  if (yaml === null) return null;
  const { parseDocument } = yamlModule();
  try {
    const v: unknown = parseDocument(yaml).toJS();
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function readMdProjects(text: string): string[] {
  return normalizeUserProjects(frontMatter(text)?.[PROJECTS_KEY]);
}

// A crystal carries a non-empty string "sarv_id" in its front matter.
export function isCrystalText(text: string): boolean {
  const v = frontMatter(text)?.sarv_id;
  return typeof v === 'string' && v.trim() !== '';
}

// The text with "user:projects" set to `ids` (the key deleted when empty) and,
// when given, "updated_at" set. Throws when the front matter is not a mapping.
export function withMdProjects(text: string, ids: readonly string[], updatedAt?: string): string {
  const { yaml, body, eol } = split(text);
  const { isMap, parseDocument } = yamlModule();
  const doc = parseDocument(yaml ?? '');
  if (doc.errors.length > 0) throw new Error(`front matter cannot be read: ${doc.errors[0].message}`);
  if (doc.contents !== null && !isMap(doc.contents)) throw new Error('front matter is not a mapping');
  if (ids.length === 0) doc.delete(PROJECTS_KEY);
  else doc.set(PROJECTS_KEY, doc.createNode([...ids]));
  if (updatedAt !== undefined) doc.set('updated_at', updatedAt);
  const empty = doc.contents === null || (isMap(doc.contents) && doc.contents.items.length === 0);
  if (empty && yaml === null) return body;
  const rendered = empty ? '' : doc.toString({ indent: 2, flowCollectionPadding: false }).replace(/\n$/, '');
  const block = rendered === '' ? `---${eol}---${eol}` : `---${eol}${rendered.replace(/\n/g, eol)}${eol}---${eol}`;
  return block + body;
}
