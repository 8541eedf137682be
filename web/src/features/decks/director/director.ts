// The director: one streamed request per command, "/api/prism/refine" for a change
// to the open deck or "/api/prism/generate" for a new one. Replies replace the deck
// text, report modified slides with before and after snapshots (undoable), and
// deliver images; a reply for a deck that is no longer open is dropped. Notes,
// attachments and the deck itself pass the private-folder test before anything is
// sent.
import { errorText } from '../../../base/async';
import { baseName, vaultRelative } from '../../../base/paths';
import { t } from '../../../platform/i18n';
import { bytesToBase64 } from '../../../platform/vault/vault-files';
import { engine, service, useAppStore } from '../../../workbench';
import { parsePresentation, type Slide } from '../format/deck';
import { _replaceSlideImage } from '../format/edits';
import { _downloadImageToLocal, type DirectorMessage } from '../folder/files';
import { buildLayoutCatalog } from '../layouts/registry';
import { usePrismStore, type AttachedFile } from '../state';
import { connectPrismSSE } from './sse';

export const TEXT_EXT = new Set(['md', 'txt', 'json', 'csv', 'html', 'xml', 'yaml', 'yml', 'toml']);
const MIME: Record<string, string> = {
  pdf: 'application/pdf', png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
  mp3: 'audio/mpeg', wav: 'audio/wav', m4a: 'audio/mp4', ogg: 'audio/ogg', mp4: 'video/mp4', webm: 'video/webm',
};
export const extOf = (name: string) => (/\.([^./]+)$/.exec(name)?.[1] ?? '').toLowerCase();
export const mimeOf = (name: string) => (TEXT_EXT.has(extOf(name)) ? 'text/plain' : (MIME[extOf(name)] ?? 'application/octet-stream'));

const now = () => Date.now();
const rand4 = () => Math.random().toString(36).slice(2, 6).padEnd(4, '0');
export const messageId = (kind: 'user' | 'status' | 'img' | 'mod' | 'done' | 'err') => (kind === 'status' ? `status-${now()}-${rand4()}` : `${kind}-${now()}-${rand4()}`);

// ---- what is sent ------------------------------------------------------------------------

// The last 10 user messages and undoable assistant messages, each cut to 500 characters.
export function conversationHistory(messages: readonly DirectorMessage[]): { role: 'user' | 'assistant'; content: string }[] {
  return messages
    .filter((m) => m.role === 'user' || (m.role === 'assistant' && m.canUndo))
    .slice(-10)
    .map((m) => ({ role: m.role as 'user' | 'assistant', content: m.content.slice(0, 500) }));
}

// Whether the open deck is still the placeholder a first command generates.
export function isPlaceholderDeck(s: { presentation: { slides: Slide[] } | null; currentFilePath: string | null }): boolean {
  const p = s.presentation;
  if (!p) return true;
  if (p.slides.length <= 2 && ['Title', 'Untitled', ''].includes((p.slides[0]?.title ?? '').trim())) return true;
  return !s.currentFilePath;
}

export type Route = { kind: 'generate'; description: string } | { kind: 'refine'; command: string } | null;

export function routeCommand(text: string, s: { presentation: { slides: Slide[] } | null; currentFilePath: string | null; directorMessages: readonly DirectorMessage[] }, prefix?: string): Route {
  const t = text.trim();
  if (!t) return null;
  const full = prefix ? `${prefix}: ${t}` : t;
  if (t.startsWith('/generate ')) return { kind: 'generate', description: t.slice('/generate '.length).trim() };
  if (isPlaceholderDeck(s) && s.directorMessages.length === 0) return { kind: 'generate', description: full };
  return { kind: 'refine', command: full };
}

export interface ContextPieces {
  memory: string;
  notes: { name: string; content: string }[];
  textFiles: { name: string; content: string }[];
}

export function memoryContextText(c: ContextPieces): string {
  const blocks: string[] = [];
  if (c.memory.trim()) blocks.push(c.memory.trim());
  if (c.notes.length) {
    const notes = c.notes.map((n) => `<reference_note name="${n.name}">\n${n.content.slice(0, 8000)}\n</reference_note>`).join('\n\n');
    blocks.push(`<referenced_notes>\nThe user explicitly attached these notes for context:\n\n${notes}\n</referenced_notes>`);
  }
  for (const f of c.textFiles) blocks.push(`<attachment name="${f.name}">\n${f.content.slice(0, 8000)}\n</attachment>`);
  return blocks.join('\n\n');
}

export function generateInputNotes(given: string, c: ContextPieces): string {
  const pieces = [given, ...c.notes.map((n) => `[${n.name}]\n${n.content.slice(0, 8000)}`), ...c.textFiles.map((f) => `[${f.name}]\n${f.content.slice(0, 8000)}`)].filter((p) => p.trim() !== '');
  return pieces.join('\n\n---\n\n');
}

const utf8Base64 = (text: string) => bytesToBase64(new TextEncoder().encode(text));

export function attachmentsPayload(files: readonly AttachedFile[]): { filename: string; mime_type: string; data_base64: string }[] {
  return files
    .filter((f) => f.content !== undefined || f.data_base64 !== undefined)
    .map((f) => ({ filename: f.name, mime_type: f.content !== undefined ? 'text/plain' : f.mime_type, data_base64: f.content !== undefined ? utf8Base64(f.content) : f.data_base64! }));
}

// ---- the private-folder test -------------------------------------------------------------

export class PrivateRefusal extends Error {}

function checkPrivate(paths: (string | null)[]): void {
  const pd = engine('private-domain');
  if (!pd.isSanctumSetReady()) throw new PrivateRefusal(t('prism.studio.private_unknown'));
  for (const p of paths) if (p && pd.isBlockedForCloud(p)) throw new PrivateRefusal(t('prism.studio.private_not_sent', { name: baseName(p) }));
}

// The referenced notes' text (a note that turned private refuses the whole request;
// a note that cannot be read is left out).
async function readContext(query: string, withMemory: boolean): Promise<ContextPieces> {
  const s = usePrismStore.getState();
  const pd = engine('private-domain');
  checkPrivate([s.currentFilePath, ...s.directorReferencedNotes.map((n) => n.path), ...s.directorAttachedFiles.map((f) => f.path)]);
  const notes: ContextPieces['notes'] = [];
  for (const n of s.directorReferencedNotes) {
    try {
      const r = await pd.readTextForCloud(n.path);
      if (r.blocked) throw new PrivateRefusal(t('prism.studio.private_not_sent', { name: r.name }));
      notes.push({ name: n.name, content: r.content });
    } catch (e) {
      if (e instanceof PrivateRefusal) throw e;
      console.warn('[Vized] Referenced note not read:', n.name, errorText(e));
    }
  }
  const textFiles = s.directorAttachedFiles.filter((f) => f.content !== undefined).map((f) => ({ name: f.name, content: f.content! }));
  let memory = '';
  const mode = String((useAppStore.getState().settings as { memoryMode?: string }).memoryMode ?? 'smart');
  if (withMemory && s.directorCrystalEnabled && mode !== 'off') memory = (await service('memory-context')?.(query).catch(() => '')) ?? '';
  return { memory, notes, textFiles };
}

// ---- sending -----------------------------------------------------------------------------

let active: AbortController | null = null;
// The deck file the running request is for.
let requestPath: string | null = null;

export function activeRequestPath(): string | null {
  return requestPath;
}

const sys = (content: string): DirectorMessage => ({ id: messageId('err'), role: 'system', content, timestamp: now() });

export async function sendDirectorCommand(text: string, prefix?: string): Promise<void> {
  const st = usePrismStore.getState();
  if (st.isAIProcessing) return;
  const route = routeCommand(text, st, prefix);
  if (!route) return;
  const access = engine('credentials').cloudAccess();
  if (route.kind === 'generate') return generate(route.description, access);
  st.addDirectorMessage({ id: messageId('user'), role: 'user', content: route.command, timestamp: now() });
  st.pushUndo();
  st.setAIProcessing(true);
  st.setDirectorInputText('');
  let ctx: ContextPieces;
  try {
    ctx = await readContext(route.command, true);
  } catch (e) {
    usePrismStore.getState().addDirectorMessage(sys(t('prism.studio.msg_connection_error', { err: errorText(e) })));
    usePrismStore.getState().setAIProcessing(false);
    return;
  }
  const s = usePrismStore.getState();
  const attachments = attachmentsPayload(s.directorAttachedFiles);
  const body: Record<string, unknown> = {
    command: route.command,
    full_deck_markdown: s.scriptContent,
    current_slide_index: s.currentSlideIndex,
    theme: s.currentTheme,
    lang: s.deckLang,
    image_style: s.imageStyle,
    memory_context: memoryContextText(ctx),
    layout_catalog: buildLayoutCatalog(),
    conversation_history: conversationHistory(s.directorMessages.slice(0, -1)),
    ...(attachments.length ? { attachments } : {}),
  };
  start('/api/prism/refine', body, access, 'prism.studio.msg_connection_error');
}

async function generate(description: string, access: { serverUrl: string; apiKey: string }, given = { notes: '', theme: '', count: 0, lang: '' }) {
  const st = usePrismStore.getState();
  st.addDirectorMessage({ id: messageId('user'), role: 'user', content: t('prism.studio.msg_generate', { description }), timestamp: now() });
  st.setAIProcessing(true);
  st.setDirectorInputText('');
  let ctx: ContextPieces;
  try {
    ctx = await readContext(description, true);
  } catch (e) {
    usePrismStore.getState().addDirectorMessage(sys(t('prism.studio.msg_generate_error', { err: errorText(e) })));
    usePrismStore.getState().setAIProcessing(false);
    return;
  }
  const s = usePrismStore.getState();
  const attachments = attachmentsPayload(s.directorAttachedFiles);
  const body: Record<string, unknown> = {
    description,
    input_notes: generateInputNotes(given.notes, { ...ctx, memory: '' }),
    theme: given.theme || s.currentTheme,
    slide_count: given.count || 10,
    lang: given.lang || s.deckLang,
    image_style: s.imageStyle,
    memory_context: ctx.memory,
    layout_catalog: buildLayoutCatalog(),
    conversation_history: conversationHistory(s.directorMessages.slice(0, -1)),
    ...(attachments.length ? { attachments } : {}),
  };
  start('/api/prism/generate', body, access, 'prism.studio.msg_generate_error');
}

function start(endpoint: string, body: unknown, access: { serverUrl: string; apiKey: string }, errorKey: string) {
  requestPath = usePrismStore.getState().currentFilePath;
  const forPath = requestPath;
  const controller = connectPrismSSE({
    serverUrl: access.serverUrl,
    apiKey: access.apiKey,
    endpoint,
    body,
    onFrame: (f) => handleFrame(f as Record<string, unknown>, forPath, controller),
    onError: (m) => {
      if (active !== controller) return;
      usePrismStore.getState().addDirectorMessage(sys(t(errorKey, { err: m })));
      finish(controller);
    },
    onDone: () => finish(controller),
  });
  active = controller;
}

function finish(controller: AbortController) {
  if (active !== controller) return;
  active = null;
  requestPath = null;
  usePrismStore.getState().setAIProcessing(false);
}

export function abortDirector(): void {
  const c = active;
  if (!c) return;
  c.abort();
  finish(c);
}

// ---- replies -----------------------------------------------------------------------------

const GUARDED = new Set(['content', 'image_ready', 'modified']);

export function handleFrame(f: Record<string, unknown>, forPath: string | null, controller: AbortController | null): void {
  const st = usePrismStore.getState();
  const type = String(f.type);
  if (forPath && GUARDED.has(type) && st.currentFilePath !== forPath) {
    console.warn('[Vized] PATH GUARD: a reply for another deck was dropped');
    controller?.abort();
    if (controller) finish(controller);
    return;
  }
  switch (type) {
    case 'heartbeat':
      return;
    case 'status': {
      st.setAIProgress(0, String(f.message ?? ''));
      st.addDirectorMessage({ id: messageId('status'), role: 'assistant', content: `[${String(f.agent || 'prism')}] ${String(f.message ?? '')}`, timestamp: now() });
      return;
    }
    case 'content':
      if (typeof f.text === 'string') st.setScriptContent(f.text);
      return;
    case 'image_ready':
      void imageReady(f, forPath);
      return;
    case 'modified': {
      const changed = Array.isArray(f.slides_changed) ? f.slides_changed.filter((n): n is number => typeof n === 'number' && Number.isInteger(n)) : [];
      const before = typeof f.before_snapshot === 'string' ? f.before_snapshot : '';
      const after = st.scriptContent;
      const b = parsePresentation(before).slides;
      const a = parsePresentation(after).slides;
      const summary = typeof f.summary === 'string' && f.summary ? f.summary : t('prism.studio.msg_modified', { list: changed.map((n) => n + 1).join(', ') });
      st.addDirectorMessage({
        id: messageId('mod'),
        role: 'assistant',
        content: summary,
        timestamp: now(),
        canUndo: true,
        slidesChanged: changed,
        beforeSnapshot: before || undefined,
        afterSnapshot: after,
        beforeSlides: changed.map((n) => b[n - 1]).filter(Boolean),
        afterSlides: changed.map((n) => a[n - 1]).filter(Boolean),
      });
      return;
    }
    case 'progress':
      st.setAIProgress(Number(f.percent) || 0, String(f.message ?? ''));
      return;
    case 'done':
      st.addDirectorMessage({ id: messageId('done'), role: 'assistant', content: typeof f.summary === 'string' && f.summary ? f.summary : t('prism.studio.msg_done'), timestamp: now() });
      return;
    case 'error':
      st.addDirectorMessage(sys(t('prism.studio.msg_error', { err: String(f.message ?? '') })));
      return;
  }
}

async function imageReady(f: Record<string, unknown>, forPath: string | null) {
  const n = Number(f.slide_index);
  const url = typeof f.url === 'string' ? f.url : '';
  if (!Number.isInteger(n) || n < 1 || !url) return;
  const prompt = typeof f.prompt === 'string' ? f.prompt : '';
  const vault = useAppStore.getState().vaultPath;
  const file = usePrismStore.getState().currentFilePath;
  let path: string | null = null;
  if (vault) path = await _downloadImageToLocal(url, n - 1, vault, file ? baseName(file) : null, 'ai', prompt || null).catch(() => null);
  const st = usePrismStore.getState();
  if (st.currentFilePath !== file || (forPath && st.currentFilePath !== forPath)) {
    console.warn('[Vized] Discarding image write — deck changed during download');
    return;
  }
  st.editText((t) => _replaceSlideImage(t, n - 1, path ?? url));
  st.addDirectorMessage({ id: messageId('img'), role: 'assistant', content: prompt ? t('prism.studio.msg_image_ready_prompt', { n, prompt: prompt.slice(0, 60) }) : t('prism.studio.msg_image_ready', { n }), timestamp: now() });
}

// ---- undo and redo of a modification ----------------------------------------------------

const undone = new Map<string, string>();

export function undoModification(id: string): void {
  const st = usePrismStore.getState();
  const m = st.directorMessages.find((x) => x.id === id);
  if (!m) return;
  undone.set(id, st.scriptContent);
  if (m.beforeSnapshot !== undefined) st.editText(() => m.beforeSnapshot!);
  else st.popUndo();
}

export function redoModification(id: string): void {
  const text = undone.get(id);
  if (text === undefined) return;
  undone.delete(id);
  usePrismStore.getState().editText(() => text);
}

export const isUndone = (id: string) => undone.has(id);
export const clearUndoMarks = () => undone.clear();

// ---- quick actions -----------------------------------------------------------------------

export function quickPrompt(action: 'improve' | 'translate' | 'image', n: number, title: string, lang: string): string {
  const zh = lang.startsWith('zh');
  if (action === 'improve') return zh ? `优化第 ${n} 页「${title}」的文案，使表达更精炼有力` : `Improve the copy on slide ${n} "${title}" — make it more concise and impactful`;
  if (action === 'translate') return zh ? `将第 ${n} 页「${title}」翻译为英文，保持语气和排版` : `Translate slide ${n} "${title}" into Chinese, keeping the tone and layout`;
  return zh ? `为第 ${n} 页「${title}」添加一张合适的配图` : `Add a suitable image to slide ${n} "${title}"`;
}

// ---- "@" notes ---------------------------------------------------------------------------

// The note list: Markdown outside the crystals folder, never a private note.
export function mentionableNotes(vault: string, paths: readonly string[], filter: string, compare: (a: string, b: string) => number): { path: string; name: string }[] {
  const pd = engine('private-domain');
  const f = filter.toLowerCase();
  return paths
    .filter((p) => p.toLowerCase().endsWith('.md') && !pd.isBlockedForCloud(p))
    .map((p) => ({ path: p, name: (vaultRelative(vault, p) ?? p).replace(/\.md$/i, '') }))
    .filter((n) => !n.name.startsWith('SARVOKETRA/crystals/') && n.name.toLowerCase().includes(f))
    .sort((a, b) => compare(a.name, b.name))
    .slice(0, 20);
}

// The "@" being typed at the cursor: after the start, a blank or an LF, up to the cursor.
export function mentionAt(text: string, cursor: number): { start: number; query: string } | null {
  const before = text.slice(0, cursor);
  const m = /(^|[ \n])@([^ \n]*)$/.exec(before);
  if (!m) return null;
  return { start: before.length - m[2].length - 1, query: m[2] };
}

// ---- attachments -------------------------------------------------------------------------

export async function readAttachment(path: string): Promise<AttachedFile> {
  const name = baseName(path);
  const pd = engine('private-domain');
  if (!pd.isSanctumSetReady() || pd.isBlockedForCloud(path)) throw new PrivateRefusal(t('prism.studio.private_not_attached', { name }));
  try {
    if (TEXT_EXT.has(extOf(name))) {
      const r = await pd.readTextForCloud(path);
      if (r.blocked) throw new PrivateRefusal(t('prism.studio.private_not_attached', { name }));
      return { path, name, content: r.content, mime_type: 'text/plain' };
    }
    const r = await pd.readBytesForCloud(path);
    if (r.blocked) throw new PrivateRefusal(t('prism.studio.private_not_attached', { name }));
    return { path, name, data_base64: bytesToBase64(r.bytes), mime_type: mimeOf(name) };
  } catch (e) {
    if (e instanceof PrivateRefusal) throw e;
    console.warn('[Vized] Attachment not read:', name, errorText(e));
    return { path, name, mime_type: mimeOf(name) };
  }
}
