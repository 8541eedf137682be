// The Vault open sequence of the index drive. On every change of the active Vault:
// reset the per-Vault state, move the watcher, start the manifest walk at once, the
// full-text build as soon as the runs' code is there and, only after the Vault's
// private-folder roots are bound, the isotope producer and drain, the soul-profile
// pool, the crystal-index run, and the embedding store with its run.
import { errorText } from '../../base/async';
import { t as uiText } from '../../platform/i18n';
import { setSanctumChangeSource } from '../../platform/private-domain';
import { openEmbeddingVaultAfterHandoff } from '../../platform/settings';
import { cloudAccess, useCloudAccess } from '../credentials';
import { clearPersonaWithoutVault } from '../persona';
import { useAppStore, type ManifestEntry } from '../workspace';
import { useVaultManifest } from './manifest-store';
import { installDriveAutomation } from './automation';
import { vaultEventBus } from './bus';
import { loadIndexRuns, type IndexRuns } from './load';
import { buildVaultManifest, manifestStored } from './manifest';
import { ports } from './ports';
import { resetIndexStatus, setIndexStatus, useIndexDrive } from './status';

const isActive = (vault: string) => useAppStore.getState().vaultPath === vault;

// The runs and the soul profile's pool: their code loads when the per-Vault start first needs it.
type Soul = typeof import('../soul');
const loadRuns = (): Promise<{ runs: IndexRuns; soul: Soul }> =>
  Promise.all([loadIndexRuns(), import('../soul')]).then(([runs, soul]) => ({ runs, soul }));

// Steps of other services that join the sequence (the soul profile's pool, ...).
const afterReady: ((vaultPath: string) => void)[] = [];
export function onVaultIndexReady(step: (vaultPath: string) => void): void {
  afterReady.push(step);
}

// A Vault being opened is watched and walked as soon as it is authorized, while
// the page still waits on the rest of the opening (its private-folder roots, the
// saved tree) and before the workspace is drawn: the walk's answer does not then
// queue behind that work. The watch comes first, so the walk misses no change:
// what changes meanwhile is reported once the Vault is the active one.
let preparedWalk: { vault: string; walk: Promise<ManifestEntry[]> } | null = null;

export function prepareVaultOpen(vault: string): void {
  if (preparedWalk?.vault === vault || vaultEventBus.vaultPath === vault) return;
  vaultEventBus.prepare(vault);
  const walk = buildVaultManifest(vault);
  walk.catch(() => undefined); // awaited by the opening, if it comes
  preparedWalk = { vault, walk };
}

// The Vault prepared was not opened after all.
export function dropPreparedVaultOpen(): void {
  preparedWalk = null;
  vaultEventBus.dropPrepared();
}

function takePreparedWalk(vault: string): Promise<ManifestEntry[]> | null {
  const p = preparedWalk;
  preparedWalk = null;
  return p?.vault === vault ? p.walk : null;
}

export async function openVaultIndexes(vault: string | null): Promise<void> {
  resetIndexStatus(vault);
  useIndexDrive.setState({ searchIndexReadyVault: null });
  useVaultManifest.getState().setEntries([]);
  vaultEventBus.setVault(vault);
  clearPersonaWithoutVault(vault);
  const prepared = vault ? takePreparedWalk(vault) : ((preparedWalk = null), null);
  if (!vault) return;

  const readiness = ports.whenPrivateReady(vault).then(
    () => true,
    (e) => {
      console.error('[IndexDrive] private-folder roots are not ready; no index run starts:', errorText(e));
      return false;
    },
  );
  for (const n of ['crystal', 'isotope', 'embedding'] as const) setIndexStatus(vault, n, { phase: 'waiting' });

  // The walk is asked for first (unless it was at the Vault's authorization): the
  // tree's tags, the search panel and every index run wait for it.
  const walking = prepared ?? buildVaultManifest(vault);

  let code: { runs: IndexRuns; soul: Soul };
  try {
    code = await loadRuns();
  } catch (e) {
    walking.catch(() => undefined);
    console.error('[IndexDrive] the index runs could not be loaded:', errorText(e));
    if (!isActive(vault)) return;
    useIndexDrive.setState({ searchIndexReadyVault: vault });
    for (const n of ['fulltext', 'crystal', 'isotope', 'embedding'] as const) setIndexStatus(vault, n, { phase: 'failed', error: errorText(e) });
    return;
  }
  if (!isActive(vault)) {
    walking.catch(() => undefined);
    return;
  }
  const { runs, soul } = code;
  runs.fetchEmbeddingSettingsOnce();

  setIndexStatus(vault, 'fulltext', { phase: 'running' });
  void runs.buildSearchIndex(vault).then(
    (count) => {
      if (!isActive(vault)) return;
      useIndexDrive.setState({ searchIndexReadyVault: vault });
      setIndexStatus(vault, 'fulltext', { phase: 'ready', done: count, total: count });
    },
    (e) => {
      console.error('[IndexDrive] full-text build failed:', errorText(e));
      if (!isActive(vault)) return;
      useIndexDrive.setState({ searchIndexReadyVault: vault });
      setIndexStatus(vault, 'fulltext', { phase: 'failed', error: errorText(e) });
    },
  );

  const manifest = await walking;
  if (!isActive(vault)) return;
  useVaultManifest.getState().setEntries(manifest);
  manifestStored(vault, manifest);

  if (!(await readiness)) {
    for (const n of ['crystal', 'isotope', 'embedding'] as const) {
      setIndexStatus(vault, n, { phase: 'failed', error: uiText('shell.index_private_failed') });
    }
    return;
  }
  if (!isActive(vault)) return;
  void runs.runVaultWatcher(vault, manifest);
  runs.runIsotopeDrain();
  soul.runIsotopeInjectionPool(vault);
  for (const step of afterReady) {
    try {
      step(vault);
    } catch (e) {
      console.error('[IndexDrive] start step failed:', errorText(e));
    }
  }
  void runs.runCrystalIndex(vault, manifest);

  try {
    await openEmbeddingVaultAfterHandoff(vault, (token) => runs.EmbeddingService.openLocalVault(vault, token));
  } catch (e) {
    const text = errorText(e);
    if (text !== 'vault-context-stale' && text !== 'embedding-handoff-unavailable') console.error('[IndexDrive] embedding store open failed:', text);
    setIndexStatus(vault, 'embedding', { phase: 'failed', error: text });
    return;
  }
  if (!isActive(vault)) return;
  const { serverUrl, apiKey } = cloudAccess();
  if (!serverUrl || !apiKey) {
    setIndexStatus(vault, 'embedding', { phase: 'off' });
    return;
  }
  setIndexStatus(vault, 'embedding', { phase: 'running' });
  await runs.runEmbeddingIndex(vault, manifest);
}

// Follows the workspace's Vault from now on; answers the stop function.
// The drive's test hooks and its sources are set at once, and the one watcher
// follows the Vault from its commit on (the media library and every other
// subscriber hear of its changes while the per-Vault start still waits); the
// per-Vault start (a subscription to the Vault path that also fires at once)
// begins when `begin` settles.
export function startIndexDrive(begin: Promise<void> = Promise.resolve()): () => void {
  installDriveAutomation();
  // The private-folder copy is refreshed from the same one watcher.
  setSanctumChangeSource(vaultEventBus);
  vaultEventBus.setVault(useAppStore.getState().vaultPath);
  const offWatch = useAppStore.subscribe((s) => s.vaultPath, (vault) => vaultEventBus.setVault(vault));
  let stopped = false;
  const offs: Array<() => void> = [offWatch];
  void begin.then(() => {
    if (stopped) return;
    const run = (vault: string | null) => {
      void openVaultIndexes(vault).catch((e) => console.error('[IndexDrive] open failed:', errorText(e)));
    };
    run(useAppStore.getState().vaultPath);
    const offVault = useAppStore.subscribe((s) => s.vaultPath, run);
    // The key often arrives from the credential store after the Vault opened.
    const offKey = useCloudAccess.subscribe(
      (s) => s.apiKey,
      (key) => {
        const vault = useAppStore.getState().vaultPath;
        if (!key || !vault || useIndexDrive.getState().indexes.embedding.phase !== 'off') return;
        setIndexStatus(vault, 'embedding', { phase: 'running' });
        void loadIndexRuns().then((runs) => {
          runs.fetchEmbeddingSettingsOnce();
          return runs.runEmbeddingIndex(vault);
        }).catch((e) => console.error('[IndexDrive] embedding run failed:', errorText(e)));
      },
    );
    offs.push(offVault, offKey);
  });
  return () => {
    stopped = true;
    offs.forEach((off) => off());
  };
}

