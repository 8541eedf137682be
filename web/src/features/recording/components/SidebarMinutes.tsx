// The Zudavod sidebar: new recording (quick, or a meeting from the menu), the notice
// of an unfinished session, the live row, and the record notes grouped by day.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { EmptyState, Icon, Spinner, useDismiss } from '../../../ui';
import { MINUTES_RECORDING, useAppStore } from '../../../workbench';
import { computeMinutesListStats, formatMinutesDuration, groupMinutesEntries } from '../list';
import { useMinutesListStore } from '../list-store';
import type { MinutesMode } from '../manifest';
import { localModelService } from '../models/service';
import { noteTime } from '../note';
import { minutesErrorText, useRecordingStore } from '../store';

function RecoveryNotice() {
  const t = useT();
  const r = useRecordingStore((s) => s.recoverable);
  const [confirm, setConfirm] = useState(false);
  const busy = useRecordingStore((s) => s.session !== null && s.session.state !== 'done' && s.session.state !== 'error');
  if (!r) return null;
  const openTab = () => useAppStore.getState().openTab(MINUTES_RECORDING);
  const run = (f: () => Promise<void>) => {
    openTab();
    f().catch((e) => console.warn('[Zudavod] recovery failed:', e));
  };
  return (
    <div className="minutes-recover" id="minutes-recover">
      <div className="minutes-recover__title"><Icon name="alert" size={14} /> {t('minutes.recover_title')}</div>
      <p className="minutes-recover__body">{t('minutes.recover_body', { length: formatMinutesDuration(r.manifest.elapsedSec), segments: r.manifest.segments.length })}</p>
      {confirm ? (
        <div className="minutes-recover__actions">
          <span>{t('minutes.recover_discard_confirm')}</span>
          <button className="btn btn--ghost" onClick={() => setConfirm(false)}>{t('common.cancel')}</button>
          <button className="btn btn--ghost minutes-danger" id="minutes-recover-discard-yes" onClick={() => { setConfirm(false); void useRecordingStore.getState().discardRecoverable(); }}>{t('minutes.recover_btn_discard')}</button>
        </div>
      ) : (
        <div className="minutes-recover__actions">
          <button className="btn btn--primary" id="minutes-recover-transcribe" disabled={busy} onClick={() => run(() => useRecordingStore.getState().recoverAndTranscribe())}>{t('minutes.recover_btn_transcribe')}</button>
          {!r.manifest.closed && <button className="btn btn--ghost" id="minutes-recover-resume" disabled={busy} onClick={() => run(() => useRecordingStore.getState().resumeRecording())}>{t('minutes.recover_btn_resume')}</button>}
          <button className="btn btn--ghost" id="minutes-recover-discard" onClick={() => setConfirm(true)}>{t('minutes.recover_btn_discard')}</button>
        </div>
      )}
    </div>
  );
}

function LiveRow() {
  const t = useT();
  const s = useRecordingStore((x) => x.session);
  if (!s || s.state === 'done') return null;
  const label = s.state === 'recording' ? t('minutes.rec_live') : s.state === 'paused' ? t('minutes.rec_paused') : s.state === 'error' ? t('minutes.tr_fail_title') : t('minutes.tr_title');
  return (
    <button className="minutes-live" id="minutes-live" onClick={() => useAppStore.getState().openTab(MINUTES_RECORDING)}>
      <span className={`rec__dot${s.state === 'recording' ? '' : ' rec__dot--paused'}`} />
      <span className="minutes-live__label">{label}</span>
      <span className="minutes-live__time">{noteTime(s.elapsedSec)}</span>
    </button>
  );
}

export function SidebarMinutes() {
  const t = useT();
  const vaultPath = useAppStore((s) => s.vaultPath);
  const status = useMinutesListStore((s) => s.status);
  const entries = useMinutesListStore((s) => s.entries);
  const listError = useMinutesListStore((s) => s.error);
  const done = useRecordingStore((s) => s.session?.state === 'done');
  const [menu, setMenu] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  useDismiss(menuRef, menu, () => setMenu(false));

  useEffect(() => {
    void useMinutesListStore.getState().load(vaultPath);
  }, [vaultPath, done]);
  useEffect(() => {
    void useRecordingStore.getState().detectUnfinished();
    void localModelService.refresh();
  }, []);
  useEffect(() => {
    if (!startError) return;
    const id = setTimeout(() => setStartError(null), 6000);
    return () => clearTimeout(id);
  }, [startError]);

  const groups = useMemo(() => groupMinutesEntries(entries), [entries]);
  const stats = useMemo(() => computeMinutesListStats(entries), [entries]);
  const start = (mode: MinutesMode) => {
    setMenu(false);
    useAppStore.getState().openTab(MINUTES_RECORDING);
    useRecordingStore.getState().start(mode).catch((e) => {
      useAppStore.getState().closeTab(MINUTES_RECORDING);
      setStartError(t('minutes.err_record_failed', { reason: minutesErrorText(e) }));
    });
  };
  const open = (path: string) => useAppStore.getState().openTab(path);

  return (
    <div className="minutes" id="sidebar-minutes">
      <div className="minutes__cta" ref={menuRef}>
        <button className="btn btn--primary minutes__new" id="minutes-new" onClick={() => start('quick')}>
          <Icon name="minutes" size={16} /> {t('minutes.cta_new_recording')}
        </button>
        <button className="btn btn--ghost minutes__more" id="minutes-more" aria-label={t('minutes.cta_more')} onClick={() => setMenu(!menu)}><Icon name="chevron" size={14} /></button>
        {menu && (
          <div className="menu minutes__menu" role="menu">
            <button className="menu__item" role="menuitem" id="minutes-start-meeting" onClick={() => start('meeting')}>{t('minutes.cta_start_meeting')}</button>
            <button className="menu__item" role="menuitem" disabled>{t('minutes.sheet_upload_audio')}</button>
          </div>
        )}
      </div>
      {startError && <p className="minutes__error" id="minutes-start-error">{startError}</p>}
      <RecoveryNotice />
      <LiveRow />
      <div className="minutes__stats">{t('minutes.stats', { today: stats.today, pending: stats.pending, total: stats.total })}</div>
      <div className="minutes__list" id="minutes-list">
        {status === 'loading' && entries.length === 0 && <div className="minutes__loading"><Spinner /></div>}
        {status === 'error' && <p className="minutes__error">{listError}</p>}
        {status !== 'loading' && status !== 'error' && entries.length === 0 && (
          <EmptyState icon="minutes" title={t('minutes.empty_title')} body={t('minutes.empty_body')} />
        )}
        {groups.map((g) => (
          <section key={g.id} className="minutes__group">
            <h3 className="minutes__group-title">{t(`minutes.group_${g.id}`)}</h3>
            {g.entries.map((e) => (
              <button key={e.filePath} className="minutes-row" data-path={e.filePath} onClick={() => open(e.filePath)}>
                <span className="minutes-row__title">{e.title}</span>
                <span className="minutes-row__meta">
                  <span className={`minutes-badge minutes-badge--${e.status}`}>{t(`minutes.status_${e.status}`)}</span>
                  <span>{formatMinutesDuration(e.durationSec)}</span>
                  {e.timestamp !== null && <span>{new Date(e.timestamp).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}</span>}
                </span>
              </button>
            ))}
          </section>
        ))}
      </div>
    </div>
  );
}
