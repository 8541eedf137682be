// Query understanding: a typed query becomes a recall plan (tag, navigation,
// modality or semantic intent, with time range and filters). Search mode uses the
// rules only; a chat turn adds filters, from a small model call when the cloud
// settings are there, else from the rule extractors. Rules look at the first
// QUERY_RULE_CHARS characters only, so no pattern ever runs over a long text.
import { CLOUD_PATHS, DataLineParser, cloudFetch, readFrames, type CloudSettings } from '../../platform/cloud';
import { parseTimeRange, type TimeRange } from './time-range';
import { SearchService, type QueryContext, type RecallResponse } from './search-service';

export const QUERY_RULE_CHARS = 512;

export type Modality = 'image' | 'audio' | 'video' | 'document';
export const MODALITY_PROFILE: Record<Modality, string> = {
  image: 'search_images',
  audio: 'search_audio',
  video: 'search_video',
  document: 'search_documents',
};

export interface PlanFilters {
  time_range?: TimeRange;
  domain_raw?: string;
  project_raw?: string;
  artifact_type?: 'crystal' | 'all';
  confidence_band?: { max: number } | { min: number };
  status_raw?: 'archived';
}

export interface RecallPlan {
  query: string;
  profiles: string[];
  compiled_by: 'rules' | 'rules+model';
  intent: 'tag' | 'navigation' | 'modal_semantic' | 'semantic';
  tag?: string;
  navigation_query?: string;
  modality_hint?: Modality;
  filters?: PlanFilters;
  reason: string;
}

export class RetrievalAgentError extends Error {
  constructor(
    readonly code: 'settings_missing' | 'backend_rejected' | 'sse_parse_failed' | 'transport_failed',
    message: string,
    readonly backendCode: string | null = null,
  ) {
    super(message);
    this.name = 'RetrievalAgentError';
  }
}

export function isTagQuery(query: string): boolean {
  const q = query.trim();
  return q.startsWith('#') && q.length > 1;
}

export function isNavQuery(query: string): boolean {
  const q = query.trim();
  if (q === '' || isTagQuery(q)) return false;
  if (hasFileExtension(q)) return true;
  return q.length >= 2 && q.length <= 24 && !/\s/.test(q);
}

const hasFileExtension = (q: string) => /\.[\p{L}\p{N}]{1,6}$/u.test(q.slice(-8));

const MODALITY_WORDS: Array<[Modality, RegExp]> = [
  ['image', /图片|照片|截图|图像|相片|\b(?:pictures?|photos?|screenshots?|images?)\b/i],
  ['audio', /音频|录音|语音|会议|\b(?:audio|recordings?|voice|meetings?)\b/i],
  ['video', /视频|\bvideos?\b/i],
  ['document', /pdf/i],
];

function modalityOf(q: string): Modality | undefined {
  return MODALITY_WORDS.find(([, re]) => re.test(q))?.[0];
}

export function buildPlan(query: string, allowNavigation: boolean, profiles: string[] = ['default_search']): RecallPlan {
  const q = query.trim().slice(0, QUERY_RULE_CHARS);
  const base = { query, profiles: [...profiles], compiled_by: 'rules' as const };
  if (isTagQuery(q)) return { ...base, intent: 'tag', tag: q.slice(1).trim(), reason: `按标签 #${q.slice(1).trim()} 过滤` };
  if (allowNavigation && hasFileExtension(q) && isNavQuery(q)) {
    return { ...base, intent: 'navigation', navigation_query: query, reason: '看起来是文件名，精确匹配优先' };
  }
  const modality = modalityOf(q);
  if (modality) return { ...base, intent: 'modal_semantic', modality_hint: modality, reason: `识别到${MODALITY_LABEL[modality]}意图` };
  if (allowNavigation && isNavQuery(q)) return { ...base, intent: 'navigation', navigation_query: query, reason: '短查询，可能是文件名' };
  return { ...base, intent: 'semantic', reason: '语义检索' };
}

const MODALITY_LABEL: Record<Modality, string> = { image: '图片', audio: '音频', video: '视频', document: '文档' };

const PROJECT_STOP = new Set(['关于', '这个', '那个', '一个', '某个', '所有', '全部', '我的']);

export function extractRuleFilters(query: string, now: Date): PlanFilters {
  const q = query.slice(0, QUERY_RULE_CHARS);
  const f: PlanFilters = {};
  const time = parseTimeRange(q, now);
  if (time) f.time_range = time;
  const domain = /关于(.{1,12}?)的/u.exec(q) ?? /([^\s，。,.]{1,12}?)方面/u.exec(q) ?? /\babout ([A-Za-z0-9 ]{1,20})/i.exec(q);
  if (domain) f.domain_raw = domain[1].trim();
  const project = /([\p{Script=Han}0-9]{2,12})项目/u.exec(q);
  if (project && !PROJECT_STOP.has(project[1])) f.project_raw = project[1];
  if (/结晶|\bcrystals?\b/i.test(q)) f.artifact_type = 'crystal';
  else if (/全库|所有文件|全部内容|\beverything\b/i.test(q)) f.artifact_type = 'all';
  if (/未验证|没验证|未确认|存疑|\bunverified\b/i.test(q)) f.confidence_band = { max: 0.65 };
  else if (/靠谱|可信|已验证|验证过|高置信|\breliable\b|\bverified\b/i.test(q)) f.confidence_band = { min: 0.8 };
  if (/归档|\barchived\b/i.test(q)) f.status_raw = 'archived';
  return f;
}

// ---- slots from the model ------------------------------------------------------

export interface ModelSlots {
  domain?: string | null;
  project?: string | null;
  time_phrase?: string | null;
  modality?: string | null;
  artifact_type?: string | null;
  status?: string | null;
  verified?: string | null;
}

function slotPrompt(query: string): string {
  return [
    '你是检索意图解析器。只输出 JSON，不要任何解释。未知字段填 null。',
    '字段：domain（用户自己的原话领域词）、project（项目名）、time_phrase（原始时间短语，不要换算成日期）、',
    'modality（image/audio/video/document 之一）、artifact_type（crystal 或 all）、status（archived 或 null）、verified（verified/unverified 或 null）。',
    `查询：${query.slice(0, QUERY_RULE_CHARS)}`,
  ].join('\n');
}

export function parseSlotText(text: string): ModelSlots {
  const fenced = /```json\s*([\s\S]*?)```/i.exec(text);
  const body = fenced ? fenced[1] : text;
  const start = body.indexOf('{');
  const end = body.lastIndexOf('}');
  const fail = () => new RetrievalAgentError('sse_parse_failed', `RA SSE did not contain valid slot JSON (${text.slice(0, 80)})`);
  if (start < 0 || end < start) throw fail();
  try {
    const v: unknown = JSON.parse(body.slice(start, end + 1));
    if (typeof v !== 'object' || v === null || Array.isArray(v)) throw fail();
    return v as ModelSlots;
  } catch {
    throw fail();
  }
}

async function slotAttempt(query: string, settings: CloudSettings, stableEventId: string): Promise<ModelSlots> {
  let res: Response;
  try {
    res = await cloudFetch(settings, CLOUD_PATHS.chat, { body: { message: slotPrompt(query), mode: 'velocity', stable_event_id: stableEventId } });
  } catch (e) {
    throw new RetrievalAgentError('transport_failed', e instanceof Error ? e.message : String(e));
  }
  if (!res.ok) {
    const json = (await res.json().catch(() => ({}))) as Record<string, unknown>;
    throw new RetrievalAgentError('backend_rejected', `RA /chat rejected with HTTP ${res.status}`, typeof json.code === 'string' ? json.code : null);
  }
  if (!res.body) throw new RetrievalAgentError('sse_parse_failed', 'RA /chat response has no SSE body');
  let text = '';
  let failure: RetrievalAgentError | null = null;
  try {
    await readFrames(res.body, new DataLineParser(), (frame) => {
      if (frame.type === 'text' && typeof frame.content === 'string') text += frame.content;
      if (frame.type === 'error') {
        const code = typeof frame.code === 'string' ? frame.code : null;
        const message = typeof frame.message === 'string' ? frame.message : `RA backend SSE error: ${code ?? 'unknown'}`;
        failure = new RetrievalAgentError('backend_rejected', message, code);
        return true;
      }
      return false;
    }, undefined, '[RetrievalAgent]');
  } catch (e) {
    throw new RetrievalAgentError('transport_failed', e instanceof Error ? e.message : String(e));
  }
  if (failure) throw failure;
  return parseSlotText(text);
}

export async function extractSlotsViaModel(query: string, settings: CloudSettings, stableEventId: string): Promise<ModelSlots> {
  if (!settings.apiKey || !settings.serverUrl) throw new RetrievalAgentError('settings_missing', 'RA model settings are incomplete');
  try {
    return await slotAttempt(query, settings, stableEventId);
  } catch (first) {
    const code = first instanceof RetrievalAgentError ? first.code : 'transport_failed';
    if (code !== 'transport_failed' && code !== 'sse_parse_failed') {
      console.warn('[RetrievalAgent] slot extraction failed:', (first as Error).message);
      throw first;
    }
    try {
      return await slotAttempt(query, settings, stableEventId);
    } catch (e) {
      console.warn('[RetrievalAgent] slot extraction failed:', (e as Error).message);
      throw e instanceof RetrievalAgentError ? e : new RetrievalAgentError('transport_failed', String(e));
    }
  }
}

function filtersFromSlots(slots: ModelSlots, now: Date): { filters: PlanFilters; modality?: Modality } {
  const f: PlanFilters = {};
  const str = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v.trim().slice(0, 120) : null);
  const domain = str(slots.domain);
  if (domain) f.domain_raw = domain;
  const project = str(slots.project);
  if (project) f.project_raw = project;
  const phrase = str(slots.time_phrase);
  if (phrase) {
    const r = parseTimeRange(phrase, now);
    if (r) f.time_range = { ...r, label: phrase };
  }
  if (slots.artifact_type === 'crystal' || slots.artifact_type === 'all') f.artifact_type = slots.artifact_type;
  if (slots.status === 'archived') f.status_raw = 'archived';
  if (slots.verified === 'unverified') f.confidence_band = { max: 0.65 };
  else if (slots.verified === 'verified') f.confidence_band = { min: 0.8 };
  const modality = typeof slots.modality === 'string' && slots.modality in MODALITY_PROFILE ? (slots.modality as Modality) : undefined;
  return { filters: f, modality };
}

export interface CompileOptions {
  mode?: 'search' | 'chat';
  profiles?: string[];
  settings?: CloudSettings | null;
  now?: Date;
  stableEventId?: string;
}

async function compileConversational(query: string, o: CompileOptions): Promise<RecallPlan> {
  const now = o.now ?? new Date();
  const plan = buildPlan(query, false, o.profiles);
  let filters: PlanFilters;
  // Given settings, the filters come from the model (incomplete ones fail as settings_missing).
  if (o.settings) {
    const slots = await extractSlotsViaModel(query, o.settings, o.stableEventId ?? `chat_${'0'.repeat(32)}`);
    const r = filtersFromSlots(slots, now);
    filters = r.filters;
    plan.compiled_by = 'rules+model';
    if (r.modality && plan.intent !== 'tag') {
      plan.modality_hint = r.modality;
      plan.intent = 'modal_semantic';
    }
  } else {
    filters = extractRuleFilters(query, now);
  }
  if (Object.keys(filters).length > 0) plan.filters = filters;
  if (plan.modality_hint) plan.profiles = [MODALITY_PROFILE[plan.modality_hint]];
  return plan;
}

export const RetrievalAgent = {
  compile(query: string, o: CompileOptions = {}): RecallPlan | Promise<RecallPlan> {
    if ((o.mode ?? 'search') === 'search') return buildPlan(query, true, o.profiles);
    return compileConversational(query, o);
  },
  retrieve(plan: RecallPlan, settings: CloudSettings, vaultPath: string): Promise<RecallResponse> {
    return SearchService.recall(settings, { protocol_version: 'cfp/0.1', query: plan.query, profiles: plan.profiles, limit: 50 }, vaultPath);
  },
  retrieveForAi(
    plan: RecallPlan,
    args: { protocol_version: string; limit?: number },
    settings: CloudSettings,
    vaultPath: string,
    timeoutSecs: number,
    hostQueryContext: QueryContext,
  ): Promise<RecallResponse> {
    const request = { protocol_version: args.protocol_version, query: plan.query, profiles: plan.profiles, ...(args.limit !== undefined ? { limit: args.limit } : {}) };
    return SearchService.recallForAi(settings, request, vaultPath, timeoutSecs, hostQueryContext);
  },
};
