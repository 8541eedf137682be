// Step references: what one assistant step touched, either a Vault file (with a
// locator inside it and the revision the step saw) or a message of an earlier
// conversation. Sanitising never throws; bad elements are dropped. Lists are
// capped by count and by the UTF-8 size of their JSON.
import { isPlainObject, utf8Length } from '../../../base/encoding';

export const STEP_REFS_MAX_COUNT = 20;
export const STEP_REFS_MAX_BYTES = 32_768;

export type StepLocator =
  | { kind: 'whole_file' }
  | { kind: 'text'; char_range: [number, number] }
  | { kind: 'pdf'; page_range: [number, number] }
  | { kind: 'audio'; ms_range: [number, number] }
  | { kind: 'video'; frame_range?: [number, number]; ms_range?: [number, number] }
  | { kind: 'image'; bbox: [number, number, number, number] };

export interface VaultStepRef {
  path: string;
  label?: string;
  locator?: StepLocator;
  revision?: string;
}

export interface ChatOrdinalStepRef {
  kind: 'chat_ordinal';
  chat_filename: string;
  context_session_id: string;
  conversation_ref_sha256: string;
  ordinal: number;
  message_content_sha256: string;
  source_prefix_sha256_through_ordinal: string;
  entry_id?: string;
  label?: string;
}

export type StepRef = VaultStepRef | ChatOrdinalStepRef;

export const isChatOrdinalRef = (r: StepRef): r is ChatOrdinalStepRef => (r as ChatOrdinalStepRef).kind === 'chat_ordinal';

const SESSION_ID = /^ctxs_[0-9a-f]{32}$/;
const HEX64 = /^[0-9a-f]{64}$/;
const ENTRY_ID = /^ctxe_[0-9a-f]{40}$/;

const fits = (re: RegExp, v: unknown): v is string => typeof v === 'string' && v.length <= 64 && re.test(v);
export const isSessionId = (v: unknown): v is string => fits(SESSION_ID, v);
export const isHex64 = (v: unknown): v is string => fits(HEX64, v);
export const isEntryId = (v: unknown): v is string => fits(ENTRY_ID, v);

// A bare chat history file name: ends ".md", no "/" or "\".
export function isChatFilename(v: unknown): v is string {
  return typeof v === 'string' && v.length > 3 && v.length <= 255 && v.endsWith('.md') && !v.includes('/') && !v.includes('\\') && !v.includes('\0');
}

export function isSafeVaultRelativePath(v: unknown): v is string {
  if (typeof v !== 'string' || v.length === 0 || v.length > 2048) return false;
  if (v.startsWith('/') || v.includes('\\') || v.includes('\0')) return false;
  return v.split('/').every((seg) => seg !== '' && seg !== '.' && seg !== '..');
}

function finiteTuple(v: unknown, n: number): number[] | null {
  if (!Array.isArray(v) || v.length !== n) return null;
  return v.every((x) => typeof x === 'number' && Number.isFinite(x)) ? [...v] : null;
}

export function sanitizeStepLocator(value: unknown): StepLocator | undefined {
  if (!isPlainObject(value)) return undefined;
  switch (value.kind) {
    case 'whole_file':
      return { kind: 'whole_file' };
    case 'text': {
      const r = finiteTuple(value.char_range, 2);
      return r ? { kind: 'text', char_range: r as [number, number] } : undefined;
    }
    case 'pdf': {
      const r = finiteTuple(value.page_range, 2);
      return r ? { kind: 'pdf', page_range: r as [number, number] } : undefined;
    }
    case 'audio': {
      const r = finiteTuple(value.ms_range, 2);
      return r ? { kind: 'audio', ms_range: r as [number, number] } : undefined;
    }
    case 'video': {
      const out: StepLocator = { kind: 'video' };
      for (const key of ['frame_range', 'ms_range'] as const) {
        if (value[key] === undefined) continue;
        const r = finiteTuple(value[key], 2);
        if (!r) return undefined;
        out[key] = r as [number, number];
      }
      return out;
    }
    case 'image': {
      const r = finiteTuple(value.bbox, 4);
      return r ? { kind: 'image', bbox: r as [number, number, number, number] } : undefined;
    }
    default:
      return undefined;
  }
}

// Taken in order until 20 are taken or the next one would pass 32 KiB of JSON.
export function gateStepRefs(refs: readonly StepRef[]): StepRef[] {
  const out: StepRef[] = [];
  let bytes = 2; // "[" and "]"
  for (const ref of refs) {
    if (out.length >= STEP_REFS_MAX_COUNT) break;
    const size = utf8Length(JSON.stringify(ref)) + (out.length > 0 ? 1 : 0);
    if (bytes + size > STEP_REFS_MAX_BYTES) break;
    out.push(ref);
    bytes += size;
  }
  return out;
}

export function sanitizeChatOrdinalRef(v: Record<string, unknown>): ChatOrdinalStepRef | null {
  if (v.kind !== 'chat_ordinal' || !isChatFilename(v.chat_filename) || !isSessionId(v.context_session_id)) return null;
  if (!isHex64(v.conversation_ref_sha256) || !Number.isSafeInteger(v.ordinal) || (v.ordinal as number) < 1) return null;
  if (!isHex64(v.message_content_sha256) || !isHex64(v.source_prefix_sha256_through_ordinal)) return null;
  if (v.entry_id !== undefined && !isEntryId(v.entry_id)) return null;
  if (v.label !== undefined && typeof v.label !== 'string') return null;
  const out: ChatOrdinalStepRef = {
    kind: 'chat_ordinal',
    chat_filename: v.chat_filename,
    context_session_id: v.context_session_id,
    conversation_ref_sha256: v.conversation_ref_sha256,
    ordinal: v.ordinal as number,
    message_content_sha256: v.message_content_sha256,
    source_prefix_sha256_through_ordinal: v.source_prefix_sha256_through_ordinal,
  };
  if (v.entry_id !== undefined) out.entry_id = v.entry_id;
  if (v.label !== undefined) out.label = v.label;
  return out;
}

export function sanitizePersistedStepRefs(value: unknown): StepRef[] | undefined {
  if (!Array.isArray(value)) return undefined;
  const out: StepRef[] = [];
  for (const el of value) {
    if (!isPlainObject(el)) continue;
    if (el.kind === 'chat_ordinal') {
      const ref = sanitizeChatOrdinalRef(el);
      if (ref) out.push(ref);
      continue;
    }
    if (!isSafeVaultRelativePath(el.path)) continue;
    const ref: VaultStepRef = { path: el.path };
    if (typeof el.label === 'string') ref.label = el.label;
    const locator = sanitizeStepLocator(el.locator);
    if (locator) ref.locator = locator;
    if (typeof el.revision === 'string') ref.revision = el.revision;
    out.push(ref);
  }
  return gateStepRefs(out);
}
