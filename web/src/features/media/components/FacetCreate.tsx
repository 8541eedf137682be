// The create sheet: a prompt, the fixed boundaries, at most one reference, and "Begin Run".
import { useEffect, useState } from 'react';
import type { Command, CreateView } from '../bridge';
import { useT } from '../../../platform/i18n';
import { formatBytes, isTypingTarget } from './format';

// Each phase's label is facet.phase_<phase>.
const PHASES = new Set(['editing', 'reference_importing', 'reference_hashing', 'reference_deduplicated', 'reference_ready', 'reference_picker_cancelled', 'reference_invalid', 'reference_import_failed', 'capability_checking', 'external_confirmation', 'submitting']);

const EDITABLE = ['editing', 'reference_deduplicated', 'reference_ready', 'reference_picker_cancelled', 'reference_invalid', 'reference_import_failed'];

export function FacetCreate({ view, dispatch }: { view: CreateView; dispatch: (c: Command) => void }) {
  const t = useT();
  const [prompt, setPrompt] = useState(view.prompt);
  useEffect(() => setPrompt(view.prompt), [view.prompt]);
  const editable = EDITABLE.includes(view.phase);
  const can = view.canSubmit && editable && prompt.trim() !== '';
  const submit = () => can && dispatch({ type: 'submit', entry: view.entry, prompt: prompt.trim(), locale: navigator.language || 'en' });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !isTypingTarget(e.target)) dispatch({ type: 'navigate', intent: { type: 'back' } });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [dispatch]);

  return (
    <div className="facet-create" data-testid="facet-create-sheet">
      <header className="facet-header">
        <button type="button" className="facet-btn facet-btn--ghost" onClick={() => dispatch({ type: 'navigate', intent: { type: 'back' } })}>{t('facet.back')}</button>
        <div className="facet-viewer__title">{t('facet.create')}</div>
        <div className="facet-header__actions" />
      </header>
      <div className="facet-create__body">
        <section className="facet-create__sheet">
          <div className="facet-rail__eyebrow">{view.entry.kind === 'global' ? t('facet.global_create') : t('facet.create_from_asset')}</div>
          <h2 className="facet-rail__title">{t('facet.describe_image')}</h2>
          <label className="facet-create__prompt">
            <textarea
              className="facet-textarea"
              data-testid="facet-prompt"
              value={prompt}
              rows={6}
              placeholder={t('facet.prompt_placeholder')}
              disabled={!editable}
              onChange={(e) => {
                setPrompt(e.target.value);
                dispatch({ type: 'prompt', prompt: e.target.value });
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  submit();
                }
              }}
            />
            <span className="facet-muted facet-create__count">{t('facet.characters', { count: prompt.length })}</span>
          </label>
          <dl className="facet-facts facet-create__bounds">
            <div className="facet-facts__row"><dt>{t('facet.quality')}</dt><dd>{t('facet.standard')} <span className="facet-chip">{t('facet.only_supported')}</span></dd></div>
            <div className="facet-facts__row"><dt>{t('facet.aspect_ratio')}</dt><dd>{t('facet.auto')} <span className="facet-chip">{t('facet.only_supported')}</span></dd></div>
            <div className="facet-facts__row"><dt>{t('facet.references')}</dt><dd>{t('facet.references_count', { count: view.reference ? 1 : 0 })} <span className="facet-muted">PNG · JPEG · WebP</span></dd></div>
          </dl>
          {view.reference && (
            <div className="facet-reference">
              <strong title={view.reference.title}>{view.reference.title}</strong>
              <span className="facet-muted">{`${view.reference.mimeType} · ${formatBytes(view.reference.byteLength)}`}</span>
            </div>
          )}
          <div className="facet-create__actions">
            <button type="button" className="facet-btn" disabled={!editable} onClick={() => dispatch({ type: 'import', source: 'desktop_picker', requestId: crypto.randomUUID(), target: 'create_reference' })}>
              {view.reference ? t('facet.replace_reference') : t('facet.add_reference')}
            </button>
            <button type="button" className="facet-btn facet-btn--primary" data-testid="facet-begin-run" disabled={!can} onClick={submit}>{t('facet.begin_run')}</button>
          </div>
          <div className="facet-status" data-testid="facet-create-phase">
            <strong>{PHASES.has(view.phase) ? t(`facet.phase_${view.phase}`) : view.phase}</strong>
            {!view.capability.available && <span>{t('facet.capability_unavailable', { reason: view.capability.reason })}</span>}
            {view.capability.available && <span className="facet-muted">{t('facet.capability_available')}</span>}
          </div>
          {view.validationError && (
            <div className="facet-warning" data-testid="facet-create-error">
              <strong>{view.validationError.code}</strong>
              <span>{view.validationError.message}</span>
            </div>
          )}
        </section>
      </div>
    </div>
  );
}
