import { useState, type KeyboardEvent } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { InvalidVaultNameError, failureText, pickVaultLocation } from '../../../workbench';

export interface CreateVaultFormProps {
  onBack(): void;
  onCreate(name: string, location: string): Promise<void>;
}

export function CreateVaultForm({ onBack, onCreate }: CreateVaultFormProps) {
  const t = useT();
  const [name, setName] = useState('');
  const [location, setLocation] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ready = name.trim().length > 0 && location.length > 0 && !busy;

  const create = async () => {
    if (!ready) return;
    setBusy(true);
    setError(null);
    try {
      await onCreate(name, location);
    } catch (e) {
      setError(e instanceof InvalidVaultNameError ? e.message : failureText(e, 'shell.create_failed'));
    } finally {
      setBusy(false);
    }
  };
  const browse = async () => {
    try {
      const picked = await pickVaultLocation();
      if (picked) setLocation(picked);
    } catch (e) {
      setError(failureText(e, 'shell.create_failed'));
    }
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) void create();
    if (e.key === 'Escape') onBack();
  };

  return (
    <div className="create-vault" id="create-vault">
      <button className="link-btn" onClick={onBack} id="create-back">
        <Icon name="back" size={16} /> {t('common.back')}
      </button>
      <h2 className="create-vault__title">{t('shell.create_title')}</h2>
      <label className="field">
        <span className="field__label">{t('shell.vault_name')}</span>
        <input
          id="vault-name-input"
          className="input"
          value={name}
          placeholder={t('shell.vault_name_placeholder')}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={onKey}
          autoFocus
        />
      </label>
      <div className="field">
        <span className="field__label">{t('shell.location')}</span>
        <div className="field__row">
          <div className={`path-box${location ? '' : ' path-box--empty'}`} id="vault-location" title={location}>
            {location || t('shell.location_placeholder')}
          </div>
          <button className="btn btn--ghost" onClick={() => void browse()} id="browse-location">{t('shell.browse')}</button>
        </div>
      </div>
      {error && <div className="form-error" role="alert">{error}</div>}
      <button className="btn btn--primary btn--wide" disabled={!ready} onClick={() => void create()} id="create-vault-submit">
        {busy ? t('shell.creating') : t('shell.create')}
      </button>
    </div>
  );
}
