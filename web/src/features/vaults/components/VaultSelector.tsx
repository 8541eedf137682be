// The full-window chooser shown while no Vault is open.
import { useEffect, useState } from 'react';
import { invoke } from '../../../platform/ipc';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { createVault, failureText, openLocalVault } from '../../../workbench';
import { CreateVaultForm } from './CreateVaultForm';

export function VaultSelector() {
  const t = useT();
  const [view, setView] = useState<'main' | 'create'>('main');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    invoke('test_ping').then((v) => console.info('[VaultSelector] test_ping:', v), (e) => console.warn('[VaultSelector] test_ping failed:', e));
    invoke('get_icloud_container').then((v) => console.info('[VaultSelector] cloud container:', v), () => undefined);
  }, []);

  const open = async () => {
    setBusy(true);
    setError(null);
    try {
      await openLocalVault();
    } catch (e) {
      setError(failureText(e, 'shell.open_failed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="selector" id="vault-selector">
      <div className="selector__glow" aria-hidden="true" />
      <div className="selector__card">
        {view === 'main' ? (
          <>
            <div className="selector__logo" aria-hidden="true">S</div>
            <h1 className="selector__brand">SARVOKETRA</h1>
            <p className="selector__tagline">{t('shell.selector_tagline')}</p>
            <div className="selector__actions">
              <button className="btn btn--primary btn--wide" onClick={() => setView('create')} id="new-vault">
                <Icon name="plus" size={16} /> {t('shell.new_vault')}
              </button>
              <button className="btn btn--ghost btn--wide" onClick={() => void open()} disabled={busy} id="open-local-vault">
                <Icon name="folder-open" size={16} /> {busy ? t('shell.opening') : t('shell.open_local_vault')}
              </button>
            </div>
            {error && <div className="form-error" role="alert">{error}</div>}
          </>
        ) : (
          <CreateVaultForm onBack={() => setView('main')} onCreate={async (name, location) => void (await createVault(name, location))} />
        )}
      </div>
      <div className="selector__footer">{t('shell.version_line')}</div>
    </div>
  );
}
