// The model manager overlay: per family its installed count, privacy note and
// device advice, and one card per model with download, resume, use and remove.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import type { LocalModelEntry } from '../../../platform/ipc/commands';
import { MODEL_PRESENTATION, formatModelSize, localModelService as svc, type ModelGroup } from '../models/service';

function useService() {
  return useSyncExternalStore((fn) => svc.subscribe(fn), () => svc.getSnapshot());
}

function Bar({ value, label }: { value: number; label: string }) {
  return (
    <div className="model-bar" title={label}>
      <span className="model-bar__label">{label}</span>
      <span className="model-bar__track"><span style={{ width: `${Math.round(value * 100)}%` }} /></span>
    </div>
  );
}

function ModelCard({ model, showBars, onRemove }: { model: LocalModelEntry; showBars: boolean; onRemove: (m: LocalModelEntry) => void }) {
  const t = useT();
  useService();
  const pres = MODEL_PRESENTATION[model.id];
  const state = svc.stateOf(model);
  const progress = svc.getDownloadProgress(model.id);
  return (
    <div className={`model-card model-card--${state}`} data-model={model.id}>
      <div className="model-card__head">
        <span className="model-card__label">{model.label}</span>
        {model.recommended && <span className="model-card__tag">{t('settings.local_model_recommended')}</span>}
      </div>
      {pres && <p className="model-card__desc">{t(pres.descKey)}</p>}
      {showBars && pres && (
        <div className="model-card__bars">
          <Bar value={pres.speed} label={t('settings.local_model_speed')} />
          <Bar value={pres.accuracy} label={t('settings.local_model_accuracy')} />
        </div>
      )}
      <div className="model-card__actions">
        {state === 'downloading' && progress ? (
          <div className="model-card__download" data-indeterminate={progress.indeterminate}>
            <div className={`rec__progress${progress.indeterminate ? ' rec__progress--indeterminate' : ''}`}><div style={{ width: `${Math.round(progress.ratio * 100)}%` }} /></div>
            <span className="model-card__pct">{progress.indeterminate ? '…' : `${Math.round(progress.ratio * 100)}%`} · {formatModelSize(progress.downloadedBytes)} / {formatModelSize(progress.totalBytes)}</span>
          </div>
        ) : model.installed ? (
          <>
            {state === 'active'
              ? <span className="model-card__ready"><Icon name="check" size={14} /> {t('settings.local_model_ready')}</span>
              : <button className="btn btn--ghost" data-action="use" onClick={() => void svc.selectModel(model.id)}>{t('settings.local_model_use')}</button>}
            <span className="model-card__size">{formatModelSize(model.installedBytes ?? model.sizeBytes)}</span>
          </>
        ) : model.partialBytes ? (
          <>
            <span className="model-card__size">{formatModelSize(model.partialBytes)} / {formatModelSize(model.sizeBytes)}</span>
            <button className="btn btn--primary" data-action="resume" onClick={() => void svc.download(model.id)}><Icon name="download" size={14} /> {t('settings.local_model_resume')}</button>
          </>
        ) : (
          <button className="btn btn--primary" data-action="download" onClick={() => void svc.download(model.id)}><Icon name="download" size={14} /> {t('settings.local_model_download')} · {formatModelSize(model.sizeBytes)}</button>
        )}
        {state !== 'downloading' && (model.installed || model.partialBytes) && (
          <button className="btn btn--ghost minutes-danger" data-action="remove" onClick={() => onRemove(model)}>{t('settings.local_model_remove')}</button>
        )}
      </div>
    </div>
  );
}

function GroupSection({ group, onRemove }: { group: ModelGroup; onRemove: (m: LocalModelEntry) => void }) {
  const t = useT();
  const advice = svc.getDeviceAdvice();
  return (
    <section className="model-group" data-family={group.family}>
      <div className="model-group__head">
        <h3>{t(`settings.local_model_family_${group.family}`)}</h3>
        <span>{t('settings.local_model_installed_of', { installed: group.installedCount, total: group.totalCount })}</span>
      </div>
      <p className="model-group__note"><Icon name="lock" size={13} /> {t('settings.local_model_privacy')}</p>
      {advice && <p className="model-group__advice"><strong>{t(advice.titleKey)}</strong> {t(advice.detailKey)}</p>}
      <div className="model-group__cards">
        {group.models.map((m) => <ModelCard key={m.id} model={m} showBars={group.models.length > 1} onRemove={onRemove} />)}
      </div>
    </section>
  );
}

export function LocalModelManager() {
  const t = useT();
  useService();
  const open = svc.isManagerOpen();
  const panel = useRef<HTMLDivElement>(null);
  const [removing, setRemoving] = useState<LocalModelEntry | null>(null);
  useEffect(() => {
    if (!open) return;
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      if (removing) setRemoving(null);
      else svc.closeManager();
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [open, removing]);
  if (!open) return null;
  const error = svc.getLastError();
  return (
    <div className="overlay model-overlay" id="local-model-manager" onMouseDown={(e) => { if (!panel.current?.contains(e.target as Node)) svc.closeManager(); }}>
      <div className="model-panel" ref={panel} role="dialog" aria-label={t('settings.local_model_manager_title')}>
        <header className="model-panel__head">
          <h2>{t('settings.local_model_manager_title')}</h2>
          {svc.getTotalInstalledBytes() > 0 && <span className="model-panel__total">{t('settings.local_model_total', { size: formatModelSize(svc.getTotalInstalledBytes()) })}</span>}
          <button className="icon-btn" onClick={() => svc.closeManager()} aria-label={t('common.close')}><Icon name="close" /></button>
        </header>
        <div className="model-panel__body">
          {svc.getStatus() === 'error' && <p className="minutes__error">{t('settings.local_model_list_failed')}</p>}
          {svc.getGroups().map((g) => <GroupSection key={g.family} group={g} onRemove={setRemoving} />)}
          {error && <p className="minutes__error" id="local-model-error">{error}</p>}
        </div>
        {removing && (
          <div className="model-confirm" role="alertdialog">
            <p>{t('settings.local_model_remove_confirm', { name: removing.label })}</p>
            <p className="model-confirm__detail">{t('settings.local_model_remove_frees', { size: formatModelSize(removing.installedBytes ?? removing.partialBytes ?? 0) })}</p>
            <div className="model-confirm__actions">
              <button className="btn btn--ghost" onClick={() => setRemoving(null)}>{t('common.cancel')}</button>
              <button className="btn btn--primary minutes-danger" id="local-model-remove-yes" onClick={() => { const m = removing; setRemoving(null); void svc.delete(m.id); }}>{t('settings.local_model_remove')}</button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
