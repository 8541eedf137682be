// Media the model asked to see (`sarv.vault.read_media`): read through the private
// read gate, kept per run within a budget, and sent with the following submissions.
import { failedResult, invalidResult, okResult, type CapabilityResult } from './contract';

export interface MediaAttachment {
  name: string;
  mime_type: string;
  content_base64: string;
  namespace: 'master';
}

export const MAX_ATTACHMENTS_PER_RUN = 4;
export const MAX_ATTACHMENT_BYTES_PER_RUN = 20 * 1024 * 1024;
const MAX_RUNS_KEPT = 2;

const MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  svg: 'image/svg+xml',
  pdf: 'application/pdf',
  mp3: 'audio/mpeg',
  m4a: 'audio/mp4',
  wav: 'audio/wav',
  ogg: 'audio/ogg',
};

export function mimeTypeFor(name: string): string {
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  return Object.hasOwn(MIME, ext) ? MIME[ext] : 'application/octet-stream';
}

const decodedLength = (b64: string) => Math.floor((b64.length * 3) / 4);

// Attachments by run, oldest run first; a third run drops the oldest run's list.
export class MediaAttachmentStore {
  private readonly runs = new Map<string, MediaAttachment[]>();

  list(runId: string): MediaAttachment[] {
    return [...(this.runs.get(runId) ?? [])];
  }

  // Null when accepted, else the code and text of the refusal.
  add(runId: string, a: MediaAttachment): { code: string; message: string } | null {
    const list = this.runs.get(runId) ?? [];
    const total = list.reduce((n, x) => n + decodedLength(x.content_base64), 0);
    if (list.length >= MAX_ATTACHMENTS_PER_RUN || total + decodedLength(a.content_base64) > MAX_ATTACHMENT_BYTES_PER_RUN) {
      return {
        code: 'attachment_budget_exhausted',
        message: `This run already holds ${list.length} attachments (${total} bytes); at most ${MAX_ATTACHMENTS_PER_RUN} files and ${MAX_ATTACHMENT_BYTES_PER_RUN} bytes fit in one run.`,
      };
    }
    if (!this.runs.has(runId)) {
      while (this.runs.size >= MAX_RUNS_KEPT) this.runs.delete(this.runs.keys().next().value as string);
    }
    this.runs.set(runId, [...list, a]);
    return null;
  }

  drop(runId: string): void {
    this.runs.delete(runId);
  }
}

export const mediaAttachments = new MediaAttachmentStore();

export type MediaPathCheck = { ok: true; path: string } | { ok: false; kind: 'malformed' | 'hidden' };

export function checkMediaPath(v: unknown): MediaPathCheck {
  if (typeof v !== 'string' || v === '' || v.includes('\0') || v.includes('\\') || v.startsWith('/')) {
    return { ok: false, kind: 'malformed' };
  }
  const segs = v.replace(/^\/+/, '').normalize('NFC').split('/');
  if (segs.some((s) => s === '' || s === '.' || s === '..')) return { ok: false, kind: 'malformed' };
  if (segs.some((s) => s.startsWith('.'))) return { ok: false, kind: 'hidden' };
  return { ok: true, path: segs.join('/') };
}

// What the private-domain read gate answers for one file.
export type GatedBytes = { kind: 'bytes'; base64: string } | { kind: 'private' } | { kind: 'unreadable' };

export const MEDIA_MALFORMED =
  '路径必须是相对 Vault 根目录的路径：不能以 "/" 开头，不能包含 ".." 或反斜杠。';
const MEDIA_HIDDEN = '隐藏的控制路径不向模型开放。';
const MEDIA_UNREADABLE = '无法打开该文件；它可能已被移动、重命名或删除。请告诉用户。';
const MEDIA_PRIVATE =
  '该文件位于私有文件夹，只留在本设备上。请告诉用户它被拦截了；不要换一个路径重试，也不要凭记忆回答。';
const MEDIA_ATTACHED =
  '文件已放入你的视野，但要到下一轮才能看到。现在只需说明你已取到该文件，不要描述其内容。';
const MEDIA_NOT_DELIVERED = '文件没有进入模型的视野；请如实告诉用户，不要猜测其内容。';

export async function readMediaForRun(
  runId: string,
  rawPath: unknown,
  allows: (path: string) => boolean,
  projectMessage: (path: string) => string,
  readGated: (path: string) => Promise<GatedBytes>,
  store: MediaAttachmentStore = mediaAttachments,
): Promise<CapabilityResult> {
  const checked = checkMediaPath(rawPath);
  if (!checked.ok) {
    return checked.kind === 'hidden' ? failedResult('SovereignDataViolation', MEDIA_HIDDEN) : invalidResult(MEDIA_MALFORMED);
  }
  const path = checked.path;
  if (!allows(path)) return invalidResult(projectMessage(path));
  let gated: GatedBytes;
  try {
    gated = await readGated(path);
  } catch {
    gated = { kind: 'unreadable' };
  }
  if (gated.kind === 'unreadable') return failedResult('AdapterError', MEDIA_UNREADABLE);
  if (gated.kind === 'private') return failedResult('SovereignDataViolation', MEDIA_PRIVATE);
  const bytes = decodedLength(gated.base64.replace(/=+$/, '')) ;
  if (bytes > MAX_ATTACHMENT_BYTES_PER_RUN) {
    return failedResult('attachment_too_large', `The file holds ${bytes} bytes; at most ${MAX_ATTACHMENT_BYTES_PER_RUN} bytes can be attached.`);
  }
  if (bytes === 0) return failedResult('empty_file', 'The file is empty.');
  const name = path.slice(path.lastIndexOf('/') + 1);
  const attachment: MediaAttachment = { name, mime_type: mimeTypeFor(name), content_base64: gated.base64, namespace: 'master' };
  const refused = store.add(runId, attachment);
  if (refused) return failedResult(refused.code, refused.message);
  const result = okResult(
    { path, name, mime_type: attachment.mime_type, bytes, namespace: 'master', attached: true },
    MEDIA_ATTACHED,
  );
  return checkAttachedShape(result);
}

// A result that does not carry a delivered attachment is turned into an adapter error.
function checkAttachedShape(r: CapabilityResult): CapabilityResult {
  const o = r.output as Record<string, unknown> | null;
  if (!o || !o.name || !o.mime_type || o.namespace !== 'master' || o.attached !== true) {
    return failedResult('AdapterError', MEDIA_NOT_DELIVERED);
  }
  return r;
}
