// Which Vault paths reach which index, and the fixed tables of the drive: the
// embedding whitelist and caps (until the service answers its own), media types
// by extension, and the revision marker of a finalized document.

export function isSarvoketraInternalPath(path: string): boolean {
  return path.includes('/.sarvoketra/') || path.includes('\\.sarvoketra\\') || path.includes('/.sarvoketra_sys/') || path.includes('\\.sarvoketra_sys\\');
}

// Folders whose files the assistant itself wrote; they are not extracted again.
export const AI_SYSTEM_DIRS = ['SARVOKETRA/crystals/', 'SARVOKETRA/system-prompts/', 'SARVOKETRA_Audio/', 'SARVOKETRA_Prism/', 'Rived Evor/'];

export function isAiSystemOutput(path: string): boolean {
  const p = path.replace(/\\/g, '/');
  return AI_SYSTEM_DIRS.some((d) => p.includes(`/${d}`));
}

export function isVizedChatFile(path: string): boolean {
  return path.endsWith('.json') && (path.includes('/SARVOKETRA_Prism/chat/') || path.includes('\\SARVOKETRA_Prism\\chat\\'));
}

// A note (or a deck chat) whose finished text may go to the extraction pipeline.
export function isExtractableSource(path: string, isPrivate: (p: string) => boolean): boolean {
  if (isSarvoketraInternalPath(path) || isPrivate(path)) return false;
  if (isVizedChatFile(path)) return true;
  return !isAiSystemOutput(path) && path.endsWith('.md');
}

export const EMBED_EXCLUDED_PATH_SEGMENTS = ['/SARVOKETRA/history/', '/.sarvoketra/'];

export function isEmbeddablePath(path: string, isPrivate: (p: string) => boolean): boolean {
  const p = path.replace(/\\/g, '/');
  return !EMBED_EXCLUDED_PATH_SEGMENTS.some((s) => p.includes(s)) && !isPrivate(path);
}

export const FALLBACK_WHITELIST: readonly string[] = [
  'md', 'txt', 'json', 'yaml', 'yml', 'csv', 'png', 'jpg', 'jpeg', 'webp', 'heic', 'heif', 'pdf',
  'mp3', 'm4a', 'wav', 'aac', 'flac', 'ogg', 'mp4', 'mov', 'webm', 'avi',
];

const MiB = 1024 * 1024;

export interface EmbeddingCaps {
  image_max_bytes: number;
  pdf_max_bytes: number;
  pdf_max_pages: number;
}

export interface EmbeddingCaps2 {
  audio_max_bytes: number;
  audio_max_duration_ms: number;
  audio_chunk_ms: number;
  video_max_bytes: number;
  video_frame_interval_ms: number;
  video_max_frames: number;
  pdf_paged_max_pages: number;
  pdf_paged_max_bytes: number;
  chunk_batch_size: number;
}

export const FALLBACK_CAPS: EmbeddingCaps = { image_max_bytes: 10 * MiB, pdf_max_bytes: 10 * MiB, pdf_max_pages: 20 };
export const FALLBACK_CAPS2: EmbeddingCaps2 = {
  audio_max_bytes: 100 * MiB,
  audio_max_duration_ms: 7_200_000,
  audio_chunk_ms: 60_000,
  video_max_bytes: 500 * MiB,
  video_frame_interval_ms: 10_000,
  video_max_frames: 60,
  pdf_paged_max_pages: 200,
  pdf_paged_max_bytes: 100 * MiB,
  chunk_batch_size: 6,
};

export type MediaType = 'text' | 'image' | 'pdf' | 'audio' | 'video';

const MEDIA: Record<string, [MediaType, string]> = {
  png: ['image', 'image/png'],
  jpg: ['image', 'image/jpeg'],
  jpeg: ['image', 'image/jpeg'],
  webp: ['image', 'image/webp'],
  heic: ['image', 'image/heic'],
  heif: ['image', 'image/heif'],
  pdf: ['pdf', 'application/pdf'],
  mp3: ['audio', 'audio/mpeg'],
  m4a: ['audio', 'audio/mp4'],
  wav: ['audio', 'audio/wav'],
  aac: ['audio', 'audio/aac'],
  flac: ['audio', 'audio/flac'],
  ogg: ['audio', 'audio/ogg'],
  mp4: ['video', 'video/mp4'],
  mov: ['video', 'video/quicktime'],
  webm: ['video', 'video/webm'],
  avi: ['video', 'video/x-msvideo'],
};

// The lower-cased text after the last "." of the file name, or "".
export function extensionOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function inferMediaTypeAndMime(path: string): { mediaType: MediaType; mimeType: string | null } {
  const m = MEDIA[extensionOf(path)];
  return m ? { mediaType: m[0], mimeType: m[1] } : { mediaType: 'text', mimeType: null };
}

// The byte cap the interface itself applies to a medium (text has none).
export function byteCapFor(mediaType: MediaType, caps: EmbeddingCaps, caps2: EmbeddingCaps2): number | null {
  switch (mediaType) {
    case 'image':
      return caps.image_max_bytes;
    case 'pdf':
      return caps2.pdf_paged_max_bytes;
    case 'audio':
      return caps2.audio_max_bytes;
    case 'video':
      return caps2.video_max_bytes;
    default:
      return null;
  }
}

// 32-bit FNV-1a over the UTF-16 code units, 8 lower-case hex digits.
export function computeRevisionMarker(content: string): string {
  let h = 2166136261;
  for (let i = 0; i < content.length; i++) {
    h ^= content.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

// Front matter at the very start holding `source:` with a web address: a clipped page.
export function isClippedContent(text: string): boolean {
  const m = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text);
  if (!m) return false;
  return m[1].split(/\r?\n/).some((line) => /^source:\s*["']?https?:\/\//i.test(line));
}

// A deck chat file as User/Assistant blocks ("" when it cannot be read as one).
export function vizedChatToText(json: string): string {
  let doc: unknown;
  try {
    doc = JSON.parse(json);
  } catch {
    return '';
  }
  const list = doc && typeof doc === 'object' ? (doc as { directorMessages?: unknown }).directorMessages : undefined;
  if (!Array.isArray(list)) return '';
  const blocks: string[] = [];
  for (const m of list) {
    if (!m || typeof m !== 'object') continue;
    const { role, content } = m as { role?: unknown; content?: unknown };
    const text = typeof content === 'string' ? content.trim() : '';
    if (!text) continue;
    blocks.push(`${role === 'user' ? '## User' : '## Assistant'}\n${text}`);
  }
  return blocks.join('\n\n');
}

// "embedding_" and 32 lower-case hex digits from 16 random bytes.
export function newEmbeddingEventId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  return `embedding_${Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')}`;
}

// Base64 of bytes, converted in slices so a large file never builds one huge argument list.
export function bytesToBase64(bytes: Uint8Array): string {
  let out = '';
  for (let i = 0; i < bytes.length; i += 32_768) out += String.fromCharCode(...bytes.subarray(i, i + 32_768));
  return btoa(out);
}

export function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export { sha256Hex } from '../../base/encoding';
