// The Private panel: the Vault's private folders, sealing a folder and unsealing
// one, each after a confirmation that says what it means for the cloud. The picker
// and the confirmation are drawn on the page's body: inside the sidebar's sliding
// view they would be placed in the view while it slides in and jump to the window's
// centre when it stops (a click between the two lands beside the dialog and closes it).
import { vaultAbsolute } from '../../../base/paths';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { createPortal } from 'react-dom';
import { errorText } from '../../../base/async';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { engine, useAppStore } from '../../../workbench';
import { displayRoot, eligibleFolders, listVaultFolders } from './folders';

type Pending = { kind: 'seal' | 'unseal'; folder: string };

export function PrivatePanel() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const [roots, setRoots] = useState<string[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [picking, setPicking] = useState(false);
  const [folders, setFolders] = useState<string[] | null>(null);
  const [filter, setFilter] = useState('');
  const [pending, setPending] = useState<Pending | null>(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    if (!vault) return;
    setRoots(null);
    setFailed(false);
    try {
      setRoots(await engine('private-domain').resolveSanctumRoots(vault));
    } catch (e) {
      console.warn('[PrivatePanel] private-folder roots unavailable', e);
      setFailed(true);
    }
  }, [vault]);
  useEffect(() => void load(), [load]);

  useEffect(() => {
    if (!picking || !vault) return;
    setFolders(null);
    setFilter('');
    void listVaultFolders(vault).then(setFolders);
  }, [picking, vault]);

  const shown = useMemo(() => (vault && folders && roots ? eligibleFolders(folders, vault, roots, filter) : []), [folders, vault, roots, filter]);

  useEffect(() => {
    if (!pending && !picking) return;
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !working) {
        setPending(null);
        setPicking(false);
      }
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [pending, picking, working]);

  if (!vault) return null;
  const absolute = (rel: string) => vaultAbsolute(vault, rel);

  const confirm = async () => {
    if (!pending) return;
    setWorking(true);
    setError(null);
    try {
      if (pending.kind === 'seal') await engine('private-domain').designateSanctum(vault, pending.folder);
      else await engine('private-domain').revokeSanctum(vault, pending.folder);
      setPending(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setWorking(false);
      void load();
    }
  };
  const close = () => {
    if (working) return;
    setPending(null);
    setError(null);
  };

  return (
    <div className="priv" id="private-panel">
      <header className="priv__head">
        <Icon name="lock" />
        <h2 className="priv__title">{t('sidebar.private_title')}</h2>
      </header>
      <p className="priv__intro">{t('sidebar.private_intro')}</p>
      {failed ? (
        <p className="priv__note priv__note--bad">{t('sidebar.private_registry_failed')}</p>
      ) : roots === null ? (
        <p className="priv__note">{t('sidebar.private_loading')}</p>
      ) : roots.length === 0 ? (
        <p className="priv__note">{t('sidebar.private_none')}</p>
      ) : (
        <ul className="priv__list">
          {roots.map((r) => (
            <li key={r} className="priv__row">
              <span className="priv__path" title={r}>{displayRoot(vault, r)}</span>
              <button className="priv__btn" onClick={() => setPending({ kind: 'unseal', folder: r })}>{t('sidebar.private_unseal')}</button>
            </li>
          ))}
        </ul>
      )}
      <button className="priv__btn priv__btn--primary" id="private-seal" disabled={failed || roots === null} onClick={() => setPicking(true)}>
        {t('sidebar.private_seal_button')}
      </button>

      {picking && !pending && createPortal(
        <div className="priv__overlay" onMouseDown={(e) => e.target === e.currentTarget && setPicking(false)}>
          <div className="priv__card" role="dialog" aria-modal="true" id="private-picker">
            <h3 className="priv__card-title">{t('sidebar.private_pick_title')}</h3>
            <input className="priv__filter" autoFocus placeholder={t('sidebar.private_filter')} value={filter} onChange={(e) => setFilter(e.target.value)} />
            <div className="priv__folders">
              {folders === null ? (
                <p className="priv__note">{t('sidebar.private_loading')}</p>
              ) : shown.length === 0 ? (
                <p className="priv__note">{t('sidebar.private_no_folders')}</p>
              ) : (
                shown.map((f) => (
                  <button
                    key={f}
                    className="priv__folder"
                    style={{ paddingLeft: `${8 + 14 * (f.split('/').length - 1)}px` }}
                    onClick={() => {
                      setPicking(false);
                      setPending({ kind: 'seal', folder: absolute(f) });
                    }}
                  >
                    {f.slice(f.lastIndexOf('/') + 1)}
                  </button>
                ))
              )}
            </div>
            <div className="priv__actions">
              <button className="priv__btn" onClick={() => setPicking(false)}>{t('common.cancel')}</button>
            </div>
          </div>
        </div>,
        document.body,
      )}

      {pending && createPortal(
        <div className="priv__overlay" onMouseDown={(e) => e.target === e.currentTarget && close()}>
          <div className="priv__card" role="dialog" aria-modal="true" id="private-confirm">
            <h3 className="priv__card-title">{t(pending.kind === 'seal' ? 'sidebar.private_seal_confirm' : 'sidebar.private_unseal_confirm')}</h3>
            <p className="priv__path priv__path--strong">{displayRoot(vault, pending.folder)}</p>
            {pending.kind === 'seal' ? (
              <>
                <p className="priv__text">{t('sidebar.private_seal_notice')}</p>
                <p className="priv__text">{t('sidebar.private_seal_past')}</p>
                <p className="priv__text">{t('sidebar.private_seal_future')}</p>
              </>
            ) : (
              <p className="priv__text">{t('sidebar.private_unseal_notice')}</p>
            )}
            {error && <p className="priv__note priv__note--bad">{error}</p>}
            <div className="priv__actions">
              <button className="priv__btn" disabled={working} onClick={close}>{t('common.cancel')}</button>
              <button className="priv__btn priv__btn--primary" id="private-confirm-button" disabled={working} onClick={() => void confirm()}>
                {working ? t('sidebar.private_working') : t('sidebar.private_confirm')}
              </button>
            </div>
          </div>
        </div>,
        document.body,
      )}
    </div>
  );
}
