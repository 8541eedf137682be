// How a conversation is named and digested: the conversation reference (its
// history file's Vault path), the context session id kept in the file's front
// matter, the messages read from the file and their canonical JSON and SHA-256.
import { randomHex, sha256Hex } from '../../../base/encoding';
import { stripMessageMarkers } from '../records/markers';
import { isChatFilename } from '../steps/refs';
import { pluginRecordFs, vaultRoot, type RecordFs } from './fs';

export const HISTORY_DIR = 'SARVOKETRA/history';

export interface ContextMessage {
  role: 'user' | 'assistant';
  content: string;
}

export function conversationRefFor(filename: string): string {
  if (!isChatFilename(filename)) throw new Error('context conversation filename is invalid');
  return `${HISTORY_DIR}/${filename}`;
}

export const conversationRefSha256 = (ref: string) => sha256Hex(ref);

export const generateContextSessionId = () => `ctxs_${randomHex(16)}`;
export const isContextSessionId = (v: unknown): v is string => typeof v === 'string' && /^ctxs_[0-9a-f]{32}$/.test(v);

// ---- canonical JSON ---------------------------------------------------------

export function canonicalJson(value: unknown): string {
  if (value === null || typeof value === 'string' || typeof value === 'boolean') return JSON.stringify(value);
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) throw new Error('context canonical value contains a non-finite number');
    return JSON.stringify(value);
  }
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    const obj = value as Record<string, unknown>;
    const keys = Object.keys(obj).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(obj[k])}`).join(',')}}`;
  }
  throw new Error('context canonical value contains an unsupported value');
}

export function canonicalContextMessages(messages: readonly ContextMessage[]): string {
  return canonicalJson(messages.map((m) => ({ role: m.role, content: m.content })));
}

export const canonicalContextMessagesSha256 = (messages: readonly ContextMessage[]) =>
  sha256Hex(canonicalContextMessages(messages));

// ---- reading messages from a history file -----------------------------------

export function normalizeHistoryText(text: string): string {
  let t = text.replace(/\r\n?/g, '\n').split('\u200b').join('');
  if (t.startsWith('\ufeff')) t = t.slice(1);
  return t;
}

export function historyBody(text: string): string {
  if (!text.startsWith('---')) return text;
  const close = text.indexOf('---\n', 3);
  if (close < 0) return text;
  let i = close + 3;
  while (text[i] === '\n') i++;
  return text.slice(i);
}

const THINKING = [
  { open: '<!-- thinking:start -->', close: '<!-- thinking:end -->' },
  { open: ':::thinking', close: ':::' },
];

export function removeThinking(text: string): string {
  const lines = text.split('\n');
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    const pair = THINKING.find((p) => lines[i].trim() === p.open);
    const end = pair ? lines.findIndex((l, j) => j > i && l.trim() === pair.close) : -1;
    if (!pair || end < 0) {
      out.push(lines[i]);
      continue;
    }
    i = end;
    while (i + 1 < lines.length && lines[i + 1] === '') i++;
  }
  return out.join('\n');
}

export function removeRoutedComments(text: string): string {
  let out = '';
  let from = 0;
  for (;;) {
    const at = text.indexOf('<!-- routed: ', from);
    const close = at < 0 ? -1 : text.indexOf(' -->', at + 13);
    if (at < 0 || close < 0) break;
    let start = at;
    let end = close + 4;
    if (start > from && text[start - 1] === '\n') start--;
    if (text[end] === '\n') end++;
    out += text.slice(from, start);
    from = end;
  }
  return out + text.slice(from);
}

const HEADINGS: Array<[string, ContextMessage['role']]> = [
  ['## User\n', 'user'],
  ['## Assistant\n', 'assistant'],
];

export function parseContextMessagesFromHistoryMarkdown(text: string): ContextMessage[] {
  const body = historyBody(normalizeHistoryText(text));
  const starts: Array<{ at: number; role: ContextMessage['role']; len: number }> = [];
  for (const [heading, role] of HEADINGS) {
    for (let i = body.indexOf(heading); i >= 0; i = body.indexOf(heading, i + 1)) {
      if (i === 0 || body[i - 1] === '\n') starts.push({ at: i, role, len: heading.length });
    }
  }
  starts.sort((a, b) => a.at - b.at);
  const messages: ContextMessage[] = [];
  starts.forEach((s, k) => {
    const end = k + 1 < starts.length ? starts[k + 1].at : body.length;
    let content = body.slice(s.at + s.len, end).trim();
    if (s.role === 'assistant') content = stripMessageMarkers(removeRoutedComments(removeThinking(content))).trim();
    if (content !== '') messages.push({ role: s.role, content });
  });
  // An answer still being recovered is no message of the conversation yet.
  const last = messages[messages.length - 1];
  if (last?.role === 'assistant' && RECOVERY_PLACEHOLDERS.has(last.content)) messages.pop();
  return messages;
}

// The text a recovering answer shows (and is saved with) in each interface language.
export const RECOVERY_PLACEHOLDERS: ReadonlySet<string> = new Set([
  'Recovering this response…',
  '正在接回这次回答…',
  '正在接回這次回答…',
  'この回答を復元しています…',
  '이 답변을 복구하고 있어요…',
]);

// ---- front-matter scalars ----------------------------------------------------

function frontmatterRange(text: string): { start: number; end: number } | null {
  const lines = text.split('\n');
  if (lines[0]?.replace(/\r$/, '') !== '---') return null;
  let offset = lines[0].length + 1;
  for (let i = 1; i < lines.length; i++) {
    if (lines[i].replace(/\r$/, '') === '---') return { start: lines[0].length + 1, end: offset };
    offset += lines[i].length + 1;
  }
  return null;
}

export function readFrontmatterScalar(text: string, key: string): string | null {
  const range = frontmatterRange(text);
  if (!range) return null;
  for (const rawLine of text.slice(range.start, range.end).split('\n')) {
    const line = rawLine.replace(/\r$/, '');
    if (!line.startsWith(`${key}:`)) continue;
    const value = line.slice(key.length + 1).trim();
    if (value === '') continue;
    try {
      const parsed: unknown = JSON.parse(value);
      return typeof parsed === 'string' ? parsed : value;
    } catch {
      let v = value;
      if (v.startsWith('"') || v.startsWith("'")) v = v.slice(1);
      if (v.endsWith('"') || v.endsWith("'")) v = v.slice(0, -1);
      return v;
    }
  }
  return null;
}

export function writeFrontmatterScalar(text: string, key: string, value: string): string {
  const range = frontmatterRange(text);
  if (!range) throw new Error('Chat history frontmatter is missing');
  const line = `${key}: ${JSON.stringify(value)}`;
  const lines = text.slice(range.start, range.end).split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  const i = lines.findIndex((l) => l.startsWith(`${key}:`));
  if (i >= 0) lines[i] = line;
  else lines.push(line);
  return text.slice(0, range.start) + lines.map((l) => `${l}\n`).join('') + text.slice(range.end);
}

export async function ensureContextSessionIdentity(
  vault: string,
  filename: string,
  preferred?: string,
  fs: RecordFs = pluginRecordFs,
): Promise<string> {
  const ref = conversationRefFor(filename);
  const path = `${vaultRoot(vault)}/${ref}`;
  const text = await fs.readText(path);
  const existing = readFrontmatterScalar(text, 'context_session_id');
  if (existing !== null) {
    if (!isContextSessionId(existing)) throw new Error('Existing Chat context_session_id is invalid');
    if (preferred !== undefined && preferred !== existing) throw new Error('Preferred context_session_id conflicts with the existing Chat owner');
    return existing;
  }
  if (preferred !== undefined && !isContextSessionId(preferred)) throw new Error('Preferred context_session_id is invalid');
  const id = preferred ?? generateContextSessionId();
  const next = writeFrontmatterScalar(text, 'context_session_id', id);
  const tmp = `${path}.tmp-${crypto.randomUUID()}`;
  try {
    await fs.writeText(tmp, next);
    await fs.rename(tmp, path);
  } finally {
    if (await fs.exists(tmp).catch(() => false)) await fs.remove(tmp).catch(() => undefined);
  }
  return id;
}
