// The file a capability result produced, as the chat shows and reveals it.
import { isPlainObject } from './contract';

export interface ProducedArtifact {
  path: string;
  operation: string;
  content?: string;
  revision?: string;
  kind: string;
  autoReveal: boolean;
  pushCard: boolean;
}

const IMAGE = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'heic', 'svg']);
const AUDIO = new Set(['mp3', 'm4a', 'wav', 'aac', 'flac', 'ogg']);
const DOCUMENT = new Set(['md', 'markdown', 'txt', 'pdf', 'doc', 'docx', 'html', 'htm']);

export function kindByExtension(path: string): string {
  const dot = path.lastIndexOf('.');
  const ext = dot >= 0 ? path.slice(dot + 1).toLowerCase() : '';
  if (IMAGE.has(ext)) return 'image';
  if (AUDIO.has(ext)) return 'audio';
  if (DOCUMENT.has(ext)) return 'document';
  return 'other';
}

export function deriveProducedArtifact(output: unknown, args: Record<string, unknown> = {}): ProducedArtifact | null {
  if (!isPlainObject(output)) return null;
  const str = (k: string) => (typeof output[k] === 'string' && output[k] !== '' ? (output[k] as string) : null);
  const isWrite = str('path') !== null && str('disposition') !== null && str('new_revision') !== null;
  const isPatch =
    str('path') !== null && output.committed === true && str('new_revision') !== null && typeof output.hunks_applied === 'number';
  let path: string | null = null;
  let kind: string | null = null;
  if (isWrite || isPatch) {
    path = str('path');
    kind = 'document';
  } else if (str('deck_path')) {
    path = str('deck_path');
    kind = 'deck';
  } else if (str('saved_path')) {
    path = str('saved_path');
  } else if (str('image_path')) {
    path = str('image_path');
    kind = 'image';
  } else if (str('audio_path')) {
    path = str('audio_path');
    kind = 'audio';
  } else if (str('artifact_path')) {
    path = str('artifact_path');
  }
  if (path === null) return null;
  const disposition = str('disposition');
  let operation = '';
  if (isPatch && !isWrite) operation = 'patch_existing';
  else if (isWrite) {
    operation =
      typeof args.operation === 'string'
        ? args.operation
        : disposition === 'replaced'
          ? 'replace_existing'
          : disposition === 'appended'
            ? 'append_existing'
            : 'create_new';
  }
  const artifact: ProducedArtifact = {
    path,
    operation,
    kind: kind ?? kindByExtension(path),
    autoReveal: isWrite || isPatch,
    pushCard: isPatch && !isWrite ? false : isWrite ? disposition === 'created' || disposition === 'created_unique' : true,
  };
  if (isWrite && typeof args.content === 'string') artifact.content = args.content;
  if (isWrite || isPatch) artifact.revision = str('new_revision')!;
  return artifact;
}
