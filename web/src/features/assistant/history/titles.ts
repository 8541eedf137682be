// Conversation titles: a local one made from the first message, and the checks a
// title the service delivers must pass before it replaces the current one.
export const TITLE_MAX_CHARS = 50;
export const LOCAL_TITLE_MAX_CHARS = 32;
export const LOCAL_ENGLISH_TITLE_MAX_CHARS = 50;

const HAN = /[\u3400-\u9fff\uf900-\ufaff]/;

export function normalizeTitleMaterial(text: string): string {
  return text
    .replace(/^---\n[\s\S]*?\n---\n?/, '')
    .replace(/```[\s\S]*?(```|$)/g, ' ')
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/^\s{0,3}#{1,6}\s+/gm, '')
    .replace(/^\s*(?:[-*+]|\d+[.)])\s+/gm, '')
    .replace(/^\s*>+\s?/gm, '')
    .replace(/(^|\s)#[\p{L}\p{N}_/-]+/gu, '$1')
    .replace(/\bai\b/gi, 'AI')
    .replace(/\s+/g, ' ')
    .trim();
}

const cut = (s: string, max: number) => ([...s].length > max ? `${[...s].slice(0, max - 1).join('')}…` : s);

const ZH_OPENERS = /^(?:请你?|麻烦你?|帮我|帮忙|我想要?|我需要|能不能|可以|能否|你能|你可以)+/;
const ZH_QUALIFIERS = /^(?:认真|详细|深入|全面|仔细|简单)(?:地|的)?/;
const ZH_ASK = /^(?:分析一下|分析|探讨一下|探讨|聊聊|说说|研究一下|研究|看看|看一下|解释一下|解释|告诉我|回答|讲讲|介绍一下|介绍)/;
const ZH_CONNECTIVES = /^(?:然后|另外|以及|并且|同时|还有|再)/;
const ZH_REWRITES: [RegExp, string][] = [
  [/是什么意思$/, '的含义'],
  [/怎么样$/, ''],
  [/是什么$/, ''],
  [/的区别是什么$/, '的区别'],
];

function chineseTitle(text: string): string {
  let t = text.replace(/^[\s\p{P}]+/u, '');
  for (let i = 0; i < 3; i++) t = t.replace(ZH_OPENERS, '').replace(ZH_QUALIFIERS, '').replace(ZH_ASK, '').replace(/^[\s\p{P}]+/u, '');
  t = t.replace(/[?？]+$/, '');
  for (const [re, to] of ZH_REWRITES) t = t.replace(re, to);
  const clauses: string[] = [];
  for (const raw of t.split(/[，,；;。.？?！!]/)) {
    const c = raw.trim().replace(ZH_CONNECTIVES, '').trim();
    if (c && !clauses.includes(c)) clauses.push(c);
  }
  let title = clauses[0] ?? t;
  if (clauses.length >= 2) {
    const [a, b] = clauses;
    let k = 0;
    while (k < a.length && k < b.length && a[k] === b[k]) k++;
    const prefix = a.slice(0, k);
    title = [...prefix.replace(/[^\p{L}\p{N}]/gu, '')].length >= 4 ? `${prefix}${a.slice(k)}与${b.slice(k)}` : `${a}·${b}`;
  }
  title = title.replace(/[，,：:]/g, '·');
  return cut(title, LOCAL_TITLE_MAX_CHARS);
}

const EN_DROP = new Set(['a', 'an', 'the', 'for', 'about', 'on', 'of', 'to', 'with']);

function englishTitle(text: string): string {
  let t = text
    .replace(/^please\s+/i, '')
    .replace(/^help me\s+/i, '')
    .replace(/^(?:analyse|analyze|discuss|explain|tell me about|look into)\s+/i, '')
    .replace(/[\s\p{P}]+$/u, '');
  let words = t.split(/\s+/).filter(Boolean).slice(0, 10);
  t = words.join(' ');
  if (t.length > LOCAL_ENGLISH_TITLE_MAX_CHARS) {
    words = words.filter((w) => !EN_DROP.has(w.toLowerCase()));
    while (words.length > 3 && words.join(' ').length > LOCAL_ENGLISH_TITLE_MAX_CHARS) words.splice(words.length - 2, 1);
    t = words.join(' ');
  }
  return t ? t[0].toUpperCase() + t.slice(1) : 'New Chat';
}

export function compileLocalChatTitle(userText: string, reply = ''): string {
  // A voice message keeps its text: the link to the recording is normalised to it first.
  const own = normalizeTitleMaterial(userText);
  if (own.startsWith('🎙') || own.startsWith('Voice (')) return own;
  const material = own || normalizeTitleMaterial(reply);
  if (!material) return 'New Chat';
  return HAN.test(material) ? chineseTitle(material) || 'New Chat' : englishTitle(material);
}

export const deriveChatTitleLocally = compileLocalChatTitle;

const META_EXACT = new Set(['ai', 'chat', 'conversation', 'untitled', 'new chat', 'voice', 'analysis', 'answer']);
const META_ZH = new Set(['标题', '新对话', '新会话', '对话', '会话', '分析', '讨论', '回答', '语音', '未命名', '无标题']);
const STOP = new Set(['the', 'and', 'for', 'with', 'from', 'into', 'this', 'that', 'about', 'title']);

function scriptMatches(title: string, lang: string, source: string): boolean {
  const han = HAN.test(title);
  if (lang === 'auto' || lang === '') return !(HAN.test(source) && !han);
  const only = (re: RegExp) => [...title.replace(/[\s\p{P}\p{N}\p{S}]/gu, '')].every((c) => re.test(c));
  switch (lang) {
    case 'zh-CN':
    case 'zh-TW':
      return only(/[\u3400-\u9fff\uf900-\ufaff]/);
    case 'ja':
      return /[\u3040-\u30ff\u3400-\u9fff]/.test(title);
    case 'ko':
      return /[\uac00-\ud7af]/.test(title);
    case 'ru':
      return /[\u0400-\u04ff]/.test(title);
    case 'ar':
      return /[\u0600-\u06ff]/.test(title);
    case 'en':
    case 'fr':
    case 'de':
    case 'es':
    case 'pt':
      return only(/[A-Za-z\u00c0-\u024f]/);
    default:
      return true;
  }
}

function overlaps(title: string, source: string): boolean {
  const t = title.toLowerCase();
  const s = source.toLowerCase();
  for (let i = 0; i + 1 < t.length; i++) {
    const pair = t.slice(i, i + 2);
    if (HAN.test(pair[0]) && HAN.test(pair[1]) && s.includes(pair)) return true;
  }
  const terms = t.match(/[a-z0-9]{3,}/g) ?? [];
  return terms.some((w) => !STOP.has(w) && s.includes(w));
}

export function qualifySemanticChatTitle(
  candidate: string,
  o: { currentTitle: string; sourceText: string; outputLanguage: string },
): string | null {
  const t = normalizeTitleMaterial(candidate)
    .replace(/^["'“”‘’「」『』]+|["'“”‘’「」『』]+$/g, '')
    .replace(/[。！？!?]+$/, '')
    .trim();
  if (!t || [...t].length > TITLE_MAX_CHARS) return null;
  const lower = t.toLowerCase();
  if (/placeholder/.test(lower) || /chat\s+title|conversation\s+title/.test(lower) || META_EXACT.has(lower) || META_ZH.has(t)) return null;
  if (/generat\w*\s+(?:a\s+)?title|生成标题/.test(lower)) return null;
  if ((t.match(/[\p{L}\p{N}]/gu) ?? []).length < 4) return null;
  if (t.toLowerCase() === o.currentTitle.trim().toLowerCase()) return null;
  if (!overlaps(t, o.sourceText)) return null;
  if (!scriptMatches(t, o.outputLanguage, o.sourceText)) return null;
  if ([...t].length > 18 && t === o.sourceText.trim()) return null;
  return t;
}
