// Links an answer makes to the user's notes: a wiki link to a crystal ("[[Crystal_…]]"
// or "[Crystal: …]") shows as "⬡ name", any other wiki link as "◦ name". Both resolve
// to a Vault file when hovered or clicked; a private file is named as private and its
// text never reaches the hover.
import type { InlineLinkRule } from '../../../platform/render/markdown';

export type AnswerRefKind = 'crystal' | 'note';

export const CRYSTALS_DIR = 'SARVOKETRA/crystals';
export const HOVER_DELAY_MS = 300;
export const HOVER_MAX_CHARS = 600;

// "#heading" and a trailing ".md" are not part of the name.
export function answerRefName(raw: string): string {
  let name = raw.trim();
  const hash = name.indexOf('#');
  if (hash >= 0) name = name.slice(0, hash);
  return name.trim().replace(/\.md$/i, '').trim();
}

export const ANSWER_REF_RULES: readonly InlineLinkRule[] = [
  {
    // [[target]] or [[target|shown text]]
    pattern: /\[\[([^[\]\n|]+)(?:\|[^[\]\n]*)?\]\]/g,
    link: (m) => {
      const name = answerRefName(m[1]);
      if (name === '') return null;
      const kind: AnswerRefKind = name.startsWith('Crystal_') ? 'crystal' : 'note';
      return { text: `${kind === 'crystal' ? '⬡' : '◦'} ${name}`, className: `answer-ref answer-ref--${kind}`, data: { 'ref-kind': kind, 'ref-name': name } };
    },
  },
  {
    pattern: /\[Crystal:\s*([^[\]\n]+)\]/g,
    link: (m) => {
      const name = answerRefName(m[1]);
      if (name === '') return null;
      return { text: `⬡ ${name}`, className: 'answer-ref answer-ref--crystal', data: { 'ref-kind': 'crystal', 'ref-name': name } };
    },
  },
];

export interface VaultFileLike {
  relativePath: string;
  name: string;
  nameWithExt: string;
  isDir: boolean;
}

export interface AnswerRefPorts {
  // Whether a Vault-relative file exists.
  exists(relativePath: string): Promise<boolean>;
  // The file's text for the hover, through the native evidence check; null when it
  // has none to show.
  preview(relativePath: string): Promise<string | null>;
  files(): readonly VaultFileLike[];
  isPrivate(relativePath: string): boolean;
}

export type ResolvedRef = { state: 'found'; path: string; private: boolean } | { state: 'missing' };

export type RefHover =
  | { state: 'text'; path: string; text: string }
  | { state: 'private'; path: string }
  | { state: 'empty'; path: string }
  | { state: 'missing' };

// A name is looked up as one file name inside the crystals folder, never as a path.
const isPlainName = (name: string) =>
  name !== '' && name !== '.' && name !== '..' && !/[/\\]/.test(name) && !/[\u0000-\u001f\u007f]/.test(name);

// The crystal file first (with and without ".md"), else the Vault file whose name
// matches, else the first whose name or path contains the name.
export async function resolveAnswerRef(name: string, ports: AnswerRefPorts): Promise<ResolvedRef> {
  const found = (path: string): ResolvedRef => ({ state: 'found', path, private: ports.isPrivate(path) });
  if (isPlainName(name)) {
    for (const candidate of [`${CRYSTALS_DIR}/${name}.md`, `${CRYSTALS_DIR}/${name}`]) {
      if (await ports.exists(candidate).catch(() => false)) return found(candidate);
    }
  }
  const needle = name.toLowerCase();
  if (needle === '') return { state: 'missing' };
  const files = ports.files().filter((f) => !f.isDir);
  const exact = files.find((f) => {
    const path = f.relativePath.toLowerCase();
    return f.name.toLowerCase() === needle || f.nameWithExt.toLowerCase() === needle || path === needle || path.replace(/\.md$/, '') === needle;
  });
  const loose = exact ?? files.find((f) => f.nameWithExt.toLowerCase().includes(needle) || f.relativePath.toLowerCase().includes(needle));
  return loose ? found(loose.relativePath) : { state: 'missing' };
}

// The body of a note without its front matter, cut to the hover's length.
export function hoverExcerpt(text: string, max = HOVER_MAX_CHARS): string {
  let body = text.replace(/^\uFEFF/, '');
  const fm = /^---\r?\n[\s\S]*?\r?\n---[ \t]*(?:\r?\n|$)/.exec(body);
  if (fm) body = body.slice(fm[0].length);
  body = body.trim();
  const chars = [...body];
  return chars.length > max ? `${chars.slice(0, max).join('')}…` : body;
}

export async function answerRefHover(name: string, ports: AnswerRefPorts): Promise<RefHover> {
  const r = await resolveAnswerRef(name, ports);
  if (r.state === 'missing') return r;
  // Private content stays on this device and out of the hover: not even read.
  if (r.private) return { state: 'private', path: r.path };
  const text = await ports.preview(r.path).catch(() => null);
  const excerpt = text === null ? '' : hoverExcerpt(text);
  return excerpt === '' ? { state: 'empty', path: r.path } : { state: 'text', path: r.path, text: excerpt };
}
