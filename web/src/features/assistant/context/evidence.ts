// Re-checking a step reference against what is there now: a Vault file is
// inspected through the native core and its excerpt shown only when its revision
// is still the one the step saw; a conversation message is re-read and compared by
// digest. Resolution never throws: every failure is a state.
import { codePointLength, cutCodePoints, isPlainObject, sha256Hex } from '../../../base/encoding';
import { invoke } from '../../../platform/ipc';
import { parseContextMessagesFromHistoryMarkdown, readFrontmatterScalar, HISTORY_DIR, type ContextMessage } from './identity';
import { pluginRecordFs, vaultRoot as trimRoot, type RecordFs } from './fs';
import type { ChatOrdinalStepRef, VaultStepRef } from '../steps/refs';

export const PREVIEW_MAX_CHARS = 1200;
export const MIN_TRUSTED_SHA256_PREFIX_HEX = 16;

export type StepRefDetail =
  | { state: 'ready'; text: string }
  | { state: 'changed' | 'revision_missing' | 'deleted' | 'missing' | 'blocked' | 'unavailable' };

export type CurrentStepRef =
  | { state: 'ready'; content?: string; revision: string }
  | { state: 'missing' | 'blocked' | 'unavailable' };

export function stepRefRevisionMatches(stored: string, current: string): boolean {
  if (stored === current) return true;
  const hex = (s: string) => (s.startsWith('sha256:') && /^[0-9a-f]+$/.test(s.slice(7)) ? s.slice(7) : null);
  const a = hex(stored);
  const b = hex(current);
  return a !== null && b !== null && a.length >= MIN_TRUSTED_SHA256_PREFIX_HEX && a.length < b.length && b.startsWith(a);
}

function errorCodeOf(e: unknown): string | undefined {
  if (isPlainObject(e) && typeof e.error_code === 'string') return e.error_code;
  const text = e instanceof Error ? e.message : typeof e === 'string' ? e : null;
  if (text === null) return undefined;
  try {
    const parsed: unknown = JSON.parse(text);
    return isPlainObject(parsed) && typeof parsed.error_code === 'string' ? parsed.error_code : undefined;
  } catch {
    return undefined;
  }
}

export interface StepRefReaderPorts {
  fs: RecordFs;
  inspect: (vaultPath: string, path: string) => Promise<unknown>;
}

const defaultPorts: StepRefReaderPorts = {
  fs: pluginRecordFs,
  inspect: (vaultPath, path) => invoke('vault_ref_inspect_for_ui', { request: { path, include_revision: true, include_preview: true }, vaultPath }),
};

export async function readCurrentStepRef(vaultRoot: string, ref: VaultStepRef, ports: StepRefReaderPorts = defaultPorts): Promise<CurrentStepRef> {
  const root = trimRoot(vaultRoot);
  const absolute = `${root}/${ref.path}`;
  const exists = () => ports.fs.exists(absolute).catch(() => false);
  if (!(await exists())) return { state: 'missing' };
  try {
    const answer = await ports.inspect(root, ref.path);
    if (!isPlainObject(answer) || typeof answer.revision !== 'string') return { state: 'unavailable' };
    const out: CurrentStepRef = { state: 'ready', revision: answer.revision };
    if (typeof answer.content === 'string') out.content = answer.content;
    return out;
  } catch (e) {
    if (errorCodeOf(e) === 'SovereignDataViolation') return { state: 'blocked' };
    return (await exists()) ? { state: 'unavailable' } : { state: 'missing' };
  }
}

export function snippetFor(ref: VaultStepRef, content: string): string {
  let text = content;
  if (ref.locator?.kind === 'text') {
    const clamp = (n: number) => Math.min(content.length, Math.max(0, Math.trunc(n)));
    const start = clamp(ref.locator.char_range[0]);
    const end = Math.max(start, clamp(ref.locator.char_range[1]));
    text = content.slice(start, end);
  }
  return text.slice(0, PREVIEW_MAX_CHARS);
}

export async function resolveStepRefDetail(ref: VaultStepRef, reader: (ref: VaultStepRef) => Promise<CurrentStepRef>): Promise<StepRefDetail> {
  if (ref.revision === undefined) return { state: 'revision_missing' };
  let current: CurrentStepRef;
  try {
    current = await reader(ref);
  } catch {
    return { state: 'unavailable' };
  }
  if (current.state !== 'ready') return { state: current.state };
  if (!stepRefRevisionMatches(ref.revision, current.revision)) return { state: 'changed' };
  return { state: 'ready', text: snippetFor(ref, current.content ?? '') };
}

// What checking a conversation message needs of the long-term conversation index:
// the per-message digests it keeps, the evidence quote of an entry, and whether the
// conversation was deleted on purpose.
export interface ConversationIndexPort {
  messageDigests(messages: readonly ContextMessage[], ordinal: number): Promise<{ contentSha256: string; prefixSha256: string } | null>;
  evidenceQuote(vaultRoot: string, chatFilename: string, messages: readonly ContextMessage[], entryId: string, ordinal: number): Promise<string | null>;
  newestRetirementReason(vaultRoot: string, chatFilename: string): Promise<string | null>;
}

let conversationIndex: ConversationIndexPort | null = null;
export function registerConversationIndexPort(port: ConversationIndexPort | null): void {
  conversationIndex = port;
}

export async function resolveChatOrdinalDetail(
  vaultRoot: string,
  ref: ChatOrdinalStepRef,
  fs: RecordFs = pluginRecordFs,
  index: ConversationIndexPort | null = conversationIndex,
): Promise<StepRefDetail> {
  const root = trimRoot(vaultRoot);
  const path = `${root}/${HISTORY_DIR}/${ref.chat_filename}`;
  let text: string;
  try {
    if (!(await fs.exists(path))) {
      const reason = index ? await index.newestRetirementReason(root, ref.chat_filename).catch(() => null) : null;
      return { state: reason === 'conversation_deleted' ? 'deleted' : 'missing' };
    }
    text = await fs.readText(path);
  } catch {
    return { state: 'unavailable' };
  }
  if (readFrontmatterScalar(text, 'context_session_id') !== ref.context_session_id) return { state: 'changed' };
  if ((await sha256Hex(`${HISTORY_DIR}/${ref.chat_filename}`)) !== ref.conversation_ref_sha256) return { state: 'changed' };
  const messages = parseContextMessagesFromHistoryMarkdown(text);
  const message = messages[ref.ordinal - 1];
  if (!message) return { state: 'changed' };
  if (!index) return { state: 'unavailable' };
  try {
    const digests = await index.messageDigests(messages, ref.ordinal);
    if (!digests || digests.contentSha256 !== ref.message_content_sha256 || digests.prefixSha256 !== ref.source_prefix_sha256_through_ordinal) {
      return { state: 'changed' };
    }
  } catch {
    return { state: 'unavailable' };
  }
  if (ref.entry_id === undefined) return { state: 'ready', text: cutCodePoints(message.content, PREVIEW_MAX_CHARS) };
  let quote: string | null;
  try {
    quote = await index.evidenceQuote(root, ref.chat_filename, messages, ref.entry_id, ref.ordinal);
  } catch {
    return { state: 'unavailable' };
  }
  if (quote === null || codePointLength(quote) === 0 || !message.content.includes(quote)) return { state: 'changed' };
  return { state: 'ready', text: cutCodePoints(quote, PREVIEW_MAX_CHARS) };
}
