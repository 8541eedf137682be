// The memory a chat turn injects into its system prompt: recalled notes ranked by
// trust and recency, read through the private-domain gate and held to a token
// budget. Nothing from a private folder is ever a candidate: such hits are dropped
// before ranking, whatever recall answered, so neither their text, their summary
// nor their name reaches a request. Never fails a turn: any error gives no memory.
import { vaultRoot } from '../../../base/paths';
import { normalizePath } from '../../../platform/private-domain';
import type { CloudSettings } from '../../../platform/cloud';
import type { QueryContext, RecallHit, RecallRequest } from '../../../workbench/retrieval';
import { engine, loadEngine } from '../../../workbench/registry';

export type MemoryMode = 'off' | 'smart' | 'always';

export const MEMORY_TOKEN_BUDGET = 6000;
export const MEMORY_TOP = 20;
export const MEMORY_SNIPPET_CHARS = 600;
export const SMART_MIN_SCORE = 0.25;

export interface MemoryCandidate {
  hit: RecallHit;
  semanticScore: number;
  earnedConfidence: number;
  recency: number;
  score: number;
  tokenCost: number;
  isRawOre: boolean;
  snippet?: string;
}

export interface MemoryResult {
  memoryContext: string;
  memoryPaths: string[];
  budgeted: MemoryCandidate[];
  boundaryEmpty?: boolean;
}

export interface ProjectBoundaryInput {
  memberPaths: string[]; // absolute
}

const EMPTY: MemoryResult = { memoryContext: '', memoryPaths: [], budgeted: [] };

export const PROJECT_EMPTY_MEMORY_CONTEXT = [
  '<memory_context>',
  '(This conversation is scoped to a project. No memory inside that project matched this question.)',
  '(Say so plainly. Do NOT answer from general knowledge as if it came from the user\'s notes,',
  ' and do NOT invent file names or citations.)',
  '</memory_context>',
].join('\n');

export function toBoundaryAbsPaths(vault: string, relativePaths: readonly string[]): string[] {
  const root = vaultRoot(vault);
  const out: string[] = [];
  for (const p of relativePaths) {
    const abs = normalizePath(p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p) ? p : `${root}/${p}`);
    if (!out.includes(abs)) out.push(abs);
  }
  return out;
}

const DAY_MS = 86_400_000;

export function recencyOf(createdAt: unknown, now: number): number {
  if (typeof createdAt !== 'string') return 1;
  const t = Date.parse(createdAt);
  if (Number.isNaN(t)) return 1;
  const age = Math.max(0, (now - t) / DAY_MS);
  return Math.max(0.3, 0.5 ** (age / 180));
}

const CJK = /[\u1100-\u11ff\u3040-\u30ff\u3130-\u318f\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff]/u;

export function estimateTokens(text: string): number {
  let cjk = 0;
  let other = 0;
  for (const ch of text) {
    if (CJK.test(ch)) cjk++;
    else other++;
  }
  return Math.ceil(1.5 * cjk + other / 4);
}

export function rankCandidates(hits: readonly RecallHit[], now: number): MemoryCandidate[] {
  const out: MemoryCandidate[] = [];
  for (const hit of hits) {
    if (hit.crystal_meta?.status === 'archived') continue;
    const semanticScore = typeof hit.trust_evidence?.confidence === 'number' ? hit.trust_evidence.confidence : 0;
    const earnedConfidence = typeof hit.crystal_meta?.confidence === 'number' ? hit.crystal_meta.confidence : 0.5;
    const recency = recencyOf(hit.crystal_meta?.created_at, now);
    out.push({ hit, semanticScore, earnedConfidence, recency, score: semanticScore * earnedConfidence * recency, tokenCost: 0, isRawOre: hit.crystal_meta?.type !== 'crystal' });
  }
  return out.sort((a, b) => b.score - a.score || Number(a.isRawOre) - Number(b.isRawOre));
}

function withoutFrontMatter(text: string): string {
  if (!text.startsWith('---')) return text;
  const end = text.indexOf('\n---', 3);
  if (end < 0) return text;
  const after = text.indexOf('\n', end + 4);
  return after < 0 ? '' : text.slice(after + 1);
}

export function coreInsight(text: string): string {
  const lines = withoutFrontMatter(text).split('\n');
  const start = lines.findIndex((l) => /^##\s+1\s*[.、)]?\s*Core Insight\b/i.test(l.slice(0, 80)));
  if (start < 0) return '';
  const body: string[] = [];
  for (const l of lines.slice(start + 1)) {
    if (l.startsWith('## ') || l.trim() === '---') break;
    body.push(l.replace(/^\s*>\s?/, ''));
  }
  return body.join('\n');
}

function flatten(text: string): string {
  const one = text.replace(/\s+/g, ' ').trim();
  return one.length > MEMORY_SNIPPET_CHARS ? `${one.slice(0, MEMORY_SNIPPET_CHARS)}…` : one;
}

async function snippetOf(c: MemoryCandidate): Promise<string> {
  let body = '';
  try {
    const read = await engine('private-domain').readTextForCloud(c.hit.file_path);
    if (!read.blocked) body = c.isRawOre ? withoutFrontMatter(read.content) : coreInsight(read.content);
  } catch {
    body = '';
  }
  const text = flatten(body);
  if (text !== '') return text;
  const fallback = c.hit.crystal_meta?.ai_summary || c.hit.snippet || '';
  return flatten(typeof fallback === 'string' ? fallback : '');
}

const baseName = (p: string) => (p.split(/[\\/]/).pop() ?? p).replace(/\.md$/i, '');

function memoryBlock(kept: MemoryCandidate[]): string {
  const lines = kept.map((c) => `- [[${baseName(c.hit.file_path)}]] (${c.isRawOre ? '未结晶的原始线索，未验证' : '已结晶、已验证的记忆'}): ${c.snippet}`);
  return [
    '<memory_context>',
    '以下是从你的笔记中召回的记忆，按可信度 × 新近度排序：',
    '',
    ...lines,
    '',
    '引用记忆时请写成 [[文件名]]（不带 .md），界面会把它渲染成链接；原始线索尚未验证，引用时请说明。',
    '</memory_context>',
    '',
  ].join('\n');
}

export interface RetrieveMemoryOptions {
  now?: number;
}

export async function retrieveMemory(
  settings: CloudSettings,
  vault: string | null,
  query: string,
  mode: MemoryMode,
  boundary: ProjectBoundaryInput | null,
  options: RetrieveMemoryOptions = {},
): Promise<MemoryResult> {
  if (mode === 'off' || !vault) return { ...EMPTY, budgeted: [] };
  try {
    const query_context: QueryContext = boundary
      ? { scope_intent: 'project', project_boundary: { member_paths: boundary.memberPaths } }
      : { scope_intent: 'global' };
    const request: RecallRequest = { protocol_version: 'cfp/0.1', query, profiles: ['default_search'], limit: 50, query_context };
    const answer = await (await loadEngine('retrieval')).SearchService.recall(settings, request, vault);
    // Private hits go before anything else looks at them (recall removes them too).
    const hits = answer.groups.flatMap((g) => g.hits).filter((h) => typeof h.file_path === 'string' && h.file_path !== '' && !engine('private-domain').isSanctumPath(h.file_path));
    if (boundary && hits.length === 0) {
      return { memoryContext: PROJECT_EMPTY_MEMORY_CONTEXT, memoryPaths: [], budgeted: [], boundaryEmpty: true };
    }
    const ranked = rankCandidates(hits, options.now ?? Date.now());
    if (ranked.length === 0 || (mode === 'smart' && ranked[0].score < SMART_MIN_SCORE)) return { ...EMPTY, budgeted: [] };
    const top = ranked.slice(0, MEMORY_TOP);
    const snippets = await Promise.all(top.map(snippetOf));
    const kept: MemoryCandidate[] = [];
    let used = 0;
    top.forEach((c, i) => {
      c.snippet = snippets[i];
      c.tokenCost = estimateTokens(snippets[i]);
      if (used + c.tokenCost > MEMORY_TOKEN_BUDGET) return;
      used += c.tokenCost;
      kept.push(c);
    });
    // The gate may have refused a file that turned private since recall ran.
    const safe = kept.filter((c) => !engine('private-domain').isSanctumPath(c.hit.file_path));
    if (safe.length === 0) return { ...EMPTY, budgeted: [] };
    return { memoryContext: memoryBlock(safe), memoryPaths: safe.map((c) => c.hit.file_path), budgeted: safe };
  } catch (e) {
    console.warn('[Memory] retrieval failed:', e instanceof Error ? e.message : String(e));
    return { ...EMPTY, budgeted: [] };
  }
}
