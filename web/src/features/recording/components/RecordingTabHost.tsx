// The recording tab: the recording view while a session records or pauses, the
// transcription view while it is transcribed, sealed or failed, and a start
// button without a session. A finished record note opens in its place.
import { useState } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { formatMinutesDuration } from '../list';
import { noteTime } from '../note';
import { useRecordingStore } from '../store';

function clock(sec: number): string {
  const s = Math.floor(sec);
  const h = Math.floor(s / 3600);
  const mm = noteTime(s % 3600);
  return h > 0 ? `${h}:${mm}` : mm;
}

function LevelStrip({ levels }: { levels: number[] }) {
  const bars = Array.from({ length: 120 }, (_, i) => levels[levels.length - 120 + i] ?? 0);
  return (
    <div className="rec-levels" aria-hidden="true">
      {bars.map((l, i) => <span key={i} style={{ height: `${Math.max(3, Math.round(l * 100))}%` }} />)}
    </div>
  );
}

function RecordingView() {
  const t = useT();
  const s = useRecordingStore((x) => x.session)!;
  const { pause, resume, stop, addNote, setMode } = useRecordingStore.getState();
  const [note, setNote] = useState('');
  const paused = s.state === 'paused';
  const submit = () => {
    addNote(note);
    setNote('');
  };
  return (
    <div className="rec" id="rec-recording" data-state={s.state}>
      <div className="rec__head">
        <span className={`rec__dot${paused ? ' rec__dot--paused' : ''}`} />
        <span className="rec__status">{paused ? t('minutes.rec_paused') : t('minutes.rec_live')}</span>
        <div className="rec__modes" role="radiogroup" aria-label={t('minutes.mode_label')}>
          {(['quick', 'meeting'] as const).map((m) => (
            <button key={m} role="radio" aria-checked={s.mode === m} className={`rec__mode${s.mode === m ? ' rec__mode--on' : ''}`} onClick={() => setMode(m)} data-mode={m}>
              {t(m === 'quick' ? 'minutes.mode_quick' : 'minutes.mode_meeting')}
            </button>
          ))}
        </div>
      </div>
      <div className="rec__clock" id="rec-elapsed">{clock(s.elapsedSec)}</div>
      <LevelStrip levels={s.levels} />
      <div className="rec__controls">
        {paused
          ? <button className="btn btn--ghost" id="rec-resume" onClick={() => void resume()}>{t('minutes.btn_resume')}</button>
          : <button className="btn btn--ghost" id="rec-pause" onClick={() => void pause()}>{t('minutes.btn_pause')}</button>}
        <button className="btn btn--primary" id="rec-stop" onClick={() => void stop()}>{t('minutes.btn_end')}</button>
      </div>
      <div className="rec__note">
        <input
          id="rec-note-input"
          value={note}
          placeholder={t('minutes.note_placeholder', { time: noteTime(s.elapsedSec) })}
          onChange={(e) => setNote(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) submit();
            if (e.key === 'Escape') setNote('');
          }}
        />
        <button className="btn btn--ghost" id="rec-note-add" disabled={!note.trim()} onClick={submit}>{t('minutes.btn_add_note')}</button>
      </div>
      {s.notes.length > 0 && (
        <ul className="rec__notes" id="rec-notes">
          {s.notes.map((n, i) => <li key={i}><span className="rec__note-time">▶ {noteTime(n.atSec)}</span> {n.text}</li>)}
        </ul>
      )}
    </div>
  );
}

function TranscriptionView() {
  const t = useT();
  const s = useRecordingStore((x) => x.session)!;
  const retry = useRecordingStore((x) => x.retry);
  const p = s.transcribeProgress;
  const failed = s.state === 'error';
  // About one tenth of the recording's length for a small local model.
  const estimate = Math.max(1, Math.round(s.elapsedSec / 10));
  return (
    <div className="rec rec--transcribe" id="rec-transcription" data-state={s.state}>
      <div className="rec__engine"><Icon name="minutes" size={16} /> whisper.cpp</div>
      <h2 className="rec__title">{failed ? t('minutes.tr_fail_title') : s.state === 'sealing' ? t('minutes.tr_sealing') : t('minutes.tr_title')}</h2>
      <div className="rec__progress"><div style={{ width: `${p?.pct ?? 0}%` }} /></div>
      <div className="rec__meta">
        <span id="rec-seg-progress">{t('minutes.tr_segments', { done: p?.segDone ?? 0, total: p?.segTotal ?? 0 })}</span>
        <span>{t('minutes.tr_length', { length: formatMinutesDuration(s.elapsedSec) })}</span>
        {!failed && <span>{t('minutes.tr_estimate', { sec: estimate })}</span>}
      </div>
      {s.transcribeStage && !failed && <p className="rec__stage">{t(s.transcribeStage)}</p>}
      {s.audioPath && <p className="rec__saved" id="rec-audio-path"><Icon name="check" size={14} /> {t('minutes.tr_audio_saved', { path: s.audioPath })}</p>}
      {failed && (
        <div className="rec__fail" id="rec-error">
          <p>{t('minutes.tr_fail_text')}</p>
          <p className="rec__reason">{s.error}</p>
          <button className="btn btn--primary" id="rec-retry" onClick={() => void retry()}>{t('minutes.btn_retry')}</button>
        </div>
      )}
    </div>
  );
}

export function RecordingTabHost() {
  const t = useT();
  const session = useRecordingStore((x) => x.session);
  const start = useRecordingStore((x) => x.start);
  const [error, setError] = useState<string | null>(null);
  if (!session || session.state === 'done') {
    return (
      <div className="rec rec--idle" id="rec-idle">
        <Icon name="minutes" size={32} />
        <h2 className="rec__title">{t('minutes.empty_title')}</h2>
        <p className="rec__hint">{t('minutes.empty_body')}</p>
        <button className="btn btn--primary" id="rec-start" onClick={() => start('quick').catch((e) => setError(String(e?.message ?? e)))}>{t('minutes.cta_new_recording')}</button>
        {error && <p className="rec__reason">{t('minutes.err_record_failed', { reason: error })}</p>}
      </div>
    );
  }
  if (session.state === 'recording' || session.state === 'paused') return <RecordingView />;
  return <TranscriptionView />;
}
