// The run page: the persisted state of one Run, its Transaction and Task, and its actions.
import { useEffect } from 'react';
import type { Command, RunView } from '../bridge';
import { FacetThumbnail } from './Thumbnail';
import { shortId } from './format';
import type { FacetLibraryThumbnailScheduler } from '../thumbnails';

const COPY: Record<string, [string, string, string, boolean]> = {
  draft: ['Draft', 'Preparing the run', 'Nothing has been submitted yet.', false],
  submitting: ['Submitting', 'Handing off the request', 'Vorir is waiting for authoritative task acceptance.', true],
  queued: ['Queued', 'Accepted for generation', 'No queue position or completion estimate is available.', true],
  running: ['Running', 'Rendering the result', 'The task is active. Vorir does not invent percentage progress.', true],
  cancel_requested: ['Cancel requested', 'Waiting for confirmation', 'The task remains active until cancellation is authoritative.', true],
  cancelled: ['Cancelled', 'Run cancelled', 'No result was committed to the Vault.', false],
  result_ready: ['Result received', 'Verifying the artifact', 'A preview may be visible, but this is not committed success.', true],
  persisting: ['Persisting', 'Committing to the Vault', 'Vorir is completing the durable transaction.', true],
  recovery_required: ['Recovery required', 'The transaction needs attention', 'The exact persisted failure is shown below.', false],
  committed: ['Committed', 'Result secured', 'The generated Asset now has a stable Vault identity.', false],
  failed: ['Failed', 'The run did not complete', 'The exact persisted failure is shown below.', false],
};

export function FacetRun({ view, dispatch, scheduler }: { view: RunView; dispatch: (c: Command) => void; scheduler: FacetLibraryThumbnailScheduler | null }) {
  const status = view.presentation ?? 'draft';
  const [eyebrow, title, detail, active] = COPY[status] ?? COPY.draft;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !active) dispatch({ type: 'navigate', intent: { type: 'back' } });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active, dispatch]);
  const source = view.entry.kind === 'global' ? 'Global Create · zero reference' : `Asset ${shortId(view.entry.assetId)}`;
  const facts: [string, string][] = [
    ['Run', shortId(view.runId)],
    ['Run state', status],
    ['Transaction phase', view.transactionPhase ?? 'Not reported'],
    ['Task status', view.taskStatus ?? 'Not reported'],
    ['Source', source],
  ];
  return (
    <div className="facet-run" data-testid="facet-run" data-run-status={status}>
      <header className="facet-header">
        <button type="button" className="facet-btn facet-btn--ghost" disabled={active} onClick={() => dispatch({ type: 'navigate', intent: { type: 'back' } })}>Back</button>
        <div className="facet-viewer__title">Run</div>
        <div className="facet-header__actions" />
      </header>
      <div className="facet-run__body">
        <section className="facet-run__main">
          <div className={`facet-run__eyebrow${active ? ' facet-run__eyebrow--active' : ''}`}>{eyebrow}</div>
          <h2 className="facet-rail__title" data-testid="facet-run-title">{title}</h2>
          <p className="facet-muted">{detail}</p>
          {view.previewAsset && (
            <div className="facet-run__preview">
              <FacetThumbnail asset={view.previewAsset} scheduler={scheduler} width={420} height={420} priority="inspector" />
            </div>
          )}
          {view.orphanDisposition && (
            <div className="facet-warning" data-testid="facet-quarantine">
              <strong>Late result quarantined</strong>
              <span>The Run remains authoritatively cancelled. This late Task result was not staged, committed, previewed, or automatically kept.</span>
              <code>{`${view.orphanDisposition.code} · ${view.orphanDisposition.boundary} · ${view.orphanDisposition.taskId ?? 'no task'}`}</code>
            </div>
          )}
          {view.error && (status === 'failed' || status === 'recovery_required') && (
            <div className="facet-warning" data-testid="facet-run-error">
              <strong>{view.error.code}</strong>
              <span>{view.error.message}</span>
              <span className="facet-muted">{`Stage ${view.error.stage} · Retryable ${view.error.retryable ? 'Yes' : 'No'}`}</span>
            </div>
          )}
          {view.actionError && <div className="facet-warning">The action was not accepted. Run facts remain unchanged.</div>}
          <div className="facet-create__actions">
            {(status === 'queued' || status === 'running') && <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'cancel' })}>Request cancellation</button>}
            {status === 'cancel_requested' && <button type="button" className="facet-btn" disabled>Cancellation pending</button>}
            {status === 'cancelled' && <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'navigate', intent: { type: 'open_create', entry: view.entry } })}>Start a new Run</button>}
            {status === 'recovery_required' && <button type="button" className="facet-btn facet-btn--primary" onClick={() => dispatch({ type: 'resume', runId: view.runId })}>Resume recovery</button>}
            {status === 'failed' && view.error?.retryable && <button type="button" className="facet-btn facet-btn--primary" onClick={() => dispatch({ type: 'retry', runId: view.runId, nonce: crypto.randomUUID() })}>Retry with new nonce</button>}
            {status === 'committed' && view.previewAsset && (
              <>
                <button type="button" className="facet-btn facet-btn--primary" data-testid="facet-open-committed" onClick={() => dispatch({ type: 'navigate', intent: { type: 'open_asset', assetId: view.previewAsset!.assetId, presentation: 'full', back: { surface: 'none', anchor: null, assetId: null } } })}>Open committed Asset</button>
                <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'navigate', intent: { type: 'back' } })}>Return to source</button>
              </>
            )}
          </div>
        </section>
        <aside className="facet-inspector">
          <dl className="facet-facts">
            {facts.map(([k, v]) => (
              <div key={k} className="facet-facts__row"><dt>{k}</dt><dd>{v}</dd></div>
            ))}
          </dl>
        </aside>
      </div>
    </div>
  );
}
