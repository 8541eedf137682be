// The chat request of one turn: the user's message, earlier messages, context,
// files, the composed system prompt and the Vault namespace. Nothing from a private
// folder goes in: recalled memory arrives already filtered, a memory path that
// classifies as private drops the whole memory block, and the Vault summary leaves
// out private folders and their files.
import { randomHex } from '../../../base/encoding';
import type { ManifestEntry } from '../../../workbench/workspace';
import { DEFAULT_SELECTION, MODE_CONFIG, toSelectionPayload, type ChatMode, type ChatSelection } from './models';
import { HTML_ARTIFACT_METHOD_CONTEXT, INTERACTION_PROTOCOL, SYSTEM_PRODUCT_KNOWLEDGE, TOOL_MODE_OFF, TOOL_MODE_ON } from './prompts';
import { engine } from '../../../workbench/registry';
import { vaultManifest } from '../../../workbench/index-drive/manifest-store';

export interface ChatFile {
  name: string;
  type: string;
  mimeType: string;
  data: string; // base64
}

export interface HistoryMessage {
  role: 'user' | 'assistant';
  content: string;
}

export interface ProjectScope {
  kind: 'project';
  projectId: string;
  title?: string;
  documents: number;
  attachments: number;
  derivedDocuments: number;
  missing: number;
  blockedPrivate: number;
}

// A Vault scope describes the given manifest, else the open Vault's.
export type ChatScope = { kind: 'vault'; manifest?: readonly ManifestEntry[] } | ProjectScope;

export interface HtmlFlags {
  activeArtifact?: boolean;
  explicitHtmlSource?: boolean;
  trustedHtmlAction?: boolean;
}

export interface ChatPayloadInput {
  message: string;
  mode: ChatMode;
  history?: readonly HistoryMessage[];
  context?: string;
  personaPrompt?: string;
  outputLanguage?: string;
  memoryContext?: string;
  files?: readonly ChatFile[];
  tools?: readonly unknown[];
  memoryPaths?: readonly string[];
  scope?: ChatScope;
  toolAccess?: boolean;
  narrate?: boolean;
  selection?: ChatSelection;
  htmlFlags?: HtmlFlags;
  soulProfile?: string;
}

export interface ChatRequest {
  message: string;
  mode: string;
  requested_model: string;
  requested_effort: string;
  history?: HistoryMessage[];
  context?: string;
  output_language?: string;
  system_prompt?: string;
  files?: ChatFile[];
  citation_mode?: 'source_attribution';
  tools?: unknown[];
  vault_context: { namespace: 'master' | 'sanctum' };
  stable_event_id: string;
}

// ---- scope blocks -----------------------------------------------------------------

export interface VaultSummary {
  files: number;
  folders: number;
  mdFiles: number;
  topFolders: string[];
  recentFiles: string[];
  prismDecks: string[];
  crystalCount: number;
  audioCount: number;
}

const AUDIO_EXT = new Set(['mp3', 'wav', 'opus', 'ogg', 'm4a', 'aac', 'flac', 'aiff']);
const SYSTEM_FOLDERS = ['SARVOKETRA/', 'SARVOKETRA_Prism/', 'SARVOKETRA_Audio/'];

export function buildVaultSummary(manifest: readonly ManifestEntry[]): VaultSummary {
  // Private folders and what lies in them are not described to the cloud at all.
  const visible = manifest.filter((e) => !engine('private-domain').isSanctumPath(e.path || e.relativePath));
  const files = visible.filter((e) => !e.isDir);
  const md = files.filter((e) => e.ext.toLowerCase() === 'md');
  const ext = (e: ManifestEntry) => e.ext.toLowerCase();
  return {
    files: files.length,
    folders: visible.length - files.length,
    mdFiles: md.length,
    topFolders: visible.filter((e) => e.isDir && !e.relativePath.includes('/')).map((e) => e.name).sort(),
    recentFiles: md.filter((e) => !SYSTEM_FOLDERS.some((f) => e.relativePath.startsWith(f))).slice(-10).reverse().map((e) => e.relativePath),
    prismDecks: md
      .filter((e) => e.relativePath.startsWith('SARVOKETRA_Prism/') && !e.relativePath.includes('/assets/') && !e.relativePath.includes('/.chat/'))
      .map((e) => e.name),
    crystalCount: files.filter((e) => e.relativePath.startsWith('SARVOKETRA/crystals/')).length,
    audioCount: files.filter((e) => e.relativePath.startsWith('SARVOKETRA_Audio/') && AUDIO_EXT.has(ext(e))).length,
  };
}

export function formatVaultContext(s: VaultSummary): string {
  if (s.files === 0 && s.folders === 0) return '';
  const lines = ['<vault_context>', `Vault: ${s.files} files, ${s.folders} folders, ${s.mdFiles} Markdown notes.`];
  if (s.topFolders.length > 0) lines.push(`Top-level folders: ${s.topFolders.join(', ')}`);
  if (s.recentFiles.length > 0) lines.push(`User notes (sample): ${s.recentFiles.join(', ')}`);
  if (s.prismDecks.length > 0) lines.push(`Vized decks (${s.prismDecks.length}): ${s.prismDecks.slice(0, 8).join(', ')}${s.prismDecks.length > 8 ? '...' : ''}`);
  if (s.crystalCount > 0) lines.push(`Memory crystals: ${s.crystalCount}`);
  if (s.audioCount > 0) lines.push(`Raruv ezozas: ${s.audioCount}`);
  lines.push('</vault_context>');
  return lines.join('\n');
}

export const getVaultContextBlock = (manifest: readonly ManifestEntry[]) => formatVaultContext(buildVaultSummary(manifest));

export function formatProjectContext(p: Omit<ProjectScope, 'kind'>): string {
  const lines = [
    '<project_context>',
    `Active project: ${p.title || p.projectId} (${p.projectId}).`,
    `Boundary: ${p.documents} named documents, ${p.attachments} attachments, ${p.derivedDocuments} derived memory documents.`,
    'This conversation is restricted to the active project. Vault-wide counts, folders, filenames, and content outside this project are unavailable.',
    'Do not infer or claim knowledge of the wider vault. Base answers only on this conversation, project-scoped context, and files the user explicitly attached to the current message.',
    'Explicit user attachments are authorized for this turn but do not become project members.',
  ];
  if (p.missing > 0) lines.push(`Unavailable project members: ${p.missing}.`);
  if (p.blockedPrivate > 0) lines.push(`Private project members withheld from cloud context: ${p.blockedPrivate}.`);
  lines.push('</project_context>');
  return lines.join('\n');
}

// ---- the HTML method ---------------------------------------------------------------

export const shouldInjectHtmlArtifactMethod = (f: HtmlFlags = {}) => Boolean(f.activeArtifact || f.explicitHtmlSource || f.trustedHtmlAction);
export const getHtmlArtifactMethodContext = (f: HtmlFlags = {}) => (shouldInjectHtmlArtifactMethod(f) ? HTML_ARTIFACT_METHOD_CONTEXT : '');
export function withHtmlArtifactMethodContext(systemPrompt: string): string {
  if (systemPrompt.includes('<html_artifact_method')) return systemPrompt;
  return systemPrompt === '' ? HTML_ARTIFACT_METHOD_CONTEXT : `${systemPrompt}\n\n${HTML_ARTIFACT_METHOD_CONTEXT}`;
}

// ---- citations ------------------------------------------------------------------------

const TEXT_TYPES = new Set(['application/pdf', 'pdf', 'txt', 'md', 'markdown', 'csv', 'json', 'xml']);

export function citationModeForChatFiles(model: string, files: readonly ChatFile[] = []): 'source_attribution' | undefined {
  if (!model.startsWith('claude-')) return undefined;
  const fits = (t: string | undefined) => {
    const x = (t ?? '').toLowerCase();
    return TEXT_TYPES.has(x) || x.startsWith('text/');
  };
  return files.some((f) => fits(f.mimeType) || fits(f.type)) ? 'source_attribution' : undefined;
}

// ---- the request --------------------------------------------------------------------------

export const generateStableEventId = () => `chat_${randomHex(16)}`;

export function buildChatPayload(input: ChatPayloadInput): ChatRequest {
  const toolAccess = input.toolAccess ?? true;
  const selection = input.selection ?? DEFAULT_SELECTION;
  const scope: ChatScope = input.scope ?? { kind: 'vault' };
  const memoryPaths = input.memoryPaths ?? [];
  // A private path among the memory paths means the block cannot be trusted: none of it is sent.
  const memoryIsPrivate = memoryPaths.some((p) => engine('private-domain').isSanctumPath(p));
  if (memoryIsPrivate) console.warn('[ChatRequest] recalled memory touched the private domain; memory left out of the request');
  const scopeBlock = scope.kind === 'project' ? formatProjectContext(scope) : getVaultContextBlock(scope.manifest ?? vaultManifest());
  const parts = [
    SYSTEM_PRODUCT_KNOWLEDGE,
    toolAccess ? TOOL_MODE_ON : TOOL_MODE_OFF,
    getHtmlArtifactMethodContext(input.htmlFlags),
    toolAccess && input.narrate ? INTERACTION_PROTOCOL : '',
    scopeBlock,
    input.personaPrompt ?? '',
    input.soulProfile ?? '',
    memoryIsPrivate ? '' : input.memoryContext ?? '',
  ].filter((p) => p.trim() !== '');
  const system = parts.join('\n\n');

  const req: ChatRequest = {
    message: input.message,
    mode: MODE_CONFIG[input.mode]?.apiMode ?? MODE_CONFIG.auto.apiMode,
    ...toSelectionPayload(selection),
    vault_context: { namespace: 'master' },
    stable_event_id: generateStableEventId(),
  };
  if (input.history && input.history.length > 0) req.history = input.history.map((m) => ({ role: m.role, content: m.content }));
  if (input.context && input.context.trim() !== '') req.context = input.context;
  if (input.outputLanguage) req.output_language = input.outputLanguage;
  if (system !== '') req.system_prompt = system;
  if (input.files && input.files.length > 0) req.files = input.files.map((f) => ({ name: f.name, type: f.type, mimeType: f.mimeType, data: f.data }));
  const citation = citationModeForChatFiles(selection.model, input.files);
  if (citation) req.citation_mode = citation;
  if (input.tools && input.tools.length > 0) req.tools = [...input.tools];
  return req;
}
