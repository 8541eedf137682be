// A conversation as one Markdown file under "SARVOKETRA/history": front matter with
// its identity and title, then "## User" and "## Assistant" sections with the
// machine markers of each assistant message in its trailing block.
import { extractProviderCitations, serializeProviderCitations, type ProviderCitation } from '../chat/citations';
import { generateContextSessionId, historyBody, isContextSessionId, normalizeHistoryText } from '../context/identity';
import {
  appendMessageMarkers,
  extractChatArtifacts,
  extractDecisionState,
  extractNarrativeActions,
  serializeChatArtifacts,
  serializeDecisionState,
  serializeNarrativeActions,
  type NarrativeAction,
} from '../records/markers';
import type { DecisionState } from '../records/decision';
import type { ProducedOutput } from '../records/produced-output';

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  reasoning?: string;
  narrativeActions?: NarrativeAction[];
  artifacts?: ProducedOutput[];
  pendingDecision?: DecisionState;
  citations?: ProviderCitation[];
  routed?: string;
  streaming?: boolean;
}

export const newMessageId = () => `m_${crypto.randomUUID().replace(/-/g, '').slice(0, 16)}`;

export function quoteTitle(title: string): string {
  return `"${title.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

export function unquoteTitle(v: string): string {
  const t = v.trim();
  if (t.length >= 2 && t.startsWith('"') && t.endsWith('"')) return t.slice(1, -1).replace(/\\(["\\])/g, '$1');
  if (t.length >= 2 && t.startsWith("'") && t.endsWith("'")) return t.slice(1, -1);
  return t;
}

// A line of message text that reads like a section heading is kept as text: it is
// saved with a backslash in front (Markdown shows it the same) and read back without.
const HEADING_LINE = /^(\\*)## (User|Assistant)$/gm;
export const escapeHeadings = (text: string) => text.replace(HEADING_LINE, '\\$1## $2');
export const unescapeHeadings = (text: string) => text.replace(/^\\(\\*)## (User|Assistant)$/gm, '$1## $2');

export function renderBody(messages: readonly ChatMessage[]): string {
  let out = '';
  for (const m of messages) {
    if (m.streaming) continue;
    if (m.role === 'user') {
      out += `## User\n${escapeHeadings(m.content)}\n\n`;
      continue;
    }
    out += '## Assistant\n';
    if (m.reasoning) out += `:::thinking\n${escapeHeadings(m.reasoning)}\n:::\n\n`;
    const markers = [
      m.narrativeActions?.length ? serializeNarrativeActions(m.narrativeActions) : '',
      m.artifacts?.length ? serializeChatArtifacts(m.artifacts) : '',
      m.pendingDecision ? serializeDecisionState(m.pendingDecision) : '',
      m.citations?.length ? serializeProviderCitations(m.citations) : '',
    ];
    out += `${appendMessageMarkers(escapeHeadings(m.content), markers)}\n\n`;
    if (m.routed) out += `<!-- routed: ${m.routed} -->\n\n`;
  }
  return out;
}

export interface NewFileIdentity {
  created: string;
  title: string;
  titleManual?: boolean;
  mode: string;
  contextSessionId: string;
}

export function renderNewFile(id: NewFileIdentity, messages: readonly ChatMessage[]): string {
  const lines = [
    `created: ${id.created}`,
    `title: ${quoteTitle(id.title)}`,
    ...(id.titleManual ? ['title_manual: true'] : []),
    `mode: ${id.mode}`,
    `context_session_id: ${JSON.stringify(id.contextSessionId)}`,
  ];
  return `---\n${lines.join('\n')}\n---\n\n${renderBody(messages)}`;
}

// The front matter's lines and where the body starts, or null without front matter.
export function splitFrontmatter(text: string): { lines: string[]; body: string } | null {
  const t = normalizeHistoryText(text);
  if (!t.startsWith('---\n')) return null;
  const end = t.indexOf('\n---', 3);
  if (end < 0) return null;
  const after = t.indexOf('\n', end + 4);
  return { lines: t.slice(4, end).split('\n'), body: after < 0 ? '' : t.slice(after + 1) };
}

export function frontmatterValue(lines: readonly string[], key: string): string | null {
  const l = lines.find((x) => x.startsWith(`${key}:`));
  return l === undefined ? null : l.slice(key.length + 1).trim();
}

export function setFrontmatterLine(lines: string[], key: string, value: string | null): string[] {
  const i = lines.findIndex((x) => x.startsWith(`${key}:`));
  if (value === null) return i >= 0 ? lines.filter((_, k) => k !== i) : lines;
  const line = `${key}: ${value}`;
  if (i >= 0) return lines.map((x, k) => (k === i ? line : x));
  return [...lines, line];
}

export const joinFrontmatter = (lines: readonly string[], body: string) => `---\n${lines.join('\n')}\n---\n\n${body}`;

export class ChatHistoryIdentityError extends Error {}

// The text of an existing file after a save: its front matter kept, title, mode and
// the manual flag set, the session id added when missing, the body replaced.
export function rewriteExisting(
  text: string,
  messages: readonly ChatMessage[],
  o: { title: string; mode: string; titleManual: boolean; preferredSessionId?: string },
): string {
  const fm = splitFrontmatter(text);
  if (!fm) throw new ChatHistoryIdentityError('existing chat history is missing its immutable created identity');
  const created = frontmatterValue(fm.lines, 'created');
  if (!created) throw new ChatHistoryIdentityError('existing chat history is missing its immutable created identity');
  const rawSession = frontmatterValue(fm.lines, 'context_session_id');
  let lines = fm.lines;
  if (rawSession !== null) {
    let session: unknown = rawSession;
    try {
      session = JSON.parse(rawSession);
    } catch {
      // an unquoted id
    }
    if (!isContextSessionId(session)) throw new ChatHistoryIdentityError('existing chat history has an invalid context_session_id');
    if (o.preferredSessionId !== undefined && o.preferredSessionId !== session) {
      throw new ChatHistoryIdentityError('context_session_id conflicts with the existing chat owner file');
    }
  } else {
    if (o.preferredSessionId === undefined) throw new ChatHistoryIdentityError('existing chat history has no context_session_id; migrate before saving');
    if (!isContextSessionId(o.preferredSessionId)) throw new ChatHistoryIdentityError('chat history save received an invalid context_session_id');
    lines = setFrontmatterLine(lines, 'context_session_id', JSON.stringify(o.preferredSessionId));
  }
  lines = setFrontmatterLine(lines, 'title', quoteTitle(o.title));
  lines = setFrontmatterLine(lines, 'mode', o.mode);
  lines = setFrontmatterLine(lines, 'title_manual', o.titleManual ? 'true' : null);
  return joinFrontmatter(lines, renderBody(messages));
}

export function newContextSessionId(preferred?: string): string {
  if (preferred !== undefined) {
    if (!isContextSessionId(preferred)) throw new ChatHistoryIdentityError('chat history save received an invalid context_session_id');
    return preferred;
  }
  return generateContextSessionId();
}

function takeReasoning(section: string): { text: string; reasoning?: string } {
  const one = /<!-- thinking:start -->([\s\S]*?)<!-- thinking:end -->/.exec(section) ?? /:::thinking([\s\S]*?):::/.exec(section);
  let text = section;
  let reasoning: string | undefined;
  if (one) {
    reasoning = one[1].trim() || undefined;
    text = section.slice(0, one.index) + section.slice(one.index + one[0].length);
  }
  text = text
    .split('\n')
    .filter((l) => l.trim() !== ':::thinking' && l.trim() !== ':::')
    .join('\n');
  return { text, reasoning };
}

export function parseMessages(text: string): ChatMessage[] {
  const t = normalizeHistoryText(text);
  const body = t.startsWith('---') ? historyBody(t) : t;
  const lines = body.split('\n');
  const sections: { role: 'user' | 'assistant'; lines: string[] }[] = [];
  for (const line of lines) {
    if (line === '## User' || line === '## Assistant') sections.push({ role: line === '## User' ? 'user' : 'assistant', lines: [] });
    else sections[sections.length - 1]?.lines.push(line);
  }
  const out: ChatMessage[] = [];
  for (const s of sections) {
    let content = s.lines.join('\n');
    const m: ChatMessage = { id: newMessageId(), role: s.role, content: '' };
    if (s.role === 'assistant') {
      const r = takeReasoning(content);
      content = r.text;
      if (r.reasoning) m.reasoning = unescapeHeadings(r.reasoning);
      const routed = /<!-- routed: ([\s\S]*?) -->/.exec(content);
      if (routed) {
        m.routed = routed[1];
        content = content.replace(routed[0], '');
      }
      const a = extractChatArtifacts(content);
      content = a.text;
      if (a.artifacts?.length) m.artifacts = a.artifacts;
      const n = extractNarrativeActions(content);
      content = n.text;
      if (n.narrativeActions?.length) m.narrativeActions = n.narrativeActions;
      const d = extractDecisionState(content);
      content = d.text;
      if (d.pendingDecision) m.pendingDecision = d.pendingDecision;
      const c = extractProviderCitations(content);
      content = c.content;
      if (c.citations.length) m.citations = c.citations;
    }
    m.content = unescapeHeadings(content.trim());
    if (m.content || m.narrativeActions || m.artifacts || m.pendingDecision || m.citations) out.push(m);
  }
  return out;
}

export interface ChatMeta {
  filename: string;
  title: string;
  titleManual: boolean;
  created: string;
  mode: string;
  pinned: boolean;
  pinnedAt: string | null;
  messageCount: number;
  contextSessionId?: string;
}

export function parseChatMeta(text: string, filename: string): ChatMeta {
  const t = normalizeHistoryText(text);
  const fm = splitFrontmatter(t);
  const get = (k: string) => (fm ? frontmatterValue(fm.lines, k) : null);
  const fromName = /^(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})/.exec(filename);
  const created = get('created') || (fromName ? `${fromName[1]}-${fromName[2]}-${fromName[3]}T${fromName[4]}:${fromName[5]}:${fromName[6]}` : '');
  let session: unknown = get('context_session_id');
  try {
    if (typeof session === 'string') session = JSON.parse(session);
  } catch {
    // unquoted
  }
  const meta: ChatMeta = {
    filename,
    title: unquoteTitle(get('title') ?? '') || 'Untitled Chat',
    titleManual: get('title_manual') === 'true',
    created,
    mode: get('mode') || 'auto',
    pinned: get('pinned') === 'true',
    pinnedAt: get('pinnedAt'),
    messageCount: t.split('\n').filter((l) => l === '## User' || l === '## Assistant').length,
  };
  if (isContextSessionId(session)) meta.contextSessionId = session;
  return meta;
}

export function sortChatList(list: ChatMeta[]): ChatMeta[] {
  const desc = (a: string, b: string) => (a < b ? 1 : a > b ? -1 : 0);
  return [...list].sort((a, b) => {
    if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
    if (a.pinned) return desc(a.pinnedAt ?? a.created, b.pinnedAt ?? b.created);
    return desc(a.created, b.created);
  });
}

// "YYYYMMDD_HHMMSS.md" in local time; "_001", "_002" … when taken.
export function historyFileName(now: Date, taken: (name: string) => boolean): string {
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  const base = `${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}_${p(now.getHours())}${p(now.getMinutes())}${p(now.getSeconds())}`;
  if (!taken(`${base}.md`)) return `${base}.md`;
  for (let i = 1; ; i++) if (!taken(`${base}_${p(i, 3)}.md`)) return `${base}_${p(i, 3)}.md`;
}

export type ChatGroup = 'pinned' | 'today' | 'yesterday' | 'last7' | 'last30' | 'older';

export function chatGroup(meta: ChatMeta, now: Date): ChatGroup {
  if (meta.pinned) return 'pinned';
  const d = new Date(meta.created);
  if (Number.isNaN(d.getTime())) return 'today';
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((day(now) - day(d)) / 86_400_000);
  if (days <= 0) return 'today';
  if (days === 1) return 'yesterday';
  if (days < 7) return 'last7';
  if (days < 30) return 'last30';
  return 'older';
}
