// The settings centre's own texts by interface language; any other language gets
// the English table.
export const SETTINGS_CENTER_COPY_KEYS = [
  'settings', 'overview', 'account', 'language', 'memory', 'appearance', 'editor', 'models', 'prism', 'privacy', 'advanced',
  'about', 'search', 'control', 'uiLanguage', 'uiScope', 'outputLanguage', 'outputScope', 'prismLanguage', 'prismScope',
  'modelsEmpty', 'modelsHint', 'ready', 'currentVault', 'searchEmpty',
] as const;
export type SettingsCenterCopyKey = (typeof SETTINGS_CENTER_COPY_KEYS)[number];
export type SettingsCenterCopy = Readonly<Record<SettingsCenterCopyKey, string>>;

export const SETTINGS_CENTER_COPY: Readonly<Record<'en' | 'zh-CN' | 'zh-TW' | 'ja' | 'ko', SettingsCenterCopy>> = {
  en: {
    settings: 'Settings', overview: 'Overview', account: 'Account & Usage', language: 'Language & Output', memory: 'Vavodo Dezo',
    appearance: 'Appearance', editor: 'Editor', models: 'Local Models', prism: 'Vized', privacy: 'Privacy & Storage',
    advanced: 'Advanced', about: 'About', search: 'Search settings', control: 'Sovereign control center',
    uiLanguage: 'Interface language',
    uiScope: 'Controls the Sarvoketra interface and private reading surfaces such as Rived Evor.',
    outputLanguage: 'Main system output',
    outputScope: 'Used by Chat and AI actions started from Chat, including Vized calls. Standalone Vized and Raruv Ezoza creation keep per-task language choices.',
    prismLanguage: 'Vized output',
    prismScope: 'Default language for Deck editing. The Vized creation wizard can still choose a language for each Deck.',
    modelsEmpty: 'Local model manager is not connected yet',
    modelsHint: 'The transcription model window will provide downloads, status and default selection through this port.',
    ready: 'System ready', currentVault: 'Current Vault', searchEmpty: 'No matching settings',
  },
  'zh-CN': {
    settings: '设置', overview: '概览', account: '账户与用量', language: '语言与输出', memory: '记忆核心', appearance: '外观',
    editor: '编辑器', models: '本地模型', prism: 'Vized', privacy: '隐私与存储', advanced: '高级', about: '关于',
    search: '搜索设置', control: '主权控制中心', uiLanguage: '界面语言',
    uiScope: '控制 Sarvoketra 界面及 Rived Evor 等仅供用户阅读的私密界面。',
    outputLanguage: '主系统输出',
    outputScope: '用于 Chat 及由 Chat 发起的 AI 行动；从 Chat 调用 Vized 时也使用此语言。独立 Vized 与 Raruv Ezoza 创建仍可逐次选语言。',
    prismLanguage: 'Vized 输出',
    prismScope: 'Deck 编辑的默认语言。Vized 创建向导仍可为每个 Deck 单独选择语言。',
    modelsEmpty: '本地模型管理器尚未接入',
    modelsHint: '转录模型窗口将通过此端口提供下载、状态与默认模型选择。',
    ready: '系统就绪', currentVault: '当前 Vault', searchEmpty: '没有匹配的设置',
  },
  'zh-TW': {
    settings: '設定', overview: '概覽', account: '帳戶與用量', language: '語言與輸出', memory: '記憶核心', appearance: '外觀',
    editor: '編輯器', models: '本機模型', prism: 'Vized', privacy: '隱私與儲存', advanced: '進階', about: '關於',
    search: '搜尋設定', control: '主權控制中心', uiLanguage: '介面語言',
    uiScope: '控制 Sarvoketra 介面及 Rived Evor 等僅供使用者閱讀的私密介面。',
    outputLanguage: '主系統輸出',
    outputScope: '用於 Chat 及由 Chat 發起的 AI 行動；從 Chat 呼叫 Vized 時也使用此語言。獨立 Vized 與 Raruv Ezoza 建立仍可逐次選語言。',
    prismLanguage: 'Vized 輸出',
    prismScope: 'Deck 編輯的預設語言。Vized 建立精靈仍可為每個 Deck 單獨選擇語言。',
    modelsEmpty: '本機模型管理器尚未接入',
    modelsHint: '轉錄模型視窗將透過此連接埠提供下載、狀態與預設模型選擇。',
    ready: '系統就緒', currentVault: '目前 Vault', searchEmpty: '沒有符合的設定',
  },
  ja: {
    settings: '設定', overview: '概要', account: 'アカウントと使用量', language: '言語と出力', memory: 'メモリーコア', appearance: '外観',
    editor: 'エディタ', models: 'ローカルモデル', prism: 'Vized', privacy: 'プライバシーとストレージ', advanced: '詳細', about: '情報',
    search: '設定を検索', control: '主権コントロールセンター', uiLanguage: 'インターフェース言語',
    uiScope: 'Sarvoketra のUIと Rived Evor などの個人閲覧画面を制御します。',
    outputLanguage: 'メインシステム出力',
    outputScope: 'Chat と Chat から開始するAI操作（Vized 呼び出しを含む）に使用します。単独の Vized と Raruv Ezoza はタスクごとに言語を選べます。',
    prismLanguage: 'Vized 出力',
    prismScope: 'Deck 編集の既定言語です。作成ウィザードでは Deck ごとに変更できます。',
    modelsEmpty: 'モデル管理機能はまだ接続されていません',
    modelsHint: '文字起こしモデル画面がこのポートを通じてダウンロード、状態、既定モデルを提供します。',
    ready: 'システム準備完了', currentVault: '現在の Vault', searchEmpty: '一致する設定はありません',
  },
  ko: {
    settings: '설정', overview: '개요', account: '계정 및 사용량', language: '언어 및 출력', memory: '메모리 코어', appearance: '외관',
    editor: '편집기', models: '로컬 모델', prism: 'Vized', privacy: '개인정보 및 저장공간', advanced: '고급', about: '정보',
    search: '설정 검색', control: '주권 제어 센터', uiLanguage: '인터페이스 언어',
    uiScope: 'Sarvoketra UI와 Rived Evor 같은 개인 열람 화면을 제어합니다.',
    outputLanguage: '기본 시스템 출력',
    outputScope: 'Chat 및 Chat에서 시작한 AI 작업(Vized 호출 포함)에 사용합니다. 독립 Prism과 Raruv Ezoza는 작업마다 언어를 선택할 수 있습니다.',
    prismLanguage: 'Vized 출력',
    prismScope: 'Deck 편집의 기본 언어입니다. 생성 마법사에서 Deck마다 변경할 수 있습니다.',
    modelsEmpty: '로컬 모델 관리자가 아직 연결되지 않았습니다',
    modelsHint: '전사 모델 창에서 이 포트를 통해 다운로드, 상태 및 기본 모델 선택을 제공합니다.',
    ready: '시스템 준비 완료', currentVault: '현재 Vault', searchEmpty: '일치하는 설정이 없습니다',
  },
};

export function getSettingsCenterCopy(locale: string): SettingsCenterCopy {
  return Object.prototype.hasOwnProperty.call(SETTINGS_CENTER_COPY, locale)
    ? SETTINGS_CENTER_COPY[locale as keyof typeof SETTINGS_CENTER_COPY]
    : SETTINGS_CENTER_COPY.en;
}
