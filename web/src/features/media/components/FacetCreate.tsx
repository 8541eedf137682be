// The create sheet: a prompt, the fixed boundaries, at most one reference, and "Begin Run".
import { useEffect, useState } from 'react';
import type { Command, CreateView } from '../bridge';
import { formatBytes, isTypingTarget } from './format';

const PHASE_LABEL: Record<string, string> = {
  editing: 'Input ready',
  reference_importing: 'Importing reference',
  reference_hashing: 'Verifying reference identity',
  reference_deduplicated: 'Reference deduplicated',
  reference_ready: 'Reference ready',
  reference_picker_cancelled: 'Picker cancelled · draft preserved',
  reference_invalid: 'Reference rejected',
  reference_import_failed: 'Reference import failed',
  capability_checking: 'Checking capability',
  external_confirmation: 'Awaiting external confirmation',
  submitting: 'Submitting run',
};

const EDITABLE = ['editing', 'reference_deduplicated', 'reference_ready', 'reference_picker_cancelled', 'reference_invalid', 'reference_import_failed'];

export function FacetCreate({ view, dispatch }: { view: CreateView; dispatch: (c: Command) => void }) {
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
        <button type="button" className="facet-btn facet-btn--ghost" onClick={() => dispatch({ type: 'navigate', intent: { type: 'back' } })}>Back</button>
        <div className="facet-viewer__title">Create</div>
        <div className="facet-header__actions" />
      </header>
      <div className="facet-create__body">
        <section className="facet-create__sheet">
          <div className="facet-rail__eyebrow">{view.entry.kind === 'global' ? 'Global Create' : 'Create from Asset'}</div>
          <h2 className="facet-rail__title">Describe the image</h2>
          <label className="facet-create__prompt">
            <textarea
              className="facet-textarea"
              data-testid="facet-prompt"
              value={prompt}
              rows={6}
              placeholder="A quiet harbour at first light, mist over the water"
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
            <span className="facet-muted facet-create__count">{`${prompt.length} characters`}</span>
          </label>
          <dl className="facet-facts facet-create__bounds">
            <div className="facet-facts__row"><dt>Quality</dt><dd>Standard <span className="facet-chip">Only supported value</span></dd></div>
            <div className="facet-facts__row"><dt>Aspect ratio</dt><dd>Auto <span className="facet-chip">Only supported value</span></dd></div>
            <div className="facet-facts__row"><dt>References</dt><dd>{`${view.reference ? 1 : 0} of 1`} <span className="facet-muted">PNG · JPEG · WebP</span></dd></div>
          </dl>
          {view.reference && (
            <div className="facet-reference">
              <strong title={view.reference.title}>{view.reference.title}</strong>
              <span className="facet-muted">{`${view.reference.mimeType} · ${formatBytes(view.reference.byteLength)}`}</span>
            </div>
          )}
          <div className="facet-create__actions">
            <button type="button" className="facet-btn" disabled={!editable} onClick={() => dispatch({ type: 'import', source: 'desktop_picker', requestId: crypto.randomUUID(), target: 'create_reference' })}>
              {view.reference ? 'Replace reference' : 'Add reference'}
            </button>
            <button type="button" className="facet-btn facet-btn--primary" data-testid="facet-begin-run" disabled={!can} onClick={submit}>Begin Run</button>
          </div>
          <div className="facet-status" data-testid="facet-create-phase">
            <strong>{PHASE_LABEL[view.phase]}</strong>
            {!view.capability.available && <span>{`Capability unavailable · ${view.capability.reason}`}</span>}
            {view.capability.available && <span className="facet-muted">image.generate · available</span>}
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
