// The endorsement inbox: proposals from Rodod Uzori, each adopted or rejected (with
// an undo for 5 s).
import { useEffect } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon, Spinner } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { drainOnce, useInboxStore, type Proposal } from './inbox';
import '../knowledge.css';

function Row({ p }: { p: Proposal }) {
  const t = useT();
  const busy = useInboxStore((s) => !!s.busy[p.resultId]);
  const open = (path?: string) => path && useAppStore.getState().openFile(path);
  const badge = p.kind === 'crystal' ? t('core.nw_badge_crystal') : p.kind === 'connection' ? t('core.nw_badge_connection') : t('core.nw_badge_proposal');
  return (
    <li className="kd-proposal" data-result={p.resultId} data-kind={p.kind}>
      <div className="kd-proposal__top">
        <span className={`kd-badge${p.kind === 'connection' ? ' kd-badge--link' : ' kd-badge--crystal'}`}>{badge}</span>
        <span className={`kd-proposal__conf${p.confidence >= 0.6 ? ' kd-proposal__conf--strong' : ''}`}>{p.confidence.toFixed(2)}</span>
      </div>
      {p.kind === 'connection' ? (
        <div className="kd-proposal__pair">
          <button className="link-btn kd-proposal__link" onClick={() => open(p.sourcePath)}>{p.title.split(' ↔ ')[0] || p.sourcePath.split('/').pop()}</button>
          <span className="kd-proposal__join">↔</span>
          <button className="link-btn kd-proposal__link" onClick={() => open(p.targetPath)}>{p.targetTitle || p.targetPath?.split('/').pop()}</button>
        </div>
      ) : (
        <button className="link-btn kd-proposal__link kd-proposal__title" onClick={() => open(p.sourcePath)}>{p.title || p.summary}</button>
      )}
      {p.summary && <p className="kd-proposal__summary">{p.summary}</p>}
      {p.domain.length > 0 && <div className="kd-chips">{p.domain.slice(0, 4).map((d) => <span key={d} className="kd-chip kd-chip--small">{d}</span>)}</div>}
      <div className="kd-proposal__foot">
        <span className="kd-note">{t('core.source_nightwatch')}</span>
        <span className="kd-actions">
          <button className="btn btn--ghost kd-reject" disabled={busy} onClick={() => useInboxStore.getState().reject(p.resultId)}>{t('core.nw_reject')}</button>
          <button className="btn btn--primary kd-adopt" disabled={busy} onClick={() => void useInboxStore.getState().endorse(p.resultId)}>{busy ? t('core.nw_adopting') : t('core.nw_adopt')}</button>
        </span>
      </div>
    </li>
  );
}

export function NightwatchInbox({ onClose }: { onClose?: () => void }) {
  const t = useT();
  const status = useInboxStore((s) => s.status);
  const proposals = useInboxStore((s) => s.proposals);
  const failed = useInboxStore((s) => s.drainFailed);
  const error = useInboxStore((s) => s.error);
  const held = useInboxStore((s) => s.lastReject);
  useEffect(() => void drainOnce(), []);
  const errorText = error === 'CRYSTAL_FORMAT_LEGACY' ? t('core.nw_legacy') : error ? t('core.endorse_failed', { error }) : null;
  return (
    <div className="kd-inbox" id="nightwatch-inbox">
      <div className="kd-detail__top">
        {onClose && <button className="icon-btn" onClick={onClose} aria-label={t('common.back')}><Icon name="back" /></button>}
        <div>
          <div className="kd-detail__title">{t('core.inbox')}</div>
          <div className="kd-note">{t('core.nw_subtitle')}</div>
        </div>
      </div>
      {status !== 'ready' && <div className="kd-state"><Spinner /> {t('core.nw_sorting')}</div>}
      {status === 'ready' && proposals.length === 0 && <div className="kd-state">{failed ? t('core.nw_unreachable') : t('core.nw_nothing')}</div>}
      <ul className="kd-proposals">{proposals.map((p) => <Row key={p.resultId} p={p} />)}</ul>
      {held && !held.settled && (
        <div className="kd-undo" role="status" id="nightwatch-undo">
          <span>{t('core.nw_dismissed')}</span>
          <button className="link-btn" onClick={() => useInboxStore.getState().undoReject()}>{t('core.nw_undo')}</button>
        </div>
      )}
      {errorText && <div className="kd-note kd-note--bad">{errorText}</div>}
    </div>
  );
}
