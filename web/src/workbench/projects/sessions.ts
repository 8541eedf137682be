// A conversation's project binding, kept in its history file's front matter:
// "user:projects" (the ids), "project_scope" ("only" or "all") and
// "project_history_epoch" (how many leading messages stay out of the context),
// and the actions the project views take on a project's conversations.
import { vaultAbsolute } from '../../base/paths';
import { isNotFound, vaultFiles } from '../../platform/vault/vault-files';

export const HISTORY_DIR = 'SARVOKETRA/history';
export const SESSION_PROJECTS_KEY = 'user:projects';
export const SESSION_SCOPE_KEY = 'project_scope';
export const SESSION_HISTORY_EPOCH_KEY = 'project_history_epoch';

export type SessionScope = 'only' | 'all';

const SESSION_ID = /^proj-[0-9a-fA-F-]{36}$/;

interface Front {
  lines: string[]; // the front matter's lines, without the "---" lines
  rest: string; // everything after the closing "---" line
}

function splitFront(text: string): Front | null {
  const lines = text.split('\n');
  if (lines[0]?.replace(/\r$/, '') !== '---') return null;
  for (let i = 1; i < lines.length; i++) {
    if (lines[i].replace(/\r$/, '') === '---') return { lines: lines.slice(1, i), rest: lines.slice(i + 1).join('\n') };
  }
  return null;
}

const join = (f: Front) => `---\n${f.lines.join('\n')}\n---\n${f.rest}`;
const unquote = (v: string) => v.replace(/^(["'])(.*)\1$/, '$2');

export function parseSessionProjects(frontMatter: string): string[] {
  const lines = frontMatter.split(/\r?\n/);
  const out: string[] = [];
  const take = (raw: string) => {
    const id = unquote(raw.trim()).trim();
    if (SESSION_ID.test(id) && !out.includes(id)) out.push(id);
  };
  for (let i = 0; i < lines.length; i++) {
    const m = /^user:projects:\s*(.*)$/.exec(lines[i]);
    if (!m) continue;
    const inline = m[1].trim();
    if (inline.startsWith('[')) {
      inline.replace(/^\[|\]$/g, '').split(',').forEach(take);
      continue;
    }
    for (let j = i + 1; j < lines.length; j++) {
      const item = /^\s+-\s+(.*)$/.exec(lines[j]);
      if (!item) break;
      take(item[1]);
    }
  }
  return out;
}

export const sessionProjectsLines = (ids: readonly string[]): string[] => (ids.length === 0 ? [] : ['user:projects:', ...ids.map((id) => `  - ${id}`)]);

export function parseSessionScope(frontMatter: string): SessionScope {
  const m = /^project_scope:\s*(.*)$/m.exec(frontMatter);
  return m && unquote(m[1].trim()) === 'all' ? 'all' : 'only';
}

export const sessionScopeLine = (scope: SessionScope, hasProjects: boolean): string[] => (hasProjects && scope !== 'only' ? [`project_scope: ${scope}`] : []);

export function parseSessionHistoryEpoch(frontMatter: string, messageCount: number): number {
  const m = /^project_history_epoch:\s*(.*)$/m.exec(frontMatter);
  if (!m) return 0;
  const n = Number(unquote(m[1].trim()));
  if (!Number.isInteger(n) || n < 0) return 0;
  return Math.min(n, messageCount);
}

// The epoch of a conversation being loaded: an older conversation in a project
// (scope "only", no epoch line) keeps all its messages before the epoch.
export function sessionHistoryEpochForLoad(frontMatter: string, messageCount: number, hasProject: boolean, scope: SessionScope): number {
  if (hasProject && scope === 'only' && !/^project_history_epoch:/m.test(frontMatter)) return messageCount;
  return parseSessionHistoryEpoch(frontMatter, messageCount);
}

export const sessionHistoryEpochLine = (epoch: number, scope: SessionScope, hasProjects: boolean): string[] =>
  hasProjects && scope === 'only' ? [`project_history_epoch: ${Math.max(0, Math.floor(epoch))}`] : [];

// The front matter with the binding keys replaced; a file without front matter is
// answered unchanged.
export function rewriteSessionProjects(text: string, ids: readonly string[], scope: SessionScope, epoch: number): string {
  const f = splitFront(text);
  if (!f) return text;
  const kept: string[] = [];
  for (let i = 0; i < f.lines.length; i++) {
    const line = f.lines[i];
    if (/^user:projects:/.test(line)) {
      while (i + 1 < f.lines.length && /^\s+-\s+/.test(f.lines[i + 1])) i++;
      continue;
    }
    if (/^project_scope:/.test(line) || /^project_history_epoch:/.test(line)) continue;
    kept.push(line);
  }
  while (kept.length > 0 && kept[kept.length - 1].trim() === '') kept.pop();
  const has = ids.length > 0;
  f.lines = [...kept, ...sessionProjectsLines(ids), ...sessionScopeLine(scope, has), ...sessionHistoryEpochLine(epoch, scope, has)];
  return join(f);
}

export const retargetSessionProject = (text: string, id: string | null, scope: SessionScope, epoch: number): string =>
  rewriteSessionProjects(text, id ? [id] : [], scope, epoch);

export const messageCountOf = (text: string): number => text.split(/\r?\n/).filter((l) => l === '## User' || l === '## Assistant').length;

export interface SessionBrief {
  filename: string;
  title: string;
  created: string;
  messageCount: number;
  pinned: boolean;
}

const frontValue = (front: string, key: string): string | null => {
  const m = new RegExp(`^${key}:\\s*(.*)$`, 'm').exec(front);
  return m ? m[1].trim() : null;
};

export function parseSessionBrief(filename: string, text: string): SessionBrief {
  const f = splitFront(text);
  const front = f ? f.lines.join('\n') : '';
  const title = frontValue(front, 'title');
  const created = frontValue(front, 'created');
  const stamp = /(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})/.exec(filename);
  return {
    filename,
    title: title ? unquote(title) : filename.replace(/\.md$/i, ''),
    created: created ? unquote(created) : stamp ? `${stamp[1]}-${stamp[2]}-${stamp[3]}T${stamp[4]}:${stamp[5]}:${stamp[6]}` : '',
    messageCount: messageCountOf(text),
    pinned: /^pinned:\s*true\s*$/im.test(front),
  };
}

export interface SessionIo {
  readDir(path: string): Promise<{ name: string; isFile: boolean }[]>;
  read(path: string): Promise<string>;
  write(path: string, text: string): Promise<void>;
  remove(path: string): Promise<void>;
}

export const vaultSessionIo: SessionIo = {
  readDir: (p) => vaultFiles.readDir(p),
  read: async (p) => (await vaultFiles.readText(p)).content,
  write: async (p, t) => {
    await vaultFiles.write(p, t);
  },
  remove: (p) => vaultFiles.remove(p),
};

const historyPath = (vault: string, filename: string) => vaultAbsolute(vault, `${HISTORY_DIR}/${filename}`);

export async function listProjectSessions(vault: string, projectId: string, io: SessionIo = vaultSessionIo): Promise<SessionBrief[]> {
  let entries;
  try {
    entries = await io.readDir(vaultAbsolute(vault, HISTORY_DIR));
  } catch {
    return [];
  }
  const out: SessionBrief[] = [];
  for (const e of entries) {
    if (!e.isFile || !/\.md$/i.test(e.name)) continue;
    try {
      const text = await io.read(historyPath(vault, e.name));
      const f = splitFront(text);
      if (f && parseSessionProjects(f.lines.join('\n')).includes(projectId)) out.push(parseSessionBrief(e.name, text));
    } catch {
      // unreadable: skipped
    }
  }
  return out.sort((a, b) => (a.pinned !== b.pinned ? (a.pinned ? -1 : 1) : a.created < b.created ? 1 : a.created > b.created ? -1 : 0));
}

async function withFront(vault: string, filename: string, io: SessionIo): Promise<{ text: string; f: Front }> {
  const text = await io.read(historyPath(vault, filename));
  const f = splitFront(text);
  if (!f) throw new Error('session-frontmatter-missing');
  return { text, f };
}

export async function toggleProjectSessionPin(vault: string, filename: string, io: SessionIo = vaultSessionIo): Promise<boolean> {
  const { f } = await withFront(vault, filename, io);
  const was = f.lines.some((l) => /^pinned:\s*true\s*$/i.test(l));
  f.lines = f.lines.filter((l) => !/^pinned:/.test(l) && !/^pinnedAt:/.test(l));
  if (!was) f.lines.push('pinned: true', `pinnedAt: ${new Date().toISOString()}`);
  await io.write(historyPath(vault, filename), join(f));
  return !was;
}

export async function renameProjectSession(vault: string, filename: string, title: string, io: SessionIo = vaultSessionIo): Promise<void> {
  const t = title.trim();
  if (t === '') throw new Error('session-title-empty');
  const { f } = await withFront(vault, filename, io);
  const line = `title: "${t.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
  const at = f.lines.findIndex((l) => /^title:/.test(l));
  if (at >= 0) f.lines[at] = line;
  else f.lines.push(line);
  await io.write(historyPath(vault, filename), join(f));
}

export async function moveProjectSessionMembership(vault: string, filename: string, fromId: string, toId: string | null, io: SessionIo = vaultSessionIo): Promise<string[]> {
  const { text, f } = await withFront(vault, filename, io);
  const front = f.lines.join('\n');
  const ids = parseSessionProjects(front);
  if (!ids.includes(fromId)) throw new Error('session-project-membership-stale');
  const next: string[] = [];
  for (const id of ids) {
    const mapped = id === fromId ? toId : id;
    if (mapped && !next.includes(mapped)) next.push(mapped);
  }
  const scope = parseSessionScope(front);
  const epoch = scope === 'only' && next.length > 0 ? messageCountOf(text) : parseSessionHistoryEpoch(front, messageCountOf(text));
  await io.write(historyPath(vault, filename), rewriteSessionProjects(text, next, scope, epoch));
  return next;
}

export async function deleteProjectSession(vault: string, filename: string, io: SessionIo = vaultSessionIo): Promise<void> {
  try {
    await io.remove(historyPath(vault, filename));
  } catch (e) {
    if (!isNotFound(e)) throw e;
  }
}
