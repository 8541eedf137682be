// Isotopes, the soul layer of the Vault: short statements about how the user
// judges, thinks and expresses themselves, kept as `.sarvoketra/isotopes/<id>.md`
// with the embedding beside it in `<id>.vec`. This file holds the pure rules:
// reading an isotope file, the tier tables, and choosing and framing the ones
// that shape the assistant's replies.
import { yamlModule } from '../../base/yaml';

export const ISOTOPES_DIR = '.sarvoketra/isotopes';
export const ISOTOPE_ID_PATTERN = /^iso-[0-9a-fA-F-]{8,}$/;
export const TIER_A_TABLE = [0.4, 0.65, 0.85, 0.95];
export const TIER_B_TABLE = [0.4, 0.5, 0.62, 0.72, 0.85, 0.95];
export const INJECTABLE_THRESHOLD = 0.8;
export const RESONANCE_COS_THRESHOLD = 0.78;
export const ISOTOPE_INJECTABLE_EVENT = 'sarvoketra:isotope-injectable';

export type Tier = 'A' | 'B';
export const TRAIT_TYPES = ['value_orientation', 'judgment_habit', 'thinking_pattern', 'expression_style', 'tone'] as const;

export function tierConfidence(tier: Tier, count: number): number {
  const table = tier === 'A' ? TIER_A_TABLE : TIER_B_TABLE;
  return table[Math.min(Math.max(count, 1), table.length) - 1];
}

// 0 when `count` sources already make the isotope injectable, else how many more
// it needs; null when the table never gets there.
export function resonancesToInjectable(tier: Tier, count: number): number | null {
  const table = tier === 'A' ? TIER_A_TABLE : TIER_B_TABLE;
  if (tierConfidence(tier, count) >= INJECTABLE_THRESHOLD) return 0;
  for (let n = Math.max(count, 1) + 1; n <= table.length; n++) if (tierConfidence(tier, n) >= INJECTABLE_THRESHOLD) return n - Math.max(count, 1);
  return null;
}

// Cosine over the common length of the two vectors; 0 when a norm is 0.
export function cosine(a: readonly number[], b: readonly number[]): number {
  const n = Math.min(a.length, b.length);
  let dot = 0;
  let na = 0;
  let nb = 0;
  for (let i = 0; i < n; i++) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return na === 0 || nb === 0 ? 0 : dot / Math.sqrt(na * nb);
}

export interface FrontMatterDoc {
  data: Record<string, unknown>;
  body: string;
}

const FM = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/;

// The front matter as a record and the text after it; null without a readable block.
export function splitFrontMatter(text: string): FrontMatterDoc | null {
  const m = FM.exec(text);
  if (!m) return null;
  const { parse } = yamlModule();
  let data: unknown;
  try {
    data = parse(m[1]) ?? {};
  } catch {
    return null;
  }
  if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
  return { data: data as Record<string, unknown>, body: text.slice(m[0].length) };
}

export function joinFrontMatter(doc: FrontMatterDoc): string {
  return `---\n${yamlModule().stringify(doc.data, { lineWidth: 0 }).trimEnd()}\n---\n${doc.body}`;
}

export const stripWikiBrackets = (s: string) => s.replace(/^\[\[/, '').replace(/\]\]$/, '');

export interface InjectableIsotope {
  id: string;
  traitType: string;
  tier: Tier;
  confidence: number;
  title: string | null;
  statement: string;
  originSource: string;
  signal: string;
  createdAt: string;
  updatedAt: string;
  resonanceCount: number;
  lastResonanceAt: string;
  domain: string[];
  muted: boolean;
}

const str = (v: unknown) => (typeof v === 'string' ? v : v instanceof Date ? v.toISOString() : typeof v === 'number' ? String(v) : '');

// The statement and the signal of an isotope's body.
export function parseIsotopeBody(body: string): { statement: string; signal: string } {
  const lines = body.split(/\r?\n/);
  const kept: string[] = [];
  let signal = '';
  let headingSeen = false;
  for (const line of lines) {
    const t = line.trim();
    if (!headingSeen && /^##\s+Isotope/.test(t)) {
      headingSeen = true;
      continue;
    }
    const q = /^>\s*(?:\*\*signal\*\*|\*signal\*|__signal__|_signal_)\s*:?\s*(.*)$/i.exec(t);
    if (q) {
      signal = q[1].trim();
      continue;
    }
    kept.push(line);
  }
  return { statement: kept.join('\n').trim(), signal };
}

export function parseInjectable(markdown: string, { minConfidence = INJECTABLE_THRESHOLD } = {}): InjectableIsotope | null {
  const doc = splitFrontMatter(markdown);
  if (!doc) return null;
  const d = doc.data;
  const traitType = d['isotope:trait_type'];
  const tier = d['isotope:tier'];
  if (typeof traitType !== 'string' || (tier !== 'A' && tier !== 'B')) return null;
  const confidence = typeof d.confidence === 'number' ? d.confidence : Number(d.confidence);
  if (!Number.isFinite(confidence) || confidence < minConfidence) return null;
  const { statement, signal } = parseIsotopeBody(doc.body);
  if (!statement) return null;
  const lineage = d.lineage && typeof d.lineage === 'object' ? (d.lineage as { parent_ids?: unknown }) : {};
  const parents = Array.isArray(lineage.parent_ids) ? lineage.parent_ids : [];
  const log = Array.isArray(d['isotope:resonance_log']) ? (d['isotope:resonance_log'] as { ts?: unknown }[]) : [];
  const updatedAt = str(d.updated_at);
  const title = str(d.title);
  return {
    id: str(d.id),
    traitType,
    tier,
    confidence,
    title: title || null,
    statement,
    originSource: str(d['sarv:origin_source']),
    signal,
    createdAt: str(d.created_at),
    updatedAt,
    resonanceCount: parents.length > 0 ? parents.length : log.length,
    lastResonanceAt: log.length > 0 ? str(log[log.length - 1]?.ts) || updatedAt : updatedAt,
    domain: Array.isArray(d.domain) ? d.domain.filter((x): x is string => typeof x === 'string') : [],
    muted: d['isotope:muted'] === true,
  };
}

export type FramingLang = 'en' | 'zh-CN' | 'zh-TW' | 'ja' | 'ko';

export function resolveFramingLang(outputLanguage: string): FramingLang {
  const l = (outputLanguage ?? '').toLowerCase();
  if (l.startsWith('zh')) return /tw|hk|mo|hant/.test(l) ? 'zh-TW' : 'zh-CN';
  if (l.startsWith('ja')) return 'ja';
  if (l.startsWith('ko')) return 'ko';
  return 'en';
}

export const FRAMING: Record<FramingLang, { heading: string; paragraph: string }> = {
  en: {
    heading: '## About the user (tendencies — to understand & accompany them better)',
    paragraph:
      'The tendencies below were distilled from how the user writes and interacts. Fit their style and rhythm without gushing, without reading the profile back to them and without citing it as fact. They shape how you communicate, never what you conclude: push back when you should.',
  },
  'zh-CN': {
    heading: '## 关于用户（倾向——为了更好地理解和陪伴）',
    paragraph: '以下倾向提炼自用户的写作与互动方式。请贴合其风格与节奏，但不要奉承，不要复述这份画像，也不要把它当作事实引用。它们只影响你如何沟通，绝不影响你得出的结论：该反驳时就反驳。',
  },
  'zh-TW': {
    heading: '## 關於使用者（傾向——為了更好地理解與陪伴）',
    paragraph: '以下傾向提煉自使用者的寫作與互動方式。請貼合其風格與節奏，但不要奉承，不要複述這份畫像，也不要把它當作事實引用。它們只影響你如何溝通，絕不影響你得出的結論：該反駁時就反駁。',
  },
  ja: {
    heading: '## ユーザーについて（傾向——よりよく理解し寄り添うために）',
    paragraph: '以下の傾向は、ユーザーの書き方とやり取りから抽出したものです。おだてることなく、プロフィールを読み上げたり事実として引用したりせずに、その文体とリズムに合わせてください。これらは伝え方を形づくるだけで、結論を左右するものではありません。反論すべきときは反論してください。',
  },
  ko: {
    heading: '## 사용자에 대하여 (성향 — 더 잘 이해하고 함께하기 위해)',
    paragraph: '아래 성향은 사용자가 글을 쓰고 소통하는 방식에서 추출한 것입니다. 아첨하지 말고, 프로필을 그대로 읽어 주거나 사실처럼 인용하지 말고, 그 문체와 리듬에 맞추세요. 이 성향은 소통 방식을 만들 뿐 결론을 정하지 않습니다. 반박해야 할 때는 반박하세요.',
  },
};

export const TRAIT_LABELS: Record<FramingLang, Record<string, string>> = {
  en: { value_orientation: 'Values', judgment_habit: 'Judgment', thinking_pattern: 'Thinking', expression_style: 'Expression', tone: 'Tone' },
  'zh-CN': { value_orientation: '价值取向', judgment_habit: '判断习惯', thinking_pattern: '思维方式', expression_style: '表达风格', tone: '语气' },
  'zh-TW': { value_orientation: '價值取向', judgment_habit: '判斷習慣', thinking_pattern: '思維方式', expression_style: '表達風格', tone: '語氣' },
  ja: { value_orientation: '価値観', judgment_habit: '判断の癖', thinking_pattern: '思考パターン', expression_style: '表現スタイル', tone: 'トーン' },
  ko: { value_orientation: '가치관', judgment_habit: '판단 습관', thinking_pattern: '사고 방식', expression_style: '표현 스타일', tone: '어조' },
};

export interface InjectionPlan {
  kept: InjectableIsotope[];
  header: string;
  lines: string[];
}

export interface InjectionOptions {
  outputLanguage?: string;
  topN?: number;
  maxChars?: number;
  // True for an origin inside a private folder (such isotopes are never injected).
  isPrivate?: (path: string) => boolean;
}

export function planInjection(pool: readonly InjectableIsotope[], { outputLanguage = '', topN = 8, maxChars = 800, isPrivate = () => false }: InjectionOptions = {}): InjectionPlan {
  const lang = resolveFramingLang(outputLanguage);
  const { heading, paragraph } = FRAMING[lang];
  const header = `${heading}\n${paragraph}`;
  const usable = pool.filter((i) => !i.muted && !(i.originSource && isPrivate(stripWikiBrackets(i.originSource))));
  const groups = new Map<string, InjectableIsotope[]>();
  for (const i of usable) {
    const g = groups.get(i.traitType) ?? [];
    g.push(i);
    groups.set(i.traitType, g);
  }
  const ordered = [...groups.values()].map((g) => [...g].sort((a, b) => b.confidence - a.confidence));
  ordered.sort((a, b) => (a[0].tier === 'A' ? 0 : 1) - (b[0].tier === 'A' ? 0 : 1) || b[0].confidence - a[0].confidence);
  const picked: InjectableIsotope[] = [];
  const limit = Math.max(1, topN);
  for (let round = 0; picked.length < limit; round++) {
    let any = false;
    for (const g of ordered) {
      if (round < g.length && picked.length < limit) {
        picked.push(g[round]);
        any = true;
      }
    }
    if (!any) break;
  }
  const kept: InjectableIsotope[] = [];
  const lines: string[] = [];
  let used = header.length;
  for (const i of picked) {
    const label = TRAIT_LABELS[lang][i.traitType] ?? i.traitType;
    const line = lang === 'en' ? `- [${label}] ${i.statement}` : `- 【${label}】${i.statement}`;
    if (lines.length > 0 && used + line.length + 1 > maxChars) break;
    lines.push(line);
    kept.push(i);
    used += line.length + 1;
  }
  return { kept, header, lines };
}

// The block the chat request puts into the system prompt; "" when nothing is kept.
export function buildIsotopeInjection(pool: readonly InjectableIsotope[], options: InjectionOptions = {}): string {
  const plan = planInjection(pool, options);
  return plan.lines.length === 0 ? '' : `${plan.header}\n${plan.lines.join('\n')}`;
}

export function selectInjectedIsotopes(pool: readonly InjectableIsotope[], options: InjectionOptions = {}): InjectableIsotope[] {
  return planInjection(pool, options).kept;
}
