// The language settings: the interface language, the language of the
// assistant's answers and the deck language of the presentation studio. Each has
// a controller that applies the stored value and writes one change at a time,
// and a writer that other parts of the interface call: through the controllers
// when the settings host installed the bridge, else through the caller's plain
// write.
import { UI_LOCALES, type UiLocale } from '../i18n/core';
import type { AdapterReadResult, AdapterRequest, AdapterWriteResult, SettingsStorageAdapter } from './adapters';
import { SYSTEM_AI_OUTPUT_LANGUAGES, SYSTEM_UI_LOCALE_DEFINITION, UI_LOCALE_ADAPTER_ID } from './appearance';
import type { SettingsClientSurface } from './controllers';
import { SETTING_IDS, type SettingDefinition } from './definitions';
import { STORE_COMPATIBILITY_ADAPTER_ID } from './document';
import { SAVE_FAILED_MESSAGE } from './messages';
import { deepFreeze, isPlainRecord, type SettingValue } from './values';

export type OutputLanguage = (typeof SYSTEM_AI_OUTPUT_LANGUAGES)[number];
export const SYSTEM_AI_OUTPUT_LANGUAGE_OPTIONS: readonly { value: OutputLanguage; label: string }[] = [
  { value: 'auto', label: 'output_language_auto' }, { value: 'en', label: 'English' }, { value: 'zh-CN', label: '简体中文' },
  { value: 'zh-TW', label: '繁體中文' }, { value: 'ja', label: '日本語' }, { value: 'ko', label: '한국어' }, { value: 'fr', label: 'Français' },
  { value: 'de', label: 'Deutsch' }, { value: 'es', label: 'Español' }, { value: 'pt', label: 'Português' }, { value: 'ru', label: 'Русский' },
  { value: 'ar', label: 'العربية' },
];

export const isOutputLanguage = (v: unknown): v is OutputLanguage => (SYSTEM_AI_OUTPUT_LANGUAGES as readonly unknown[]).includes(v);
export const isUiLocaleValue = (v: unknown): v is UiLocale => (UI_LOCALES as readonly unknown[]).includes(v);

function validateOutputLanguage(v: SettingValue): SettingValue {
  if (!isOutputLanguage(v)) throw new Error('Invalid system AI output language.');
  return v;
}

const languageCommon = {
  kind: 'preference', platforms: ['macos', 'windows', 'ios'], visibility: 'public', resetPolicy: 'resettable', introducedIn: '1.1.0',
  applyMode: 'instant',
} as const;

export const SYSTEM_AI_OUTPUT_LANGUAGE_DEFINITION: SettingDefinition = {
  ...languageCommon, id: SETTING_IDS.systemAiOutputLanguage, owner: 'System', domain: 'language.ai-output', scope: 'account',
  defaultValue: 'auto', storageAdapter: STORE_COMPATIBILITY_ADAPTER_ID, syncPolicy: 'account-sync',
  searchKeywords: ['main output language', 'ai output language', '主系统输出', '输出语言'], validate: validateOutputLanguage,
};

// Never registered with a runtime: the deck language lives in the deck-language state.
export const PRISM_OUTPUT_LANGUAGE_DEFINITION: SettingDefinition = {
  ...languageCommon, id: SETTING_IDS.prismOutputLanguage, owner: 'Vized', domain: 'language.prism-output', scope: 'device',
  defaultValue: 'en', storageAdapter: 'settings.language.prism-state.compatibility', syncPolicy: 'local-only',
  searchKeywords: ['prism output language', 'deck language', '幻灯片输出语言', '演示文稿语言'], validate: validateOutputLanguage,
};

export interface PersistencePort<T> {
  read(): Promise<T | null | undefined>;
  write(value: T): Promise<void>;
  remove(): Promise<void>;
}

// ---- the interface-language adapter -------------------------------------------------

export class SystemUiLocaleCompatibilityAdapter implements SettingsStorageAdapter {
  readonly id = UI_LOCALE_ADAPTER_ID;
  readonly scopes = ['device'] as const;
  constructor(private readonly port: PersistencePort<string>) {}

  private admitted(r: AdapterRequest): boolean {
    return r.definition.id === SYSTEM_UI_LOCALE_DEFINITION.id && r.definition.storageAdapter === this.id &&
      r.definition.platforms.includes(r.context.platform) && typeof r.context.deviceId === 'string' && r.context.deviceId.trim() !== '';
  }

  private static fail(code: 'invalid-context' | 'corrupt-data' | 'read-failed' | 'write-failed' | 'remove-failed', retryable: boolean) {
    return { ok: false as const, error: { code, message: 'The interface language could not be stored.', retryable } };
  }

  async read(r: AdapterRequest): Promise<AdapterReadResult> {
    if (!this.admitted(r)) return SystemUiLocaleCompatibilityAdapter.fail('invalid-context', false);
    let v;
    try {
      v = await this.port.read();
    } catch {
      return SystemUiLocaleCompatibilityAdapter.fail('read-failed', true);
    }
    if (v === null || v === undefined || v === '') return { ok: true, value: { status: 'missing' } };
    return isUiLocaleValue(v) ? { ok: true, value: { status: 'value', value: v, schemaVersion: 1 } } : SystemUiLocaleCompatibilityAdapter.fail('corrupt-data', false);
  }

  async write(r: AdapterRequest & { readonly value: SettingValue }): Promise<AdapterWriteResult> {
    if (!this.admitted(r)) return SystemUiLocaleCompatibilityAdapter.fail('invalid-context', false);
    if (!isUiLocaleValue(r.value)) return SystemUiLocaleCompatibilityAdapter.fail('corrupt-data', false);
    try {
      await this.port.write(r.value);
      return { ok: true, value: { settingId: r.definition.id, persisted: true } };
    } catch {
      return SystemUiLocaleCompatibilityAdapter.fail('write-failed', true);
    }
  }

  async remove(r: AdapterRequest): Promise<AdapterWriteResult> {
    if (!this.admitted(r)) return SystemUiLocaleCompatibilityAdapter.fail('invalid-context', false);
    try {
      await this.port.remove();
      return { ok: true, value: { settingId: r.definition.id, persisted: true } };
    } catch {
      return SystemUiLocaleCompatibilityAdapter.fail('remove-failed', true);
    }
  }
}

// ---- the interface-language and main-output controllers -------------------------------

type ControllerAnswer = { ok: true } | { ok: false; code: string; message: string; retryable: boolean };
const NOT_READY = (retryable: boolean): ControllerAnswer => ({ ok: false, code: 'runtime-not-ready', message: SAVE_FAILED_MESSAGE, retryable });

// Applies the stored language and every change of it (while none of its own writes
// is pending); a set shows the new value at once and writes one change at a time.
class LanguageController {
  private off?: () => void;
  private pending = 0;
  private closed = false;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly id: string,
    private readonly valid: (v: unknown) => boolean,
    private readonly client: SettingsClientSurface,
    private readonly apply: (v: string) => void,
    private readonly onProjectionError?: (e: unknown) => void,
  ) {}

  start(): void {
    if (this.off || this.closed) return;
    this.project();
    this.off = this.client.subscribe(() => {
      if (this.pending === 0) this.project();
    });
  }

  protected set(value: string): Promise<ControllerAnswer> {
    if (!this.valid(value)) throw new Error(`Invalid ${this.id} value.`);
    if (this.closed) return Promise.resolve(NOT_READY(false));
    this.safeApply(value);
    this.pending++;
    const run = this.queue.then(async (): Promise<ControllerAnswer> => {
      try {
        const r = await this.client.setPreference(this.id, value);
        return r.ok ? { ok: true } : { ok: false, code: r.code, message: r.message, retryable: r.retryable };
      } catch {
        return NOT_READY(true);
      } finally {
        if (--this.pending === 0 && !this.closed) this.project();
      }
    });
    this.queue = run;
    return run;
  }

  close(): void {
    this.closed = true;
    this.off?.();
    this.off = undefined;
  }

  private project(): void {
    const p = this.client.getSnapshot().values[this.id];
    if (p?.type === 'value' && typeof p.value === 'string') this.safeApply(p.value);
    else this.report(new Error('The setting is missing from the snapshot.'));
  }

  private safeApply(v: string): void {
    try {
      this.apply(v);
    } catch (e) {
      this.report(e);
    }
  }

  private report(e: unknown): void {
    try {
      this.onProjectionError?.(e);
    } catch {
      // ignored
    }
  }
}

export interface LanguageControllerOptions {
  client: SettingsClientSurface;
  apply: (value: string) => void;
  onProjectionError?: (e: unknown) => void;
}

export class SystemUiLocaleController extends LanguageController {
  constructor(o: LanguageControllerOptions) {
    super(SYSTEM_UI_LOCALE_DEFINITION.id, isUiLocaleValue, o.client, o.apply, o.onProjectionError);
  }
  setLocale(locale: string): Promise<ControllerAnswer> {
    return this.set(locale);
  }
}

export class MainOutputLanguageController extends LanguageController {
  constructor(o: LanguageControllerOptions) {
    super(SYSTEM_AI_OUTPUT_LANGUAGE_DEFINITION.id, isOutputLanguage, o.client, o.apply, o.onProjectionError);
  }
  setLanguage(language: string): Promise<ControllerAnswer> {
    return this.set(language);
  }
}

// ---- the deck-language state ----------------------------------------------------------

export interface PrismLanguageState {
  readonly deckLang: OutputLanguage;
  readonly userOverride: boolean;
  readonly syncDismissed: boolean;
}

export function validatePrismLanguageState(v: unknown): PrismLanguageState {
  if (!isPlainRecord(v) || Object.keys(v).sort().join(',') !== 'deckLang,syncDismissed,userOverride' || !isOutputLanguage(v.deckLang) ||
      typeof v.userOverride !== 'boolean' || typeof v.syncDismissed !== 'boolean') {
    throw new Error('Invalid Vized language state.');
  }
  return deepFreeze({ deckLang: v.deckLang, userOverride: v.userOverride, syncDismissed: v.syncDismissed });
}

export const defaultPrismLanguageState = (locale: UiLocale): PrismLanguageState =>
  Object.freeze({ deckLang: locale, userOverride: false, syncDismissed: false });

export function createPrismLanguageBootSnapshot(state: PrismLanguageState): { readonly version: 1; readonly state: PrismLanguageState } {
  return deepFreeze({ version: 1 as const, state: validatePrismLanguageState(state) });
}

export function decodePrismLanguageBootSnapshot(v: unknown): PrismLanguageState | undefined {
  if (!isPlainRecord(v) || Object.keys(v).sort().join(',') !== 'state,version' || v.version !== 1) return undefined;
  try {
    return validatePrismLanguageState(v.state);
  } catch {
    return undefined;
  }
}

export type PrismAnswer = { ok: true; state: PrismLanguageState } | { ok: false; error: 'not-ready' | 'write-failed' | 'remove-failed'; retryable: boolean };
export type PrismInitAnswer = {
  state: PrismLanguageState; source: 'native' | 'ui-locale-default' | 'fallback'; error?: 'corrupt-data' | 'read-failed';
};

// Holds the deck-language state: applies each change at once, writes one at a time,
// and shows the persisted state again when the last write settles.
export class PrismLanguageStateController {
  private current?: PrismLanguageState;
  private persisted?: PrismLanguageState;
  private locale?: UiLocale;
  private pending = 0;
  private closed = false;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(private readonly o: {
    port: PersistencePort<unknown>; applyState: (s: PrismLanguageState) => void; onProjectionError?: (e: unknown) => void;
  }) {}

  async initialize(locale: UiLocale): Promise<PrismInitAnswer> {
    this.locale = locale;
    let answer: PrismInitAnswer;
    try {
      const stored = await this.o.port.read();
      if (stored === null || stored === undefined) {
        answer = { state: defaultPrismLanguageState(locale), source: 'ui-locale-default' };
      } else {
        const raw = isPlainRecord(stored) && (stored.deckLang === undefined || stored.deckLang === null) ? { ...stored, deckLang: locale } : stored;
        try {
          answer = { state: validatePrismLanguageState(raw), source: 'native' };
        } catch {
          answer = { state: defaultPrismLanguageState(locale), source: 'fallback', error: 'corrupt-data' };
        }
      }
    } catch {
      answer = { state: defaultPrismLanguageState(locale), source: 'fallback', error: 'read-failed' };
    }
    this.current = this.persisted = answer.state;
    this.apply(answer.state);
    return answer;
  }

  getState(): PrismLanguageState | undefined {
    return this.current;
  }

  createBootSnapshot() {
    return this.current ? createPrismLanguageBootSnapshot(this.current) : undefined;
  }

  selectLanguage(deckLang: string): Promise<PrismAnswer> {
    return this.change((s) => ({ ...s, deckLang: deckLang as OutputLanguage, userOverride: true }));
  }
  syncFromUiLocale(locale: UiLocale): Promise<PrismAnswer> {
    return this.change((s) => {
      this.locale = locale;
      return { ...s, deckLang: locale };
    });
  }
  setUserOverride(userOverride: boolean): Promise<PrismAnswer> {
    return this.change((s) => ({ ...s, userOverride }));
  }
  dismissSync(): Promise<PrismAnswer> {
    return this.change((s) => ({ ...s, syncDismissed: true }));
  }

  reset(locale?: UiLocale): Promise<PrismAnswer> {
    const l = locale ?? this.locale;
    if (!this.current || this.closed || !l) return Promise.resolve({ ok: false, error: 'not-ready', retryable: false });
    const next = defaultPrismLanguageState(l);
    return this.enqueue(next, async () => {
      await this.o.port.remove();
    }, 'remove-failed');
  }

  close(): void {
    this.closed = true;
  }

  private change(f: (s: PrismLanguageState) => PrismLanguageState): Promise<PrismAnswer> {
    if (!this.current || this.closed) return Promise.resolve({ ok: false, error: 'not-ready', retryable: false });
    let next: PrismLanguageState;
    try {
      next = validatePrismLanguageState(f(this.current));
    } catch {
      return Promise.resolve({ ok: false, error: 'write-failed', retryable: false });
    }
    return this.enqueue(next, () => this.o.port.write(next), 'write-failed');
  }

  private enqueue(next: PrismLanguageState, persist: () => Promise<void>, error: 'write-failed' | 'remove-failed'): Promise<PrismAnswer> {
    this.current = next;
    this.apply(next);
    this.pending++;
    const run = this.queue.then(async (): Promise<PrismAnswer> => {
      try {
        await persist();
        this.persisted = next;
        return { ok: true, state: next };
      } catch {
        return { ok: false, error, retryable: true };
      } finally {
        if (--this.pending === 0 && this.persisted && !this.closed) {
          this.current = this.persisted;
          this.apply(this.persisted);
        }
      }
    });
    this.queue = run;
    return run;
  }

  private apply(s: PrismLanguageState): void {
    try {
      this.o.applyState(s);
    } catch (e) {
      try {
        this.o.onProjectionError?.(e);
      } catch {
        // ignored
      }
    }
  }
}

// ---- the bridge and the writers ----------------------------------------------------------

export interface LanguageOutputBridge {
  setUiLocale(locale: UiLocale): Promise<ControllerAnswer>;
  setPrismOutputLanguage(lang: OutputLanguage): Promise<PrismAnswer>;
  setPrismUserOverride(on: boolean): Promise<PrismAnswer>;
  dismissPrismLanguageSync(): Promise<PrismAnswer>;
  syncPrismFromUiLocale(locale: UiLocale): Promise<PrismAnswer>;
  resetPrismLanguage(locale: UiLocale): Promise<PrismAnswer>;
  setMainOutputLanguage?(lang: OutputLanguage): Promise<ControllerAnswer>;
}

let bridge: LanguageOutputBridge | undefined;

export function installLanguageOutputSettingsBridge(b: LanguageOutputBridge): { close(): void } | undefined {
  if (bridge) return undefined;
  bridge = b;
  return {
    close: () => {
      if (bridge === b) bridge = undefined;
    },
  };
}

export type LanguageWriteAnswer =
  | { ok: true; route: 'controller' | 'legacy' }
  | { ok: false; route: 'controller' | 'legacy'; error: string; retryable: boolean };

async function legacyWrite(legacy: () => Promise<void> | void): Promise<LanguageWriteAnswer> {
  try {
    await legacy();
    return { ok: true, route: 'legacy' };
  } catch {
    return { ok: false, route: 'legacy', error: 'write-failed', retryable: true };
  }
}

async function viaBridge(op: () => Promise<ControllerAnswer | PrismAnswer>): Promise<LanguageWriteAnswer> {
  try {
    const r = await op();
    if (r.ok) return { ok: true, route: 'controller' };
    return { ok: false, route: 'controller', error: 'code' in r ? r.code : r.error, retryable: r.retryable };
  } catch {
    return { ok: false, route: 'controller', error: 'write-failed', retryable: true };
  }
}

const invalid = (): LanguageWriteAnswer => ({ ok: false, route: bridge ? 'controller' : 'legacy', error: 'invalid-value', retryable: false });

export function writeSystemUiLocalePreference(locale: unknown, legacy: () => Promise<void> | void): Promise<LanguageWriteAnswer> {
  if (!isUiLocaleValue(locale)) return Promise.resolve(invalid());
  const b = bridge;
  return b ? viaBridge(() => b.setUiLocale(locale)) : legacyWrite(legacy);
}

export function writeMainOutputLanguagePreference(lang: unknown, legacy: () => Promise<void> | void): Promise<LanguageWriteAnswer> {
  if (!isOutputLanguage(lang)) return Promise.resolve(invalid());
  const set = bridge?.setMainOutputLanguage?.bind(bridge);
  return set ? viaBridge(() => set(lang)) : legacyWrite(legacy);
}

export function writePrismOutputLanguagePreference(lang: unknown, legacy: () => Promise<void> | void): Promise<LanguageWriteAnswer> {
  if (!isOutputLanguage(lang)) return Promise.resolve(invalid());
  const b = bridge;
  return b ? viaBridge(() => b.setPrismOutputLanguage(lang)) : legacyWrite(legacy);
}

export function writePrismUserOverridePreference(on: unknown, legacy: () => Promise<void> | void): Promise<LanguageWriteAnswer> {
  if (typeof on !== 'boolean') return Promise.resolve(invalid());
  const b = bridge;
  return b ? viaBridge(() => b.setPrismUserOverride(on)) : legacyWrite(legacy);
}

export function dismissPrismLanguageSync(legacy: () => Promise<void> | void): Promise<LanguageWriteAnswer> {
  const b = bridge;
  return b ? viaBridge(() => b.dismissPrismLanguageSync()) : legacyWrite(legacy);
}

export function syncPrismLanguageFromUiLocale(locale: unknown, legacy: () => Promise<void> | void): Promise<LanguageWriteAnswer> {
  if (!isUiLocaleValue(locale)) return Promise.resolve(invalid());
  const b = bridge;
  return b ? viaBridge(() => b.syncPrismFromUiLocale(locale)) : legacyWrite(legacy);
}

export function resetPrismLanguagePreference(locale: unknown, legacy: () => Promise<void> | void): Promise<LanguageWriteAnswer> {
  if (!isUiLocaleValue(locale)) return Promise.resolve(invalid());
  const b = bridge;
  return b ? viaBridge(() => b.resetPrismLanguage(locale)) : legacyWrite(legacy);
}
