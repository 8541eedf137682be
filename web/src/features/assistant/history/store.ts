// Conversation files in the Vault: save (the whole file, through the file plug-in's
// temporary file and rename), load, list, rename, pin, duplicate and delete.
import { vaultRoot } from '../../../base/paths';
import { fileService } from '../../../platform/vault/file-service';
import { HISTORY_DIR } from '../context/identity';
import {
  frontmatterValue,
  historyFileName,
  joinFrontmatter,
  newContextSessionId,
  parseChatMeta,
  parseMessages,
  quoteTitle,
  renderNewFile,
  rewriteExisting,
  setFrontmatterLine,
  sortChatList,
  splitFrontmatter,
  type ChatMessage,
  type ChatMeta,
} from './format';

import { vaultFs } from '../../../platform/vault/vault-files';
import { messageCountOf, parseSessionHistoryEpoch, parseSessionProjects, parseSessionScope, rewriteSessionProjects, sessionHistoryEpochForLoad, type SessionScope } from '../../../workbench/projects/sessions';

// A conversation's project binding as its file keeps it.
export interface ChatBinding {
  ids: string[];
  scope: SessionScope;
  epoch: number;
}

// The binding of a conversation file being opened. An older conversation in a
// project without an epoch keeps all its earlier messages out of a project turn.
export function chatBindingOnLoad(text: string): ChatBinding {
  const fm = splitFrontmatter(text);
  const front = fm ? fm.lines.join('\n') : '';
  const ids = parseSessionProjects(front);
  const scope = parseSessionScope(front);
  const count = messageCountOf(text);
  return { ids, scope, epoch: sessionHistoryEpochForLoad(front, count, ids.length > 0, scope) };
}

// The binding a file holds now (no load-time default).
export function chatBindingOf(text: string): ChatBinding {
  const fm = splitFrontmatter(text);
  const front = fm ? fm.lines.join('\n') : '';
  return { ids: parseSessionProjects(front), scope: parseSessionScope(front), epoch: parseSessionHistoryEpoch(front, messageCountOf(text)) };
}

const root = (vault: string) => vaultRoot(vault);
export const historyDir = (vault: string) => `${root(vault)}/${HISTORY_DIR}`;
const fileOf = (vault: string, filename: string) => `${historyDir(vault)}/${filename}`;

// Files renamed by the user in this session keep their title whatever arrives later.
const renamedThisSession = new Set<string>();
export const wasRenamedThisSession = (filename: string) => renamedThisSession.has(filename);

// Called when a conversation is deleted (its long-conversation index is retired).
let onDeleted: ((vault: string, filename: string) => void | Promise<void>) | null = null;
export function setChatDeletedHook(fn: typeof onDeleted): void {
  onDeleted = fn;
}

async function ensureDir(vault: string): Promise<void> {
  try {
    await vaultFs.mkdir(historyDir(vault), true);
  } catch {
    await fileService.writeFile(`${historyDir(vault)}/.keep`, '').catch(() => undefined);
  }
}

async function names(vault: string): Promise<Set<string>> {
  try {
    return new Set((await vaultFs.readDir(historyDir(vault))).map((e) => e.name));
  } catch {
    return new Set();
  }
}

export interface SaveChatInput {
  messages: readonly ChatMessage[];
  filename: string | null;
  title: string;
  mode: string;
  preferredSessionId?: string;
  titleManual?: boolean;
  now?: Date;
  // Written into a new file; an existing file keeps the binding it has.
  binding?: ChatBinding;
}

export async function saveChat(vault: string, input: SaveChatInput): Promise<string | null> {
  if (input.messages.length === 0) return input.filename;
  await ensureDir(vault);
  if (input.filename === null) {
    const now = input.now ?? new Date();
    const taken = await names(vault);
    const filename = historyFileName(now, (n) => taken.has(n));
    const text = renderNewFile(
      {
        created: now.toISOString(),
        title: input.title,
        titleManual: input.titleManual === true,
        mode: input.mode,
        contextSessionId: newContextSessionId(input.preferredSessionId),
      },
      input.messages,
    );
    const b = input.binding;
    await fileService.writeFile(fileOf(vault, filename), b && b.ids.length > 0 ? rewriteSessionProjects(text, b.ids, b.scope, b.epoch) : text);
    return filename;
  }
  const existing = await vaultFs.readTextFile(fileOf(vault, input.filename));
  const fm = splitFrontmatter(existing);
  const manual = input.titleManual === true || renamedThisSession.has(input.filename) || (fm ? frontmatterValue(fm.lines, 'title_manual') === 'true' : false);
  const text = rewriteExisting(existing, input.messages, {
    title: input.title,
    mode: input.mode,
    titleManual: manual,
    preferredSessionId: input.preferredSessionId,
  });
  await fileService.writeFile(fileOf(vault, input.filename), text);
  return input.filename;
}

export async function loadChat(vault: string, filename: string): Promise<ChatMessage[]> {
  return parseMessages(await vaultFs.readTextFile(fileOf(vault, filename)));
}

export async function loadChatText(vault: string, filename: string): Promise<string> {
  return vaultFs.readTextFile(fileOf(vault, filename));
}

export async function listChats(vault: string): Promise<ChatMeta[]> {
  let entries;
  try {
    entries = await vaultFs.readDir(historyDir(vault));
  } catch {
    return [];
  }
  const out: ChatMeta[] = [];
  for (const e of entries) {
    if (!e.isFile || !e.name.endsWith('.md')) continue;
    let text = '';
    try {
      text = await vaultFs.readTextFile(fileOf(vault, e.name));
    } catch {
      // an unreadable file counts as empty
    }
    out.push(parseChatMeta(text, e.name));
  }
  return sortChatList(out);
}

async function editFrontmatter(vault: string, filename: string, edit: (lines: string[]) => string[]): Promise<void> {
  const path = fileOf(vault, filename);
  const text = await vaultFs.readTextFile(path);
  const fm = splitFrontmatter(text);
  if (!fm) throw new Error('existing chat history frontmatter is missing');
  await fileService.writeFile(path, joinFrontmatter(edit(fm.lines), fm.body.replace(/^\n+/, '')));
}

// Rewrites the project binding of a saved conversation (the rest of the file unchanged).
export async function setChatBinding(vault: string, filename: string, binding: ChatBinding): Promise<void> {
  const path = fileOf(vault, filename);
  const text = await vaultFs.readTextFile(path);
  const next = rewriteSessionProjects(text, binding.ids, binding.scope, binding.epoch);
  if (next !== text) await fileService.writeFile(path, next);
}

export async function setChatTitle(vault: string, filename: string, title: string): Promise<void> {
  await editFrontmatter(vault, filename, (l) => setFrontmatterLine(l, 'title', quoteTitle(title)));
}

export async function renameChat(vault: string, filename: string, title: string): Promise<void> {
  renamedThisSession.add(filename);
  await editFrontmatter(vault, filename, (l) => setFrontmatterLine(setFrontmatterLine(l, 'title', quoteTitle(title)), 'title_manual', 'true'));
}

export async function togglePinChat(vault: string, filename: string, now = new Date()): Promise<void> {
  await editFrontmatter(vault, filename, (l) =>
    frontmatterValue(l, 'pinned') === 'true'
      ? setFrontmatterLine(setFrontmatterLine(l, 'pinned', null), 'pinnedAt', null)
      : [...setFrontmatterLine(setFrontmatterLine(l, 'pinned', null), 'pinnedAt', null), 'pinned: true', `pinnedAt: ${now.toISOString()}`],
  );
}

export async function duplicateChat(vault: string, filename: string, copySuffix: string, now = new Date()): Promise<string> {
  const text = await vaultFs.readTextFile(fileOf(vault, filename));
  const meta = parseChatMeta(text, filename);
  const fm = splitFrontmatter(text);
  const body = fm ? fm.body.replace(/^\n+/, '') : text;
  const taken = await names(vault);
  const copy = historyFileName(now, (n) => taken.has(n));
  const lines = [
    `created: ${now.toISOString()}`,
    `title: ${quoteTitle(`${meta.title}${copySuffix}`)}`,
    `mode: ${meta.mode}`,
    `context_session_id: ${JSON.stringify(newContextSessionId())}`,
  ];
  await fileService.writeFile(fileOf(vault, copy), joinFrontmatter(lines, body));
  return copy;
}

export async function deleteChat(vault: string, filename: string): Promise<void> {
  try {
    await onDeleted?.(vault, filename);
  } catch {
    // the index is retired best effort; the conversation still goes
  }
  await vaultFs.remove(fileOf(vault, filename));
}
