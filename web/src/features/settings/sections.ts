// The sections of the settings centre and the search over them.
import type { SettingsCenterCopy, SettingsCenterCopyKey } from './copy';

export type SectionId =
  | 'overview' | 'account' | 'language' | 'memory' | 'appearance' | 'editor' | 'models' | 'prism' | 'privacy' | 'advanced' | 'about';

export interface SettingsSection {
  id: SectionId;
  label: SettingsCenterCopyKey;
  // The detail line: a key of the copy table or of the settings texts.
  detail: { copy: SettingsCenterCopyKey } | { key: string } | { text: string };
  keywords: (copy: SettingsCenterCopy) => string;
  icon: string;
}

const fixed = (text: string) => () => text;

export const SECTIONS: readonly SettingsSection[] = [
  { id: 'overview', label: 'overview', detail: { copy: 'control' }, keywords: fixed('home system status vault overview 概览 概要 개요'), icon: 'home' },
  { id: 'account', label: 'account', detail: { key: 'settings.detail_account' }, keywords: fixed('account api key 账户 帐户 계정'), icon: 'key' },
  {
    id: 'language', label: 'language', detail: { key: 'settings.detail_language' },
    keywords: (c) => `${c.uiLanguage} ${c.outputLanguage} interface output language locale chat`, icon: 'globe',
  },
  { id: 'memory', label: 'memory', detail: { key: 'settings.detail_memory' }, keywords: fixed('memory persona system prompt synapse retrieval role 记忆 角色 提示词 메모리'), icon: 'memory' },
  { id: 'appearance', label: 'appearance', detail: { key: 'settings.detail_appearance' }, keywords: fixed('appearance theme dark light system color 外观 主题 深色 浅色 외관'), icon: 'sun' },
  { id: 'editor', label: 'editor', detail: { key: 'settings.detail_editor' }, keywords: fixed('editor typography font size line height spell check title sync 编辑器 字体 字号 行高 拼写'), icon: 'pencil' },
  { id: 'models', label: 'models', detail: { key: 'settings.detail_models' }, keywords: fixed('local model transcription whisper download installed on-device 本地模型 转录 下载 로컬 모델'), icon: 'download' },
  { id: 'prism', label: 'prism', detail: { key: 'settings.detail_prism' }, keywords: fixed('prism deck language output presentation slides'), icon: 'prism' },
  { id: 'privacy', label: 'privacy', detail: { key: 'settings.detail_privacy' }, keywords: fixed('privacy storage index vector reverify local data 隐私 存储 索引 개인정보'), icon: 'shield' },
  { id: 'advanced', label: 'advanced', detail: { key: 'settings.detail_advanced' }, keywords: fixed('advanced maintenance factory reset danger developer 高级 重置 维护 고급'), icon: 'alert' },
  { id: 'about', label: 'about', detail: { text: 'Sarvoketra' }, keywords: fixed('about version build runtime license copyright 关于 版本 정보'), icon: 'info' },
];

export const sectionById = (id: SectionId): SettingsSection => SECTIONS.find((s) => s.id === id)!;

// The sections whose label, detail and keywords, joined by spaces and lower-cased,
// contain the trimmed, lower-cased search text; every section for an empty search.
export function filterSections(
  search: string, copy: SettingsCenterCopy, detailText: (s: SettingsSection) => string, sections: readonly SettingsSection[] = SECTIONS,
): SettingsSection[] {
  const q = search.trim().toLowerCase();
  if (q === '') return [...sections];
  return sections.filter((s) => [copy[s.label], detailText(s), s.keywords(copy)].join(' ').toLowerCase().includes(q));
}
