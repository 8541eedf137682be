// Front matter of a note as the crystal edits change it: the YAML block between a
// first line "---" and the next line "---". Changed keys are set in place through
// the YAML document, so key order, comments and every other key stay as they were.
import type { Document } from 'yaml';
import { yamlModule } from '../../../base/yaml';

export interface SplitNote {
  yaml: string | null; // the block's text, without the two "---" lines
  body: string; // everything after the closing line
}

const OPEN = /^---[ \t]*\r?\n/;

export function splitNote(text: string): SplitNote {
  const open = OPEN.exec(text);
  if (!open) return { yaml: null, body: text };
  const rest = text.slice(open[0].length);
  const close = /(^|\r?\n)---[ \t]*(\r?\n|$)/.exec(rest);
  if (!close) return { yaml: null, body: text };
  const yaml = rest.slice(0, close.index);
  return { yaml, body: rest.slice(close.index + close[0].length) };
}

function documentOf(yaml: string | null): Document {
  const { isMap, parseDocument } = yamlModule();
  const doc = parseDocument(yaml ?? '', { uniqueKeys: false });
  if (doc.errors.length > 0) throw new Error(`Front matter is not valid YAML: ${doc.errors[0].message}`);
  if (doc.contents === null) doc.contents = doc.createNode({}) as never;
  if (!isMap(doc.contents)) throw new Error('Front matter is not a map');
  return doc;
}

// The front matter as plain values ({} when there is none; an invalid block throws).
export function readFrontmatter(text: string): Record<string, unknown> {
  const { yaml } = splitNote(text);
  if (yaml === null) return {};
  const v = documentOf(yaml).toJS() as unknown;
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

// The same, answering {} for a block that cannot be read.
export function readFrontmatterLoose(text: string): Record<string, unknown> {
  try {
    return readFrontmatter(text);
  } catch {
    return {};
  }
}

// The text with `patch` applied to its front matter (undefined removes a key); a note
// without front matter gets one.
export function patchFrontmatter(text: string, patch: Record<string, unknown>): string {
  const { yaml, body } = splitNote(text);
  const doc = documentOf(yaml);
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) doc.delete(key);
    else doc.set(key, doc.createNode(value));
  }
  const head = doc.toString({ lineWidth: 0 }).replace(/\n+$/, '');
  const sep = yaml === null ? '' : body;
  return yaml === null ? `---\n${head}\n---\n${text}` : `---\n${head}\n---\n${sep}`;
}
