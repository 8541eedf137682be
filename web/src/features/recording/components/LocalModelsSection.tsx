// The "models" group of the settings centre: one row per model family with its
// installed count, size and the model in use, and the button to the manager.
import { useSyncExternalStore } from 'react';
import { useT } from '../../../platform/i18n';
import { formatModelSize, localModelService as svc } from '../models/service';

export function LocalModelsSection() {
  const t = useT();
  const snap = useSyncExternalStore((fn) => svc.subscribe(fn), () => svc.getSnapshot());
  if (snap.status === 'unavailable') {
    return (
      <div className="settings-models" id="settings-local-models">
        <h3 className="settings__title">{t('settings.local_models_section')}</h3>
        <p className="field__label settings__label">{t('settings.local_models_not_connected')}</p>
      </div>
    );
  }
  return (
    <div className="settings-models" id="settings-local-models">
      <h3 className="settings__title">{t('settings.local_models_section')}</h3>
      {svc.getGroups().map((g) => (
        <div className="settings-models__row" key={g.family} data-family={g.family}>
          <span className="settings-models__family">{t(`settings.local_model_family_${g.family}`)}</span>
          <span className="settings-models__meta">{t('settings.local_model_installed_of', { installed: g.installedCount, total: g.totalCount })} · {formatModelSize(g.installedBytes)}</span>
          <span className="settings-models__active">{g.activeLabel ?? t('settings.local_models_not_downloaded')}</span>
        </div>
      ))}
      {snap.canManage && <button className="btn btn--ghost" id="settings-manage-models" onClick={() => svc.openManager()}>{t('settings.local_models_manage')}</button>}
    </div>
  );
}
