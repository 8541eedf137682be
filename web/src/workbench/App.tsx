// The top of the interface: the detached shells by entry mode, the Vault
// selector while no Vault is open, else the workspace; the update toast above all.
import { useEffect, useState } from 'react';
import { useT } from '../platform/i18n';
import { Spinner } from '../ui';
import { firstScreenSettled, firstScreenShown, lazyPanel, slot } from './registry';
import { Workspace } from './layout/Workspace';
import { SettingsFileNotice } from './settings-notice';
import { CrashTestTrigger } from './crash/test-trigger';
import { startUpdateTriggers } from './updater/store';
import { mainEntryMode } from './windows/windows';
import { useAppStore } from './workspace';
import { followTheme } from './theme';
import { runDetachedStartup, startMainStartup, startSessionSaving, startWindowDuties } from './startup';
import { startIndexDrive } from './index-drive/open';

// The update toast shows nothing until an update check has found something (the
// first, silent one runs 10 seconds after start): its code loads once the page is quiet after the first screen.
const UpdateToast = lazyPanel(async () => (await import('./updater/UpdateToast')).UpdateToast);

function Detached({ mode }: { mode: 'editor' | 'audio' | 'prism' }) {
  const t = useT();
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const off = followTheme();
    void runDetachedStartup().finally(() => setReady(true));
    return off;
  }, []);
  const Shell = slot(`detached:${mode}`);
  const Export = slot('export-panel');
  if (!ready) return <div className="boot"><Spinner /> {mode === 'audio' ? 'AUDIO' : t('common.loading')}</div>;
  return <>{Shell && <Shell />}{Export && <Export />}<UpdateToast /></>;
}

function Main() {
  const vaultPath = useAppStore((s) => s.vaultPath);
  const activePanel = useAppStore((s) => s.activePanel);
  const isSettingsOpen = useAppStore((s) => s.isSettingsOpen);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  const [booted, setBooted] = useState(false);
  useEffect(() => {
    const offs = [followTheme(), startWindowDuties(), startUpdateTriggers(), startSessionSaving()];
    let offVault: () => void = () => undefined;
    void startMainStartup().finally(() => {
      // The per-Vault start (the index drive, the manifest and its tags) follows once the
      // first screen is drawn and the page is quiet, so that its answers do not hold up
      // that screen; the Vault's watch, begun at its opening, holds the changes meanwhile.
      offVault = startIndexDrive(firstScreenSettled());
      setBooted(true);
    });
    return () => {
      offs.forEach((off) => off());
      offVault();
    };
  }, []);
  // Two frames after the first screen is committed it has been painted.
  useEffect(() => {
    if (!booted) return;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => firstScreenShown());
    });
    return () => cancelAnimationFrame(frame);
  }, [booted]);
  if (!booted) return <div className="boot" aria-busy="true"><div className="boot__mark">S</div></div>;
  const Selector = slot('vault-selector');
  const Prism = slot('prism-panel');
  const Settings = slot('settings');
  const Search = slot('search-panel');
  const Export = slot('export-panel');
  const AddToProject = slot('add-to-project-sheet');
  const CaptureStatus = slot('capture-status');
  const Media = slot('media-workstation');
  let body;
  if (vaultPath === null) body = Selector && <Selector />;
  else if (activePanel === 'prism' && Prism) body = <Prism />;
  else body = <Workspace />;
  return (
    <>
      {body}
      {vaultPath !== null && Settings && <Settings isOpen={isSettingsOpen} onClose={() => setSettingsOpen(false)} />}
      {vaultPath !== null && Search && <Search />}
      {vaultPath !== null && Export && <Export />}
      {vaultPath !== null && AddToProject && <AddToProject />}
      {vaultPath !== null && CaptureStatus && <CaptureStatus />}
      {vaultPath !== null && Media && <Media />}
      <UpdateToast />
      <SettingsFileNotice />
    </>
  );
}

export function App() {
  const mode = mainEntryMode();
  return (
    <>
      <CrashTestTrigger />
      {mode === 'main' ? <Main /> : <Detached mode={mode} />}
    </>
  );
}
