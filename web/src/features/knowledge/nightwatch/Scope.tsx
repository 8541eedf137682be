// Rodod Uzori's scope on the calibration page: the folders it reads, a remove
// button for each, and a folder picker (private folders cannot be picked). A folder
// that is new is swept at once.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { errorText } from '../../../base/async';
import { lastComponent, vaultAbsolute } from '../../../base/paths';
import { useT } from '../../../platform/i18n';
import { Icon, Spinner } from '../../../ui';
import { engine, useAppStore, useVaultManifest } from '../../../workbench';
import { listVaultFolders } from '../private/folders';
import { getNightwatchSettings, setNightwatchSettings } from './settings';
import { sweepWatchedFolder, type SweepResult } from './sweep';
import '../knowledge.css';

export function sweepSummary(t: (k: string, v?: Record<string, unknown>) => string, r: SweepResult): string {
  const parts = [
    r.targets > 0 ? t('core.nw_read', { n: r.targets }) : '',
    r.skippedCrystallized > 0 ? t('core.nw_skipped', { n: r.skippedCrystallized }) : '',
    r.overflow > 0 ? t('core.nw_left', { n: r.overflow }) : '',
  ].filter(Boolean);
  return parts.length ? parts.join(' · ') : t('core.nw_nothing_to_read');
}

export function NightwatchScope() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const manifest = useVaultManifest((s) => s.entries);
  const [folders, setFolders] = useState<string[] | null>(null);
  const [picking, setPicking] = useState(false);
  const [all, setAll] = useState<string[] | null>(null);
  const [filter, setFilter] = useState('');
  const [note, setNote] = useState<string | null>(null);
  const [sweeping, setSweeping] = useState(false);
  const reload = useCallback(() => {
    if (!vault) return;
    void getNightwatchSettings(vault).then((s) => setFolders(s.folders), () => setFolders([]));
  }, [vault]);
  useEffect(reload, [reload]);
  useEffect(() => {
    if (!picking || !vault) return;
    const fromManifest = manifest.filter((e) => e.isDir).map((e) => e.relativePath);
    if (fromManifest.length > 0) setAll(fromManifest.sort());
    else void listVaultFolders(vault).then(setAll);
  }, [picking, vault, manifest]);
  const isPrivate = (rel: string) => !!vault && engine('private-domain').isSanctumPath(vaultAbsolute(vault, rel));
  const shown = useMemo(() => {
    const needle = filter.trim().toLowerCase();
    return (all ?? []).filter((f) => !needle || lastComponent(f).toLowerCase().includes(needle));
  }, [all, filter]);
  if (!vault) return null;
  const save = async (next: string[]) => {
    const before = folders ?? [];
    try {
      const saved = await setNightwatchSettings(vault, { version: 1, folders: next });
      setFolders(saved.folders);
      const added = saved.folders.filter((f) => !before.includes(f));
      for (const f of added) {
        setSweeping(true);
        setNote(t('core.nw_reading_existing'));
        const r = await sweepWatchedFolder(vault, f);
        setNote(sweepSummary(t, r));
      }
    } catch (e) {
      console.warn('[Nightwatch] settings not saved:', errorText(e));
      setNote(t('core.nw_save_failed'));
      reload();
    } finally {
      setSweeping(false);
    }
  };
  const toggle = (f: string) => {
    if (isPrivate(f)) return;
    const current = folders ?? [];
    void save(current.includes(f) ? current.filter((x) => x !== f) : [...current, f]);
  };
  return (
    <section className="kd-scope" id="nightwatch-scope">
      {folders === null ? <div className="kd-state"><Spinner /></div> : folders.length === 0 ? (
        <div className="kd-scope__empty"><div className="kd-scope__title">{t('core.nw_nowhere')}</div><div className="kd-note">{t('core.nw_pick_hint')}</div></div>
      ) : (
        <>
          <div className="kd-scope__title">{t('core.nw_reading_n', { n: folders.length })}</div>
          <div className="kd-note">{t('core.nw_from_now')}</div>
          <ul className="kd-folders">
            {folders.map((f) => (
              <li key={f} className="kd-folder" data-folder={f}>
                <span className="kd-folder__text"><span className="kd-folder__name">{lastComponent(f)}</span><span className="kd-folder__path">{f}</span></span>
                <button className="icon-btn" aria-label={t('common.close')} onClick={() => void save(folders.filter((x) => x !== f))}><Icon name="close" size={14} /></button>
              </li>
            ))}
          </ul>
        </>
      )}
      <button className="btn btn--ghost" id="nightwatch-pick" onClick={() => setPicking(!picking)} disabled={sweeping}><Icon name="folder" size={14} /> {t('core.nw_pick')}</button>
      {note && <div className="kd-note" id="nightwatch-note">{note}</div>}
      {picking && (
        <div className="kd-picker" id="nightwatch-picker">
          <input className="input" placeholder={t('core.nw_filter')} value={filter} onChange={(e) => setFilter(e.target.value)} />
          <div className="kd-picker__list">
            {all === null && <div className="kd-state"><Spinner /></div>}
            {shown.map((f) => {
              const priv = isPrivate(f);
              const on = (folders ?? []).includes(f);
              return (
                <button key={f} className={`kd-toggle${on ? ' kd-toggle--on' : ''}`} disabled={priv || sweeping} data-folder={f} onClick={() => toggle(f)} title={priv ? t('core.nw_private_refused') : f}>
                  <span className="kd-toggle__box">{on && <Icon name="check" size={12} />}</span>{f}{priv && <Icon name="lock" size={12} />}
                </button>
              );
            })}
          </div>
        </div>
      )}
    </section>
  );
}
