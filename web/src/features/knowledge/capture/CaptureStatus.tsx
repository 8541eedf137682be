import { useT } from '../../../platform/i18n';
import { useAppStore } from '../../../workbench';
import { useBlackHoleStore } from './capture';
import '../knowledge.css';

// Drawn by the shell over the workspace and the deck studio, so that a capture's
// progress and its end stay in sight wherever the user goes meanwhile.
export function CaptureStatus() {
  const t = useT();
  const phase = useBlackHoleStore((s) => s.phase);
  const name = useBlackHoleStore((s) => s.displayName);
  const mode = useBlackHoleStore((s) => s.displayMode);
  const result = useBlackHoleStore((s) => s.result);
  const error = useBlackHoleStore((s) => s.errorMessage);
  const dismiss = useBlackHoleStore((s) => s.dismissStatus);
  if (phase === 'idle') return null;
  return (
    <div className={`kd-bh-status kd-bh-status--${phase}`} id="capture-status" data-phase={phase}>
      {(phase === 'submitting' || phase === 'processing') && (
        <><div className="kd-bh-status__name">{name}</div><div className="kd-progress"><span /></div><div className="kd-note">{t('core.bh_capturing')} · {mode}</div></>
      )}
      {phase === 'complete' && result && (
        <>
          <div className="kd-bh-status__title">{t('core.bh_complete')}</div>
          <div className="kd-bh-status__name">{result.preview || result.notePath.split('/').pop()}</div>
          <div className="kd-actions">
            <button className="btn btn--ghost" onClick={dismiss}>{t('common.close')}</button>
            <button className="btn btn--primary" onClick={() => { useAppStore.getState().openFile(result.notePath); dismiss(); }}>{t('core.bh_view_note')}</button>
          </div>
        </>
      )}
      {phase === 'error' && (
        <>
          <div className="kd-bh-status__title">{t('core.bh_failed')}</div>
          <div className="kd-note kd-note--bad">{error}</div>
          <div className="kd-actions">
            <button className="btn btn--ghost" onClick={dismiss}>{t('common.close')}</button>
            <button className="btn btn--primary" onClick={dismiss}>{t('core.bh_try_again')}</button>
          </div>
        </>
      )}
    </div>
  );
}
