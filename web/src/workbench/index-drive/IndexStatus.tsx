// The index progress in the top bar: one pill (running, ready or failed) and, on
import './index-status.css';
// click, each index with its phase, how far it got and its last failure.
import { useState } from 'react';
import { useT } from '../../platform/i18n';
import { INDEX_NAMES, useIndexDrive, type IndexName, type IndexStatus as Status } from './status';

function summary(indexes: Record<IndexName, Status>): 'running' | 'failed' | 'ready' | 'idle' {
  const list = INDEX_NAMES.map((n) => indexes[n]);
  if (list.some((s) => s.phase === 'running' || s.phase === 'waiting')) return 'running';
  if (list.some((s) => s.phase === 'failed' || s.failed > 0)) return 'failed';
  if (list.some((s) => s.phase === 'ready')) return 'ready';
  return 'idle';
}

function Row({ name, s }: { name: IndexName; s: Status }) {
  const t = useT();
  const pct = s.total > 0 ? Math.min(100, Math.round((s.done / s.total) * 100)) : s.phase === 'ready' ? 100 : 0;
  return (
    <li className={`index-status__row index-status__row--${s.phase}`} data-index={name} data-phase={s.phase}>
      <div className="index-status__line">
        <span className="index-status__name">{t(`shell.index_${name}`)}</span>
        <span className="index-status__phase">{t(`shell.index_phase_${s.phase}`)}</span>
      </div>
      {(s.phase === 'running' || s.total > 0) && (
        <div className="index-status__bar" role="progressbar" aria-valuemin={0} aria-valuemax={s.total} aria-valuenow={s.done}>
          <div style={{ width: `${pct}%` }} />
        </div>
      )}
      <div className="index-status__counts">
        {s.total > 0 && <span>{t('shell.index_count', { done: s.done, total: s.total })}</span>}
        {s.failed > 0 && <span className="index-status__failed">{t('shell.index_failed_count', { n: s.failed })}</span>}
      </div>
      {s.error && <div className="index-status__error" title={s.error}>{s.error}</div>}
    </li>
  );
}

export function IndexStatus() {
  const t = useT();
  const indexes = useIndexDrive((s) => s.indexes);
  const vault = useIndexDrive((s) => s.vaultPath);
  const [open, setOpen] = useState(false);
  if (!vault) return null;
  const state = summary(indexes);
  if (state === 'idle') return null;
  const running = INDEX_NAMES.map((n) => indexes[n]).filter((s) => s.phase === 'running' && s.total > 0);
  const done = running.reduce((a, s) => a + s.done, 0);
  const total = running.reduce((a, s) => a + s.total, 0);
  return (
    <div className="index-status" data-state={state}>
      <button className={`index-status__pill index-status__pill--${state}`} onClick={() => setOpen(!open)} aria-expanded={open} id="index-status-pill">
        <span className="index-status__dot" />
        {state === 'running' ? (total > 0 ? t('shell.index_running_count', { done, total }) : t('shell.index_running')) : t(`shell.index_summary_${state}`)}
      </button>
      {open && (
        <div className="index-status__panel" role="dialog" aria-label={t('shell.index_title')}>
          <div className="index-status__title">{t('shell.index_title')}</div>
          <ul>
            {INDEX_NAMES.map((n) => (
              <Row key={n} name={n} s={indexes[n]} />
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
