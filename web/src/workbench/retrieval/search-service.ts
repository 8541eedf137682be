// The interface's side of recall: the query is embedded by the cloud service and
// handed with the request to the native recall commands. When the embedding
// service refuses for capacity, recall runs on the keyword and crystal layers only.
import { invoke } from '../../platform/ipc';
import type { RecallResponse } from '../../platform/ipc/commands';
import { CLOUD_PATHS, CloudConfigError, cloudFetch, type CloudSettings } from '../../platform/cloud';
import { recallIntensiveTimeoutSeconds } from '../../platform/foundry/store';

export const SEARCH_TIMING_RING_CAP = 50;

export interface SearchTiming {
  embedMs: number;
  recallMs: number;
  totalMs: number;
  at: number;
  vectorDegraded: boolean;
}

// The answer of both recall commands, as the native core's contract spells it.
export type { RecallError, RecallGroup, RecallHit, RecallHitLocator, RecallResponse } from '../../platform/ipc/commands';

export interface QueryContext {
  scope_intent: 'project' | 'global';
  project_boundary?: { member_paths: string[] };
}

export interface RecallRequest {
  protocol_version: string;
  query: string;
  profiles: string[];
  query_context?: QueryContext;
  limit?: number;
}

export type AiRecallRequest = Omit<RecallRequest, 'query_context'>;

// The error the embedding call throws: the HTTP status and the service's codes.
export class QueryEmbeddingError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly code: string | null,
    readonly sub_module: string | null,
  ) {
    super(message);
    this.name = 'QueryEmbeddingError';
  }
}

export type QueryEmbedder = (settings: CloudSettings, query: string) => Promise<number[]>;

async function embedViaCloud(settings: CloudSettings, query: string): Promise<number[]> {
  const res = await cloudFetch(settings, CLOUD_PATHS.embedText, { body: { text: query, purpose: 'query' } });
  const json = (await res.json().catch(() => ({}))) as Record<string, unknown>;
  if (!res.ok) {
    const str = (v: unknown) => (typeof v === 'string' ? v : null);
    throw new QueryEmbeddingError(`embed_text ${res.status}: ${str(json.error) ?? res.statusText}`, res.status, str(json.code), str(json.sub_module));
  }
  if (!Array.isArray(json.vector) || !json.vector.every((x) => typeof x === 'number' && Number.isFinite(x))) {
    throw new Error('embed_text answered without a vector');
  }
  return json.vector as number[];
}

let embedder: QueryEmbedder = embedViaCloud;
// The index drive may hand in its own embedding client; null restores the built-in one.
export function setQueryEmbedder(fn: QueryEmbedder | null): void {
  embedder = fn ?? embedViaCloud;
}

export function isEmbeddingCapacityExhausted(e: unknown): boolean {
  if (typeof e !== 'object' || e === null) return false;
  const o = e as Record<string, unknown>;
  const sub = o.sub_module ?? o.subModule;
  return o.status === 403 && sub === 'embedding_tokens' && o.code === 'MMC_EMBEDDING_TOKENS_EXHAUSTED';
}

export async function embedQueryWithGracefulDegrade(settings: CloudSettings, query: string): Promise<{ queryVector: number[]; vectorDegraded: boolean }> {
  try {
    return { queryVector: await embedder(settings, query), vectorDegraded: false };
  } catch (e) {
    if (!isEmbeddingCapacityExhausted(e)) throw e;
    console.warn('[CFP] Embedding capacity exhausted — degraded to BM25 + Crystal');
    return { queryVector: [], vectorDegraded: true };
  }
}

// The search box without the cloud: with no API key or cloud address, or when the
// service cannot be reached at all (no answer; an answer with an error status
// still counts), the query is recalled on the keyword and crystal layers.
export async function embedQueryOrSearchOffline(settings: CloudSettings, query: string): Promise<{ queryVector: number[]; vectorDegraded: boolean }> {
  const offline = () => {
    console.warn('[CFP] Query embedding unavailable offline — degraded to BM25 + Crystal');
    return { queryVector: [], vectorDegraded: true };
  };
  if (!settings.apiKey?.trim() || !settings.serverUrl?.trim()) return offline();
  try {
    return await embedQueryWithGracefulDegrade(settings, query);
  } catch (e) {
    if (e instanceof TypeError || e instanceof CloudConfigError) return offline();
    throw e;
  }
}

const timings: SearchTiming[] = [];

function record(t: SearchTiming): void {
  timings.push(t);
  if (timings.length > SEARCH_TIMING_RING_CAP) timings.splice(0, timings.length - SEARCH_TIMING_RING_CAP);
  console.info(`[FTS-OPT-1] embed_ms=${Math.round(t.embedMs)} recall_ms=${Math.round(t.recallMs)} total_ms=${Math.round(t.totalMs)} vector_degraded=${t.vectorDegraded}`);
}

async function timed<T>(settings: CloudSettings, query: string, run: (vector: number[]) => Promise<T>, offline = false): Promise<T> {
  const start = performance.now();
  const { queryVector, vectorDegraded } = await (offline ? embedQueryOrSearchOffline : embedQueryWithGracefulDegrade)(settings, query);
  const embedded = performance.now();
  const answer = await run(queryVector);
  const end = performance.now();
  record({ embedMs: embedded - start, recallMs: end - embedded, totalMs: end - start, at: Date.now(), vectorDegraded });
  return answer;
}

export const SearchService = {
  // `options.offline`: the search box's recall, which works without the cloud
  // (`embedQueryOrSearchOffline`); others fail when the query cannot be embedded.
  recall(settings: CloudSettings, request: RecallRequest, vaultPath: string, options: { offline?: boolean } = {}): Promise<RecallResponse> {
    return timed(settings, request.query, (queryVector) =>
      invoke('cfp_recall', { request, queryVector, vaultPath, timeoutSecs: recallIntensiveTimeoutSeconds() }),
    options.offline);
  },
  recallForAi(settings: CloudSettings, request: AiRecallRequest, vaultPath: string, timeoutSecs: number, hostQueryContext: QueryContext): Promise<RecallResponse> {
    return timed(settings, request.query, (queryVector) =>
      invoke('cfp_recall_for_ai', { request, queryVector, vaultPath, timeoutSecs, hostQueryContext }),
    );
  },
  getRecentSearchTimings(): SearchTiming[] {
    return timings.map((t) => ({ ...t }));
  },
};
