// The run page: the persisted state of one Run, its Transaction and Task, and its actions.
import { useEffect } from 'react';
import type { Command, RunView } from '../bridge';
import { FacetThumbnail } from './Thumbnail';
import { shortId } from './format';
import type { FacetLibraryThumbnailScheduler } from '../thumbnails';
import { useT } from '../../../platform/i18n';

// Whether each status is still active; its texts are facet.run_<status>_eyebrow, _title and _detail.
const ACTIVE: Record<string, boolean> = {
  draft: false,
  submitting: true,
  queued: true,
  running: true,
  cancel_requested: true,
  cancelled: false,
  result_ready: true,
  persisting: true,
  recovery_required: false,
  committed: false,
  failed: false,
};

export function FacetRun({ view, dispatch, scheduler }: { view: RunView; dispatch: (c: Command) => void; scheduler: FacetLibraryThumbnailScheduler | null }) {
  const t = useT();
  const status = view.presentation ?? 'draft';
  const shown = status in ACTIVE ? status : 'draft';
  const active = ACTIVE[shown];
  const [eyebrow, title, detail] = ['eyebrow', 'title', 'detail'].map((part) => t(`facet.run_${shown}_${part}`));
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !active) dispatch({ type: 'navigate', intent: { type: 'back' } });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active, dispatch]);
  const source = view.entry.kind === 'global' ? t('facet.global_zero_reference') : t('facet.asset_source', { id: shortId(view.entry.assetId) });
  const facts: [string, string][] = [
    [t('facet.run'), shortId(view.runId)],
    [t('facet.run_state'), status],
    [t('facet.transaction_phase'), view.transactionPhase ?? t('facet.not_reported')],
    [t('facet.task_status'), view.taskStatus ?? t('facet.not_reported')],
    [t('facet.source'), source],
  ];
  return (
    <div className="facet-run" data-testid="facet-run" data-run-status={status}>
      <header className="facet-header">
        <button type="button" className="facet-btn facet-btn--ghost" disabled={active} onClick={() => dispatch({ type: 'navigate', intent: { type: 'back' } })}>{t('facet.back')}</button>
        <div className="facet-viewer__title">{t('facet.run')}</div>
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
              <strong>{t('facet.quarantine_title')}</strong>
              <span>{t('facet.quarantine_detail')}</span>
              <code>{`${view.orphanDisposition.code} · ${view.orphanDisposition.boundary} · ${view.orphanDisposition.taskId ?? t('facet.no_task')}`}</code>
            </div>
          )}
          {view.error && (status === 'failed' || status === 'recovery_required') && (
            <div className="facet-warning" data-testid="facet-run-error">
              <strong>{view.error.code}</strong>
              <span>{view.error.message}</span>
              <span className="facet-muted">{t('facet.stage_retryable', { stage: view.error.stage, retryable: view.error.retryable ? t('facet.yes') : t('facet.no') })}</span>
            </div>
          )}
          {view.actionError && <div className="facet-warning">{t('facet.action_refused_run')}</div>}
          <div className="facet-create__actions">
            {(status === 'queued' || status === 'running') && <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'cancel' })}>{t('facet.request_cancel')}</button>}
            {status === 'cancel_requested' && <button type="button" className="facet-btn" disabled>{t('facet.cancel_pending')}</button>}
            {status === 'cancelled' && <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'navigate', intent: { type: 'open_create', entry: view.entry } })}>{t('facet.start_new_run')}</button>}
            {status === 'recovery_required' && <button type="button" className="facet-btn facet-btn--primary" onClick={() => dispatch({ type: 'resume', runId: view.runId })}>{t('facet.resume_recovery')}</button>}
            {status === 'failed' && view.error?.retryable && <button type="button" className="facet-btn facet-btn--primary" onClick={() => dispatch({ type: 'retry', runId: view.runId, nonce: crypto.randomUUID() })}>{t('facet.retry_nonce')}</button>}
            {status === 'committed' && view.previewAsset && (
              <>
                <button type="button" className="facet-btn facet-btn--primary" data-testid="facet-open-committed" onClick={() => dispatch({ type: 'navigate', intent: { type: 'open_asset', assetId: view.previewAsset!.assetId, presentation: 'full', back: { surface: 'none', anchor: null, assetId: null } } })}>{t('facet.open_committed')}</button>
                <button type="button" className="facet-btn" onClick={() => dispatch({ type: 'navigate', intent: { type: 'back' } })}>{t('facet.return_source')}</button>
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
