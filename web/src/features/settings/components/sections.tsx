// The settings sections other than Connection and Persona.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { invoke, plugins } from '../../../platform/ipc';
import { useT, useCurrentUiLocale } from '../../../platform/i18n';
import {
  SETTING_IDS, SYSTEM_AI_OUTPUT_LANGUAGE_OPTIONS, SYSTEM_UI_LOCALE_OPTIONS, executeMaintenanceCommand, isMemoryPersonaVerticalActive,
  getMaintenanceKernelSnapshot, isSafeMaintenanceAdoptionActive, retryMaintenanceOperation, subscribeMaintenanceKernel, writeMemoryRetrievalMode,
  type MaintenanceAdmission, type MaintenanceKernelSnapshot,
} from '../../../platform/settings';
import { saveSetting } from '../../../platform/storage';
import { Icon } from '../../../ui';
import {
  changeDeckLanguage, changeSetting, currentDeckLanguageState, runEmbeddingIndex, settingsSectionGroups, useAppStore, useEditorTypography,
  useIndexDrive, useMemoryPersona, type Theme,
} from '../../../workbench';
import { MEMORY_MODES } from '../persona/rules';
import { runFactoryReset, windowFactoryResetPorts } from '../reset';
import { FieldLabel, SectionTitle, useSettingsCopy } from './common';

export const FONT_SIZES = [14, 15, 16, 17, 18, 20] as const;
export const LINE_HEIGHTS = [1.4, 1.5, 1.6, 1.8] as const;
export const LANGUAGES = SYSTEM_AI_OUTPUT_LANGUAGE_OPTIONS;
export const PRODUCT_WEBSITE = 'https://sarvoketra.app';

function useSaveFailure() {
  const [failed, setFailed] = useState(false);
  return {
    failed,
    change: (id: string, value: unknown, previous: unknown) => {
      void changeSetting(id, value, previous).then((ok) => setFailed(!ok));
    },
  };
}

function SaveFailed({ failed }: { failed: boolean }) {
  const t = useT();
  return failed ? <p className="form-error" role="alert">{t('settings.save_failed')}</p> : null;
}

// ---- Vavodo Dezo: how much chat draws on memory ---------------------------------

const MODE_TEXT: Record<(typeof MEMORY_MODES)[number], { label: string; hint: string }> = {
  always: { label: 'settings.memory_always', hint: 'settings.memory_always_hint' },
  smart: { label: 'settings.memory_smart', hint: 'settings.memory_smart_hint' },
  off: { label: 'settings.memory_off', hint: 'settings.memory_off_hint' },
};

export function MemoryCoreSection() {
  const t = useT();
  const mode = useMemoryPersona((s) => s.memoryMode);
  const [busy, setBusy] = useState(false);
  const choose = async (next: string) => {
    if (next === mode) return;
    const vault = useAppStore.getState().vaultPath;
    if (isMemoryPersonaVerticalActive() && vault) {
      setBusy(true);
      try {
        await writeMemoryRetrievalMode(vault, next);
      } finally {
        setBusy(false);
      }
      return;
    }
    useMemoryPersona.getState().applyMemoryPersona({ memoryMode: next });
    await saveSetting('memoryMode', next).catch((e) => console.warn('[Settings] memory mode not saved:', errorText(e)));
  };
  return (
    <div className="settings__section" id="settings-memory-core">
      <SectionTitle>⬡ {t('settings.section_memory_core').toUpperCase()}</SectionTitle>
      <FieldLabel>{t('settings.retrieval_mode')}</FieldLabel>
      <div className="settings__modes" role="radiogroup" aria-label={t('settings.retrieval_mode')}>
        {MEMORY_MODES.map((m) => (
          <button
            key={m}
            id={`settings-memory-${m}`}
            role="radio"
            aria-checked={mode === m}
            disabled={busy}
            className={`settings__mode${mode === m ? ' settings__mode--on' : ''}`}
            onClick={() => void choose(m)}
          >
            <span className="settings__mode-dot" />
            <span className="settings__mode-text">
              <span className="settings__mode-label">{t(MODE_TEXT[m].label)}</span>
              <span className="settings__mode-hint">{t(MODE_TEXT[m].hint)}</span>
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}

// ---- Language and output ---------------------------------------------------------

export function LanguageOutputSection({ prismOnly = false }: { prismOnly?: boolean }) {
  const t = useT();
  const copy = useSettingsCopy();
  const locale = useCurrentUiLocale();
  const outputLanguage = useAppStore((s) => s.settings.outputLanguage);
  const [deck, setDeck] = useState(currentDeckLanguageState);
  const { failed, change } = useSaveFailure();
  const label = (o: { value: string; label: string }) => (o.value === 'auto' ? t('settings.output_language_auto') : o.label);
  return (
    <div className="settings__section" id="settings-language">
      <SectionTitle>{(prismOnly ? copy.prism : copy.language).toUpperCase()}</SectionTitle>
      {!prismOnly && (
        <>
          <div className="settings__card">
            <label className="field">
              <FieldLabel>{copy.uiLanguage}</FieldLabel>
              <select id="settings-ui-locale" className="input" value={locale} onChange={(e) => change(SETTING_IDS.systemUiLocale, e.target.value, locale)}>
                {SYSTEM_UI_LOCALE_OPTIONS.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
              </select>
              <span className="settings__hint">{copy.uiScope}</span>
            </label>
          </div>
          <div className="settings__card">
            <label className="field">
              <FieldLabel>{copy.outputLanguage}</FieldLabel>
              <select
                id="settings-output-language" className="input" value={outputLanguage}
                onChange={(e) => change(SETTING_IDS.systemAiOutputLanguage, e.target.value, outputLanguage)}
              >
                {LANGUAGES.map((o) => <option key={o.value} value={o.value}>{label(o)}</option>)}
              </select>
              <span className="settings__hint">{copy.outputScope}</span>
            </label>
          </div>
        </>
      )}
      <div className="settings__card">
        <label className="field">
          <FieldLabel>{copy.prismLanguage}</FieldLabel>
          <select
            id="settings-deck-language" className="input" value={deck.deckLang}
            onChange={(e) => {
              const previous = deck;
              setDeck({ ...previous, deckLang: e.target.value as typeof previous.deckLang, userOverride: true });
              void changeDeckLanguage(e.target.value, previous).then((ok) => setDeck(ok ? currentDeckLanguageState() : previous));
            }}
          >
            {LANGUAGES.filter((o) => o.value !== 'auto').map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
          </select>
          <span className="settings__hint">{copy.prismScope}</span>
        </label>
      </div>
      <SaveFailed failed={failed} />
    </div>
  );
}

// ---- Appearance ----------------------------------------------------------------------

const THEMES: { value: Theme; icon: string; key: string }[] = [
  { value: 'dark', icon: 'moon', key: 'settings.theme_dark' },
  { value: 'light', icon: 'sun', key: 'settings.theme_light' },
  { value: 'system', icon: 'monitor', key: 'settings.theme_system' },
];

export function AppearanceSection() {
  const t = useT();
  const theme = useAppStore((s) => s.theme);
  const { failed, change } = useSaveFailure();
  return (
    <div className="settings__section" id="settings-appearance">
      <SectionTitle>{t('settings.section_appearance')}</SectionTitle>
      <div className="field">
        <FieldLabel>{t('settings.theme_mode')}</FieldLabel>
        <div className="segmented" role="radiogroup" aria-label={t('settings.theme_mode')}>
          {THEMES.map((o) => (
            <button
              key={o.value}
              id={`settings-theme-${o.value}`}
              role="radio"
              aria-checked={theme === o.value}
              className={`segmented__item${theme === o.value ? ' segmented__item--on' : ''}`}
              onClick={() => theme !== o.value && change(SETTING_IDS.appearanceThemeMode, o.value, theme)}
            >
              <Icon name={o.icon} size={16} />
              {t(o.key)}
            </button>
          ))}
        </div>
      </div>
      <SaveFailed failed={failed} />
    </div>
  );
}

// ---- Editor typography ---------------------------------------------------------------

export function EditorSection() {
  const t = useT();
  const fontSize = useEditorTypography((s) => s.editorFontSize);
  const lineHeight = useEditorTypography((s) => s.editorLineHeight);
  const { failed, change } = useSaveFailure();
  const sizes = (FONT_SIZES as readonly number[]).includes(fontSize) ? FONT_SIZES : [...FONT_SIZES, fontSize].sort((a, b) => a - b);
  const heights = (LINE_HEIGHTS as readonly number[]).includes(lineHeight) ? LINE_HEIGHTS : [...LINE_HEIGHTS, lineHeight].sort((a, b) => a - b);
  return (
    <div className="settings__section" id="settings-typography">
      <SectionTitle><Icon name="pencil" size={12} className="settings__title-icon" /> {t('settings.section_editor')}</SectionTitle>
      <div className="settings__pair">
        <label className="field">
          <FieldLabel>{t('settings.font_size_label')}</FieldLabel>
          <select id="settings-font-size" className="input" value={String(fontSize)}
            onChange={(e) => change(SETTING_IDS.editorFontSize, Number(e.target.value), fontSize)}>
            {sizes.map((n) => <option key={n} value={String(n)}>{n}px</option>)}
          </select>
        </label>
        <label className="field">
          <FieldLabel>{t('settings.line_height_label')}</FieldLabel>
          <select id="settings-line-height" className="input" value={String(lineHeight)}
            onChange={(e) => change(SETTING_IDS.editorLineHeight, Number(e.target.value), lineHeight)}>
            {heights.map((n) => <option key={n} value={String(n)}>{n}</option>)}
          </select>
        </label>
      </div>
      <SaveFailed failed={failed} />
    </div>
  );
}

// ---- Local models: filled by the local model manager ---------------------------------

export function ModelsSection() {
  const copy = useSettingsCopy();
  const groups = settingsSectionGroups('models');
  if (groups.length > 0) {
    return (
      <div className="settings__section" id="settings-models">
        {groups.map((Group, i) => <Group key={i} />)}
      </div>
    );
  }
  return (
    <div className="settings__section" id="settings-models">
      <div className="settings__empty">
        <Icon name="download" size={26} />
        <div className="settings__empty-title" id="settings-models-empty">{copy.modelsEmpty}</div>
        <div className="settings__hint">{copy.modelsHint}</div>
      </div>
    </div>
  );
}

// ---- Vector index ------------------------------------------------------------------------

export function VectorIndexSection() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const progress = useIndexDrive((s) => s.embeddingIndexProgress);
  const embedding = useIndexDrive((s) => s.indexes.embedding);
  const [busy, setBusy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  // With the maintenance kernel: the admitted operation and its receipt, or why it was refused.
  const [operation, setOperation] = useState<string | null>(null);
  const [refused, setRefused] = useState<string | null>(null);
  const [kernel, setKernel] = useState<MaintenanceKernelSnapshot | undefined>(() => getMaintenanceKernelSnapshot());
  useEffect(() => subscribeMaintenanceKernel(setKernel), []);
  const receipt = operation ? kernel?.receipts.find((r) => r.operationId === operation) : undefined;
  const admitted = (a: Promise<MaintenanceAdmission>) => a.then(
    (r) => {
      if (r.ok) {
        setOperation(r.operationId);
        setRefused(null);
      } else setRefused(r.error);
    },
    (e) => setRefused(errorText(e)),
  );
  const reverify = async () => {
    setBusy(true);
    try {
      if (isSafeMaintenanceAdoptionActive()) {
        await admitted(executeMaintenanceCommand('system.maintenance.embeddingReverify', null));
      } else if (vault) {
        try {
          await invoke('embedding_clear_stat');
        } catch (e) {
          console.warn('[reverify] embedding_clear_stat failed:', errorText(e));
        }
        void runEmbeddingIndex(vault).catch((e) => console.warn('[reverify] index run failed:', errorText(e)));
      }
    } finally {
      timer.current = setTimeout(() => setBusy(false), 1500);
    }
  };
  const running = progress && progress.vaultPath === vault && progress.running;
  return (
    <div className="settings__section" id="settings-vector-index">
      <SectionTitle>{t('settings.section_vector_index')}</SectionTitle>
      <p className="settings__hint">{t('settings.reverify_hint')}</p>
      <button className="btn btn--ghost" id="settings-reverify" disabled={busy} onClick={() => void reverify()}>
        <Icon name="refresh" size={15} className={busy ? 'settings__spin' : undefined} />
        {busy ? t('settings.reverifying') : t('settings.reverify')}
      </button>
      {(running || embedding.phase === 'running') && (
        <div className="settings__progress" id="settings-reverify-progress">
          <div className="settings__progress-bar">
            <span style={{ width: `${progress && progress.total > 0 ? Math.round((progress.current / progress.total) * 100) : 0}%` }} />
          </div>
          <span className="settings__hint">{t('settings.reverify_progress', { current: progress?.current ?? 0, total: progress?.total ?? 0 })}</span>
        </div>
      )}
      {refused && <p className="settings__hint settings__hint--error" id="settings-reverify-refused">{t('settings.reverify_refused', { code: refused })}</p>}
      {!refused && receipt && (receipt.status === 'queued' || receipt.status === 'running' || receipt.status === 'reconciling') && receipt.progress && (
        <p className="settings__hint settings__hint--status" id="settings-reverify-phase">{t('settings.reverify_phase', { phase: receipt.progress.phaseCode })}</p>
      )}
      {!refused && receipt?.status === 'succeeded' && <p className="settings__hint settings__hint--status" id="settings-reverify-done">{t('settings.reverify_done')}</p>}
      {!refused && receipt && (receipt.status === 'failed' || receipt.status === 'interrupted') && (
        <div className="settings__receipt" id="settings-reverify-ended">
          <span className="settings__hint settings__hint--error">{t('settings.reverify_ended', { status: receipt.status, code: receipt.result?.code ?? '' })}</span>
          {receipt.result?.retryable && (
            <button className="btn btn--ghost" id="settings-reverify-retry" onClick={() => void admitted(retryMaintenanceOperation(receipt.operationId))}>
              {t('settings.reverify_retry')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

// ---- Danger zone -------------------------------------------------------------------------

export function DangerZoneSection() {
  const t = useT();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!confirming) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        setConfirming(false);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [confirming]);
  const reset = async () => {
    setBusy(true);
    try {
      await runFactoryReset(windowFactoryResetPorts);
    } finally {
      setBusy(false);
      setConfirming(false);
    }
  };
  return (
    <div className="settings__section settings__section--danger" id="settings-danger-zone">
      <SectionTitle>{t('settings.section_danger')}</SectionTitle>
      <button className="btn settings__danger-btn" id="settings-factory-reset" onClick={() => setConfirming(true)}>
        {t('settings.factory_reset').toUpperCase()}
      </button>
      {confirming && (
        <div className="settings-dialog__backdrop" onMouseDown={(e) => e.target === e.currentTarget && !busy && setConfirming(false)}>
          <div className="settings-dialog" role="alertdialog" aria-modal="true" aria-labelledby="settings-reset-title" id="settings-reset-dialog">
            <h3 className="settings-dialog__title settings-dialog__title--danger" id="settings-reset-title">⚠ {t('settings.factory_reset').toUpperCase()}</h3>
            <p className="settings-dialog__text">{t('settings.reset_confirm')}</p>
            <div className="settings-dialog__actions">
              <button className="btn btn--ghost" id="settings-reset-cancel" disabled={busy} onClick={() => setConfirming(false)}>{t('settings.cancel_caps')}</button>
              <button className="btn settings__danger-btn" id="settings-reset-confirm" disabled={busy} onClick={() => void reset()}>{t('settings.reset_caps')}</button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

// ---- About ---------------------------------------------------------------------------------

export function AboutSection() {
  const t = useT();
  const [version, setVersion] = useState('');
  useEffect(() => {
    let live = true;
    void plugins.app.version().then((v) => live && setVersion(v), () => undefined);
    return () => {
      live = false;
    };
  }, []);
  const major = version.split('.')[0] || '1';
  const rows: [string, string][] = [
    [t('settings.about_version'), version || '—'],
    [t('settings.about_runtime'), `Sarvoketra Shell ${major} · WebKitGTK`],
    [t('settings.about_website'), PRODUCT_WEBSITE.replace(/^https:\/\//, '')],
    [t('settings.about_license'), t('settings.about_license_text')],
  ];
  return (
    <div className="settings__section" id="settings-about">
      <div className="settings__about-brand">
        <div className="settings__overline">SARVOKETRA</div>
        <div className="settings__hint">© 2026 Sarvoketra</div>
      </div>
      <dl className="settings__about">
        {rows.map(([k, v]) => (
          <div className="settings__about-row" key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}
