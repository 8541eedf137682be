import { useEffect, useRef, useState, type ReactNode } from 'react';
import { formatBytes } from '../../base/format';
import { useT } from '../../platform/i18n';
import { Icon } from '../../ui';
import { useUpdaterStore } from './store';

const ERROR_TITLES: Record<string, string> = {
  signature: 'ota.title_error_signature',
  disk: 'ota.title_error_disk',
  server: 'ota.title_error_server',
  network: 'ota.title_error_network',
  unknown: 'ota.title_error_unknown',
};

export function UpdateToast() {
  const t = useT();
  const status = useUpdaterStore((s) => s.status);
  const info = useUpdaterStore((s) => s.updateInfo);
  const progress = useUpdaterStore((s) => s.downloadProgress);
  const received = useUpdaterStore((s) => s.downloadedBytes);
  const error = useUpdaterStore((s) => s.error);
  const retryCount = useUpdaterStore((s) => s.retryCount);
  const countdown = useUpdaterStore((s) => s.retryCountdown);
  const actions = useUpdaterStore.getState();

  const retrying = countdown !== null && (status === 'checking' || status === 'downloading');
  const visible = retrying || status === 'available' || status === 'downloading' || status === 'ready' || status === 'error';
  const [shown, setShown] = useState(visible);
  // While it fades out the toast keeps the view it last showed: by then the status
  // has already moved on ("idle" after Later, "checking" after Retry).
  const lastBody = useRef<ReactNode>(null);
  useEffect(() => {
    if (visible) setShown(true);
    else {
      const id = setTimeout(() => setShown(false), 180);
      return () => clearTimeout(id);
    }
  }, [visible]);
  if (!visible && !shown) return null;

  const brand = (withSize: boolean) =>
    withSize && info?.contentLength
      ? t('ota.brand_version_size', { brand: 'Sarvoketra', version: info.version, size: formatBytes(info.contentLength) })
      : t('ota.brand_version', { brand: 'Sarvoketra', version: info?.version ?? '' });

  let body: ReactNode;
  if (!visible) {
    body = lastBody.current;
  } else if (retrying) {
    body = (
      <>
        <div className="toast__title">{t(status === 'checking' ? 'ota.title_checking' : 'ota.title_downloading')}…</div>
        <div className="toast__text">{t('ota.retry_line', { sec: countdown, n: retryCount })}</div>
      </>
    );
  } else if (status === 'available') {
    const notes = info?.notes ? (info.notes.length > 240 ? `${info.notes.slice(0, 240)}…` : info.notes) : null;
    body = (
      <>
        <div className="toast__title">{t('ota.title_available')}</div>
        <div className="toast__text">{brand(true)}</div>
        {notes && <div className="toast__notes">{notes}</div>}
        <div className="toast__actions">
          <button className="btn btn--ghost" onClick={actions.dismiss}>{t('ota.action_later')}</button>
          <button className="btn btn--primary" onClick={() => void actions.downloadAndInstall()}>{t('ota.action_update_now')}</button>
        </div>
      </>
    );
  } else if (status === 'downloading') {
    const known = !!info?.contentLength;
    body = (
      <>
        <div className="toast__title">{t('ota.title_downloading')}</div>
        <div className="toast__text">{brand(false)}</div>
        <div className={`progress${known ? '' : ' progress--indeterminate'}`}>
          <div className="progress__bar" style={known ? { width: `${Math.round(progress * 100)}%` } : undefined} />
        </div>
        <div className="toast__meta">
          {known ? `${Math.round(progress * 100)}% · ${formatBytes(received)} / ${formatBytes(info!.contentLength!)}` : formatBytes(received)}
        </div>
      </>
    );
  } else if (status === 'ready') {
    body = (
      <>
        <div className="toast__title">{t('ota.title_ready')}</div>
        <div className="toast__text">{brand(false)}</div>
        <div className="toast__text">{t('ota.ready_body')}</div>
        <div className="toast__actions">
          <button className="btn btn--ghost" onClick={actions.dismiss}>{t('ota.action_later')}</button>
          <button className="btn btn--primary" onClick={() => void actions.restart()}>{t('ota.action_restart_now')}</button>
        </div>
      </>
    );
  } else {
    body = (
      <>
        <div className="toast__title toast__title--error">
          <Icon name="alert" size={16} /> {t(ERROR_TITLES[error?.kind ?? 'unknown'])}
        </div>
        <div className="toast__text">{error ? t(error.messageKey) : ''}</div>
        <div className="toast__actions">
          <button className="btn btn--ghost" onClick={actions.dismiss}>{t('ota.action_dismiss')}</button>
          {error?.retriable && <button className="btn btn--primary" onClick={actions.retry}>{t('ota.action_retry')}</button>}
        </div>
      </>
    );
  }
  if (visible) lastBody.current = body;
  return (
    <div className={`toast${visible ? ' toast--in' : ' toast--out'}`} role="status" id="update-toast">
      {body}
    </div>
  );
}
