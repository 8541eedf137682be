// The look of the interface and its language: the theme, editor typography and
// interface-language definitions, and the vertical adapter that keeps each
// canonical envelope and its older plain key in step, in one commit.
import { UI_LOCALES } from '../i18n/core';
import type { AdapterReadResult, AdapterRequest, AdapterWriteResult, SettingsStorageAdapter } from './adapters';
import { SETTING_IDS, type SettingDefinition, type SettingsContext } from './definitions';
import {
  createSettingsDeletionEnvelope, createSettingsValueEnvelope, decodeSettingsDeletionEnvelope, decodeSettingsValueEnvelope,
  settingsDocumentValueKey, type SettingsDocumentStore,
} from './document';
import { settingValuesEqual, type SettingValue } from './values';

export const APPEARANCE_THEME_ADAPTER_ID = 'settings.appearance-theme.compatibility';
export const EDITOR_TYPOGRAPHY_ADAPTER_ID = 'settings.editor-typography.compatibility';
export const UI_LOCALE_ADAPTER_ID = 'settings.language.ui-locale.compatibility';
export const APPEARANCE_MARKER = 'sarvoketra.settings.vertical.appearanceTheme.v1';
export const TYPOGRAPHY_MARKER = 'sarvoketra.settings.vertical.editorTypography.v1';

export const SYSTEM_UI_LOCALE_OPTIONS = [
  { value: 'en', label: 'English' }, { value: 'zh-CN', label: '简体中文' }, { value: 'zh-TW', label: '繁體中文' },
  { value: 'ja', label: '日本語' }, { value: 'ko', label: '한국어' },
] as const;
export const SYSTEM_AI_OUTPUT_LANGUAGES = ['auto', ...UI_LOCALES, 'fr', 'de', 'es', 'pt', 'ru', 'ar'] as const;

const oneOf = (allowed: readonly unknown[], message: string) => (v: SettingValue) => {
  if (!allowed.includes(v)) throw new Error(message);
  return v;
};
const within = (lo: number, hi: number, message: string) => (v: SettingValue) => {
  if (typeof v !== 'number' || !Number.isFinite(v) || v < lo || v > hi) throw new Error(message);
  return v;
};

// A settings domain's identifier (not a message key).
const TYPOGRAPHY_DOMAIN_ID = 'editor.typography';

const common = {
  kind: 'preference', scope: 'device', platforms: ['macos', 'windows', 'ios'], visibility: 'public', resetPolicy: 'resettable',
  introducedIn: '1.1.0', syncPolicy: 'local-only',
} as const;

export const APPEARANCE_THEME_DEFINITION: SettingDefinition = {
  ...common, id: SETTING_IDS.appearanceThemeMode, owner: 'Appearance', domain: 'appearance.theme', defaultValue: 'dark',
  storageAdapter: APPEARANCE_THEME_ADAPTER_ID, applyMode: 'preview-commit',
  searchKeywords: ['appearance theme', 'dark mode', 'light mode', 'system appearance'],
  validate: oneOf(['dark', 'light', 'system'], 'Invalid appearance theme mode.'),
};

export const EDITOR_TYPOGRAPHY_DEFINITIONS: readonly SettingDefinition[] = [
  {
    ...common, id: SETTING_IDS.editorFontSize, owner: 'Editor', domain: TYPOGRAPHY_DOMAIN_ID, defaultValue: 17,
    storageAdapter: EDITOR_TYPOGRAPHY_ADAPTER_ID, applyMode: 'preview-commit', searchKeywords: ['editor font size', 'text size'],
    validate: within(12, 32, 'Invalid editor font size.'),
  },
  {
    ...common, id: SETTING_IDS.editorLineHeight, owner: 'Editor', domain: TYPOGRAPHY_DOMAIN_ID, defaultValue: 1.5,
    storageAdapter: EDITOR_TYPOGRAPHY_ADAPTER_ID, applyMode: 'preview-commit', searchKeywords: ['editor line height', 'line spacing'],
    validate: within(1, 3, 'Invalid editor line height.'),
  },
  {
    ...common, id: SETTING_IDS.editorSpellCheck, owner: 'Editor', domain: 'editor.spellCheck', defaultValue: false,
    storageAdapter: EDITOR_TYPOGRAPHY_ADAPTER_ID, applyMode: 'preview-commit', searchKeywords: ['editor spell check', 'spelling'],
    validate: oneOf([true, false], 'Invalid editor spell-check preference.'),
  },
];

export const SYSTEM_UI_LOCALE_DEFINITION: SettingDefinition = {
  ...common, id: SETTING_IDS.systemUiLocale, owner: 'System', domain: 'language.ui', defaultValue: 'en',
  storageAdapter: UI_LOCALE_ADAPTER_ID, applyMode: 'instant', searchKeywords: ['interface language', 'ui locale', '界面语言', '介面語言'],
  validate: oneOf(UI_LOCALES, 'Invalid system UI locale.'),
};

// Setting id → the plain key the rest of the interface has always read.
export const LEGACY_KEYS: Readonly<Record<string, string>> = {
  [SETTING_IDS.appearanceThemeMode]: 'theme',
  [SETTING_IDS.editorFontSize]: 'editorFontSize',
  [SETTING_IDS.editorLineHeight]: 'editorLineHeight',
  [SETTING_IDS.editorSpellCheck]: 'editorSpellCheck',
  [SETTING_IDS.systemUiLocale]: 'uiLocale',
};

export const isFixedPoint = (d: SettingDefinition, v: unknown): v is SettingValue => {
  try {
    return d.validate ? settingValuesEqual(d.validate(v as SettingValue), v) : true;
  } catch {
    return false;
  }
};

// Whether a definition handed to an adapter is its own, field by field: the same
// scalars and validator, the same platform and keyword lists (a registry keeps a
// frozen copy, so the object itself may differ).
const sameList = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((v, i) => v === b[i]);
export function sameDefinition(a: SettingDefinition, b: SettingDefinition): boolean {
  const scalars = ['id', 'owner', 'domain', 'kind', 'scope', 'defaultValue', 'storageAdapter', 'sensitivity', 'applyMode', 'visibility',
    'syncPolicy', 'resetPolicy', 'introducedIn', 'validate'] as const;
  return scalars.every((k) => a[k] === b[k]) && sameList(a.platforms, b.platforms) && sameList(a.searchKeywords, b.searchKeywords);
}

// The adapter of one vertical: the canonical envelope and the plain key, written together.
export class VerticalCompatibilityAdapter implements SettingsStorageAdapter {
  readonly scopes = ['device'] as const;
  // What a failed write or removal says.
  private readonly failure: string;
  constructor(readonly id: string, private readonly document: SettingsDocumentStore) {
    this.failure = id === EDITOR_TYPOGRAPHY_ADAPTER_ID ? 'The editor preference could not be stored.' : 'The appearance preference could not be stored.';
  }

  private key(r: AdapterRequest): { canonical: string; legacy: string } | undefined {
    const mine = (this.id === EDITOR_TYPOGRAPHY_ADAPTER_ID ? EDITOR_TYPOGRAPHY_DEFINITIONS
      : this.id === APPEARANCE_THEME_ADAPTER_ID ? [APPEARANCE_THEME_DEFINITION] : []).find((d) => d.id === r.definition.id);
    if (!mine || !sameDefinition(mine, r.definition)) return undefined;
    const legacy = LEGACY_KEYS[r.definition.id];
    const canonical = r.definition.storageAdapter === this.id && r.definition.platforms.includes(r.context.platform)
      ? settingsDocumentValueKey(r.definition, r.context) : undefined;
    return canonical && legacy ? { canonical, legacy } : undefined;
  }

  async read(r: AdapterRequest): Promise<AdapterReadResult> {
    const keys = this.key(r);
    if (!keys) return { ok: false, error: { code: 'invalid-context', message: 'The setting is unavailable in this context.', retryable: false } };
    const corrupt = { ok: false as const, error: { code: 'corrupt-data' as const, message: 'The stored setting is invalid.', retryable: false } };
    try {
      const entry = await this.document.get(keys.canonical);
      if (entry !== undefined) {
        if (decodeSettingsDeletionEnvelope(entry)) return { ok: true, value: { status: 'missing' } };
        const env = decodeSettingsValueEnvelope(entry);
        return env && isFixedPoint(r.definition, env.value) ? { ok: true, value: { status: 'value', value: env.value, schemaVersion: 1 } } : corrupt;
      }
      const legacy = await this.document.get(keys.legacy);
      if (legacy === undefined) return { ok: true, value: { status: 'missing' } };
      return isFixedPoint(r.definition, legacy) ? { ok: true, value: { status: 'value', value: legacy, schemaVersion: 0 } } : corrupt;
    } catch {
      return { ok: false, error: { code: 'read-failed', message: 'The setting could not be read.', retryable: true } };
    }
  }

  async write(r: AdapterRequest & { readonly value: SettingValue }): Promise<AdapterWriteResult> {
    const keys = this.key(r);
    if (!keys) return { ok: false, error: { code: 'invalid-context', message: 'The setting is unavailable in this context.', retryable: false } };
    if (!isFixedPoint(r.definition, r.value)) {
      return { ok: false, error: { code: 'write-failed', message: this.failure, retryable: false } };
    }
    try {
      await this.document.commit([
        { type: 'set', key: keys.canonical, value: createSettingsValueEnvelope(r.value) },
        { type: 'set', key: keys.legacy, value: r.value },
      ]);
      return { ok: true, value: { settingId: r.definition.id, persisted: true } };
    } catch {
      return { ok: false, error: { code: 'write-failed', message: this.failure, retryable: true } };
    }
  }

  async remove(r: AdapterRequest): Promise<AdapterWriteResult> {
    const keys = this.key(r);
    if (!keys) return { ok: false, error: { code: 'invalid-context', message: 'The setting is unavailable in this context.', retryable: false } };
    try {
      await this.document.commit([
        { type: 'set', key: keys.canonical, value: createSettingsDeletionEnvelope() },
        { type: 'delete', key: keys.legacy },
      ]);
      return { ok: true, value: { settingId: r.definition.id, persisted: true } };
    } catch {
      return { ok: false, error: { code: 'remove-failed', message: this.failure, retryable: true } };
    }
  }
}

// The theme's adapter and the editor typography's: the same adapter over their own definitions.
export class AppearanceThemeCompatibilityAdapter extends VerticalCompatibilityAdapter {
  constructor(document: SettingsDocumentStore) {
    super(APPEARANCE_THEME_ADAPTER_ID, document);
  }
}

export class EditorTypographyCompatibilityAdapter extends VerticalCompatibilityAdapter {
  constructor(document: SettingsDocumentStore) {
    super(EDITOR_TYPOGRAPHY_ADAPTER_ID, document);
  }
}

export type PromotionCode = 'invalid-marker' | 'invalid-context' | 'corrupt-canonical' | 'commit-failed' | 'read-failed';

export class AppearanceThemePromotionError extends Error {
  constructor(readonly code: PromotionCode) {
    super(`Appearance theme promotion failed: ${code}`);
    this.name = 'AppearanceThemePromotionError';
  }
}

export class EditorTypographyPromotionError extends Error {
  constructor(readonly code: PromotionCode) {
    super(`Editor typography promotion failed: ${code}`);
    this.name = 'EditorTypographyPromotionError';
  }
}

class PromotionFailure extends Error {
  constructor(readonly code: PromotionCode) {
    super(code);
  }
}

// Moves valid plain values of a vertical into canonical envelopes once; the marker
// set in the same commit keeps it from running again. A canonical entry already
// there is kept, but only when it is a deletion or a value its validator accepts.
// Failures raise the vertical's promotion error with its code.
export async function promoteVertical(
  document: SettingsDocumentStore, marker: string, definitions: readonly SettingDefinition[], context: SettingsContext,
): Promise<void> {
  const raise = (code: PromotionCode): never => {
    throw marker === TYPOGRAPHY_MARKER ? new EditorTypographyPromotionError(code) : new AppearanceThemePromotionError(code);
  };
  try {
    const seen = await document.get(marker);
    if (seen === 1) return;
    if (seen !== undefined) throw new PromotionFailure('invalid-marker');
    const batch: { type: 'set'; key: string; value: unknown }[] = [];
    for (const d of definitions) {
      const canonical = settingsDocumentValueKey(d, context);
      if (!canonical) throw new PromotionFailure('invalid-context');
      const existing = await document.get(canonical);
      if (existing !== undefined) {
        if (decodeSettingsDeletionEnvelope(existing)) continue;
        const env = decodeSettingsValueEnvelope(existing);
        if (env && isFixedPoint(d, env.value)) continue;
        throw new PromotionFailure('corrupt-canonical');
      }
      const legacy = await document.get(LEGACY_KEYS[d.id]);
      if (legacy !== undefined && isFixedPoint(d, legacy)) batch.push({ type: 'set', key: canonical, value: createSettingsValueEnvelope(legacy) });
    }
    batch.push({ type: 'set', key: marker, value: 1 });
    try {
      await document.commit(batch);
    } catch {
      throw new PromotionFailure('commit-failed');
    }
  } catch (e) {
    raise(e instanceof PromotionFailure ? e.code : 'read-failed');
  }
}

export const promoteAppearanceThemePreference = (document: SettingsDocumentStore, context: SettingsContext) =>
  promoteVertical(document, APPEARANCE_MARKER, [APPEARANCE_THEME_DEFINITION], context);
export const promoteEditorTypographyPreferences = (document: SettingsDocumentStore, context: SettingsContext) =>
  promoteVertical(document, TYPOGRAPHY_MARKER, EDITOR_TYPOGRAPHY_DEFINITIONS, context);
