// Zurerar, the editor's inline AI panel: its actions, languages, requests and the
// checks that keep a result from landing on a changed source.
import { randomHex } from '../../../base/encoding';

export type SynapseAction = 'refine' | 'expand' | 'translate' | 'boardroom' | 'summarize' | 'extract_actions' | 'delegate' | 'gamma';
export type Category = 'forge' | 'analyze' | 'create';

export const SYNAPSE_ACTIONS: ReadonlyArray<{ id: SynapseAction; labelKey: string; category: Category }> = [
  { id: 'refine', labelKey: 'synapse_float.action_refine', category: 'forge' },
  { id: 'expand', labelKey: 'synapse_float.action_expand', category: 'forge' },
  { id: 'translate', labelKey: 'synapse_float.action_translate', category: 'forge' },
  { id: 'boardroom', labelKey: 'synapse_float.action_boardroom', category: 'analyze' },
  { id: 'summarize', labelKey: 'synapse_float.action_summarize', category: 'analyze' },
  { id: 'extract_actions', labelKey: 'synapse_float.action_extract_actions', category: 'analyze' },
  { id: 'delegate', labelKey: 'synapse_float.action_delegate', category: 'analyze' },
  { id: 'gamma', labelKey: 'synapse_float.action_gamma', category: 'create' },
];

export const LANGUAGES: ReadonlyArray<[string, string]> = [
  ['zh-CN', '简体中文'], ['zh-TW', '繁體中文'], ['en', 'English'], ['ja', '日本語'], ['ko', '한국어'], ['fr', 'Français'],
  ['de', 'Deutsch'], ['es', 'Español'], ['pt', 'Português'], ['ru', 'Русский'], ['ar', 'العربية'],
];

export const SOURCE_BOUND_ACTIONS: ReadonlySet<SynapseAction> = new Set(['translate', 'summarize', 'extract_actions']);
export const API_TIMEOUT = 60_000;

// The output language sent: the setting, or for "auto" the interface language
// ("cn" for Chinese, "en" for English, else its primary subtag).
export function outputLanguageFor(setting: string, uiLocale: string): string {
  if (setting && setting !== 'auto') return setting;
  const l = uiLocale.toLowerCase();
  if (l.startsWith('zh')) return 'cn';
  if (l.startsWith('en')) return 'en';
  return l.split('-')[0] || 'en';
}

export const synapseEventId = () => `synapse_${randomHex(16)}`;

const EDIT_VERBS_ZH = ['翻译', '改写', '润色', '缩写', '扩写', '总结', '精简', '重写', '修改', '替换', '转换', '格式化'];
const EDIT_VERBS_EN = /^(?:translate|rewrite|summarize|shorten|expand|rephrase|fix|format|convert|edit|proofread)\b/i;

export function startsWithEditingVerb(instruction: string): boolean {
  const s = instruction.trim();
  return EDIT_VERBS_ZH.some((v) => s.startsWith(v)) || EDIT_VERBS_EN.test(s);
}

export function instructionContent(instruction: string, selection: string): string {
  return selection ? `${instruction}\n\n---\n\n${selection}` : instruction;
}

export interface SourceSnapshot {
  activeFile: string | null;
  doc: string;
  from: number;
  to: number;
  wholeNote: boolean;
}

export function sourceUnchanged(snap: SourceSnapshot, now: { activeFile: string | null; doc: string; from: number; to: number }): boolean {
  if (snap.activeFile !== now.activeFile || snap.doc !== now.doc) return false;
  return snap.wholeNote || (snap.from === now.from && snap.to === now.to);
}

// The answer of POST /synapse as the result text, or an error.
export function synapseResult(status: number, ok: boolean, body: Record<string, unknown>, failedText: string): { ok: true; result: string } | { ok: false; error: string } {
  const str = (v: unknown) => (typeof v === 'string' && v ? v : null);
  if (!ok) return { ok: false, error: str(body.message) ?? str(body.error) ?? `HTTP ${status}` };
  if (body.status === 'error') return { ok: false, error: str(body.message) ?? failedText };
  return { ok: true, result: str(body.result) ?? str(body.response) ?? '' };
}

// Where "Insert Below" types: after a blank line following the line that holds `end`.
export function insertBelowAt(doc: string, end: number): { at: number; prefix: string } {
  const nl = doc.indexOf('\n', end);
  const lineEnd = nl < 0 ? doc.length : nl;
  return { at: lineEnd, prefix: '\n\n' };
}

export function previewText(result: string): string {
  return result.length > 500 ? `${result.slice(0, 500)}...` : result;
}
