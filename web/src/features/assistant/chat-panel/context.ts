// The context the user picked for the next message: Vault files and folders read
// for this turn only, through the private domain's gate (which also refuses links
// and files with a second name). Private items and files over 48 MiB are left out
// and counted, and the message says so in its "unsent" marker.
import { vaultRoot } from '../../../base/paths';
import { bytesToBase64 } from '../../../platform/vault/vault-files';
import type { ChatFile } from '../chat/request';
import type { SelectedItem } from './store';
import { attachmentReference, storeExternalAttachment } from './attachments';

import { vaultFs } from '../../../platform/vault/vault-files';
import { engine } from '../../../workbench/registry';
export const MAX_CONTEXT_FILE_BYTES = 48 * 1024 * 1024;
export const MAX_FOLDER_CHARS = 100_000;
export const CONTEXT_HEADER = '--- User-Provided Context (authorized for this turn; not project membership) ---';

const MIME: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', svg: 'image/svg+xml',
  pdf: 'application/pdf', mp3: 'audio/mpeg', m4a: 'audio/mp4', wav: 'audio/wav', ogg: 'audio/ogg',
};
const extOf = (name: string) => name.slice(name.lastIndexOf('.') + 1).toLowerCase();
const mimeOf = (name: string) => (Object.hasOwn(MIME, extOf(name)) ? MIME[extOf(name)] : 'application/octet-stream');
const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

export interface PickedContext {
  context: string;
  files: ChatFile[];
  unsent: { sanctum: number; oversize: number; unreadable: number };
  sentPaths: string[];
}

async function folderText(dir: string, name: string, unsent: PickedContext['unsent']): Promise<string> {
  const parts: string[] = [];
  let used = 0;
  let truncated = false;
  const walk = async (d: string): Promise<void> => {
    for (const e of await vaultFs.readDir(d).catch(() => [])) {
      if (truncated || e.name.startsWith('.')) continue;
      const p = `${d}/${e.name}`;
      if (e.isDirectory) await walk(p);
      else if (e.isFile && /\.md$/i.test(e.name)) {
        if (engine('private-domain').isSanctumPath(p)) {
          unsent.sanctum++;
          continue;
        }
        const read = await engine('private-domain').readTextForCloud(p).catch(() => null);
        if (read === null) {
          unsent.unreadable++;
          continue;
        }
        if (read.blocked) {
          unsent.sanctum++;
          continue;
        }
        const text = read.content;
        const part = `### ${e.name}\n${text}`;
        if (used + part.length > MAX_FOLDER_CHARS) {
          truncated = true;
          continue;
        }
        used += part.length;
        parts.push(part);
      }
    }
  };
  await walk(dir);
  return `[Folder: ${name}]\n${parts.join('\n\n')}${truncated ? '\n\n[Truncated]' : ''}`;
}

export async function assemblePickedContext(
  items: readonly SelectedItem[],
  model: string,
  vault = '',
  store: typeof storeExternalAttachment = storeExternalAttachment,
): Promise<PickedContext & { stored: Record<string, string | null> }> {
  const unsent = { sanctum: 0, oversize: 0, unreadable: 0 };
  const parts: string[] = [];
  const files: ChatFile[] = [];
  const sentPaths: string[] = [];
  const stored: Record<string, string | null> = {};
  let stamp = Date.now();
  for (const item of items) {
    if (item.type === 'external') {
      const copy = vault ? await store(vault, item, stamp++) : null;
      if (!copy) {
        unsent.unreadable++;
        continue;
      }
      stored[item.path] = copy.stored;
      const jpeg = copy.mimeType === 'image/jpeg';
      files.push({ name: item.name, type: jpeg ? 'jpg' : extOf(item.name), mimeType: copy.mimeType ?? mimeOf(item.name), data: copy.data });
      sentPaths.push(item.path);
      continue;
    }
    if (engine('private-domain').isSanctumPath(item.path)) {
      unsent.sanctum++;
      continue;
    }
    if (item.type === 'folder') {
      parts.push(await folderText(item.path, item.name, unsent));
      sentPaths.push(item.path);
      continue;
    }
    const st = await vaultFs.stat(item.path).catch(() => null);
    if (!st || st.isSymlink) {
      unsent.unreadable++;
      continue;
    }
    if (st.size > MAX_CONTEXT_FILE_BYTES) {
      unsent.oversize++;
      continue;
    }
    if (item.fileType === 'md') {
      const read = await engine('private-domain').readTextForCloud(item.path).catch(() => null);
      if (read === null) {
        unsent.unreadable++;
        continue;
      }
      if (read.blocked) {
        unsent.sanctum++;
        continue;
      }
      const text = read.content;
      if (model.startsWith('claude-')) files.push({ name: item.name, type: 'md', mimeType: 'text/markdown', data: b64(text) });
      else parts.push(`[${item.name}]\n${text}`);
    } else {
      const read = await engine('private-domain').readBytesForCloud(item.path).catch(() => null);
      if (read === null) {
        unsent.unreadable++;
        continue;
      }
      if (read.blocked) {
        unsent.sanctum++;
        continue;
      }
      const data = bytesToBase64(read.bytes);
      files.push({ name: item.name, type: extOf(item.name), mimeType: mimeOf(item.name), data });
    }
    sentPaths.push(item.path);
  }
  return { context: parts.length ? `${CONTEXT_HEADER}\n\n${parts.join('\n\n---\n\n')}` : '', files, unsent, sentPaths, stored };
}

// The user message: picked folders, references to picked files, the text, and the unsent marker.
export function composeUserMessage(
  text: string,
  items: readonly SelectedItem[],
  sent: readonly string[],
  vault: string,
  unsent: PickedContext['unsent'],
  stored: Record<string, string | null> = {},
): string {
  const root = vaultRoot(vault);
  const rel = (p: string) => (p.startsWith(`${root}/`) ? p.slice(root.length + 1) : p);
  const lines: string[] = [];
  const folders = items.filter((i) => i.type === 'folder' && sent.includes(i.path));
  if (folders.length) lines.push(`[${folders.map((f) => `▸${f.name}`).join(', ')}]`);
  for (const i of items) {
    if (i.type === 'folder' || !sent.includes(i.path)) continue;
    if (i.type === 'external') {
      lines.push(attachmentReference(i, stored[i.path] ?? null));
      continue;
    }
    const target = `<${rel(i.path)}>`;
    lines.push(i.fileType === 'image' ? `![${i.name}](${target})` : i.fileType === 'audio' ? `[🎙 ${i.name}](${target})` : `[${i.name}](${target})`);
  }
  lines.push(text);
  const counts = (['sanctum', 'oversize', 'unreadable'] as const).filter((k) => unsent[k] > 0).map((k) => `${k}:${unsent[k]}`);
  if (counts.length) lines.push(`<!-- sarvoketra:unsent ${counts.join(',')} -->`);
  return lines.join('\n');
}
