// Where Vorir lives in the window: the runtime surface (with its media session
// and view bridge), the desktop root that draws one snapshot, the workstation
// overlay and the editor tabs of one Asset.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useCloudAccess } from '../../../workbench/credentials';
import { useAppStore } from '../../../workbench';
import { FacetRuntimeBridge, validateDesktopSnapshot, type Command, type Snapshot } from '../bridge';
import { acquireFacetShellRuntime, acquireFacetShellRuntimeMediaSurface, type FacetRuntime, type SurfaceKind } from '../runtime';
import { disposeFacetLibraryThumbnailSchedulerForSession, facetLibraryThumbnailSchedulerForSession } from '../thumbnails';
import { useMediaStore } from '../state';
import { useT } from '../../../platform/i18n';
import { FacetLibrary } from './FacetLibrary';
import { FacetViewer } from './FacetViewer';
import { FacetCreate } from './FacetCreate';
import { FacetRun } from './FacetRun';
import './media.css';

function LifecycleBanner({ e }: { e: NonNullable<Snapshot['lifecycleError']> }) {
  const t = useT();
  return (
    <div className="facet-lifecycle" role="alert" data-testid="facet-lifecycle-error">
      <strong>{t('facet.lifecycle_title')}</strong>
      <span className="facet-muted">{`${e.source} · ${new Date(e.occurredAt).toLocaleString()}`}</span>
      <span>{t('facet.lifecycle_detail')}</span>
      <code>{`${e.error.code} · ${e.error.stage} · ${e.error.retryable ? t('facet.retryable') : t('facet.not_retryable')}`}</code>
    </div>
  );
}

export function FacetDesktopRoot({ bridge, session }: { bridge: FacetRuntimeBridge; session: string }) {
  const t = useT();
  const snap = useSyncExternalStore(bridge.subscribe, bridge.getSnapshot);
  const dispatch = useCallback((c: Command) => void bridge.dispatch(c), [bridge]);
  const runtime = bridge.runtime;
  const scheduler = useMemo(() => (runtime.isDisposed ? null : facetLibraryThumbnailSchedulerForSession(session, runtime.libraryThumbnailPort)), [runtime, session]);
  const problem = validateDesktopSnapshot(snap);
  useEffect(() => {
    if (problem) window.dispatchEvent(new CustomEvent('facet:unsupported-state', { detail: problem }));
  }, [problem?.code]); // eslint-disable-line react-hooks/exhaustive-deps
  if (problem) {
    return (
      <div className="facet-root facet-unsupported" data-testid="facet-unsupported">
        <h2>{t('facet.unsupported_title')}</h2>
        <p>{t('facet.stopped_safely')}</p>
        <p>{problem.message}</p>
        <code>{problem.code}</code>
      </div>
    );
  }
  const v = snap.view;
  const total = runtime.getCatalogProjection().assets.size;
  return (
    <div className="facet-root" data-route={snap.route.name}>
      {snap.lifecycleError && <LifecycleBanner e={snap.lifecycleError} />}
      {v.kind === 'library' && <FacetLibrary view={v} dispatch={dispatch} scheduler={scheduler} total={total} />}
      {v.kind === 'viewer' && <FacetViewer key={v.asset?.assetId} view={v} dispatch={dispatch} />}
      {v.kind === 'create' && <FacetCreate view={v} dispatch={dispatch} />}
      {v.kind === 'run' && <FacetRun view={v} dispatch={dispatch} scheduler={scheduler} />}
    </div>
  );
}

export interface FacetRuntimeSurfaceProps {
  vaultPath: string | null;
  kind: SurfaceKind;
  initialAssetId?: string;
  presentation?: 'quick' | 'full';
  onClose: () => void;
  onPinPreview?: (assetId: string) => void;
}

type SurfaceState = { phase: 'starting' } | { phase: 'ready'; runtime: FacetRuntime; bridge: FacetRuntimeBridge; session: string } | { phase: 'failed' };

export function FacetRuntimeSurface(props: FacetRuntimeSurfaceProps) {
  const { vaultPath, kind, initialAssetId, presentation, onClose, onPinPreview } = props;
  const t = useT();
  const serverUrl = useCloudAccess((s) => s.serverUrl);
  const apiKey = useCloudAccess((s) => s.apiKey);
  const [state, setState] = useState<SurfaceState>({ phase: 'starting' });
  const [attempt, setAttempt] = useState(0);
  // The last surface handle, so a retry can retry a failed suspension first.
  const lastSurface = useRef<ReturnType<typeof acquireFacetShellRuntimeMediaSurface> | null>(null);
  const retry = () => {
    const surface = lastSurface.current;
    void (surface ? surface.retrySuspension() : Promise.resolve())
      .catch((e) => console.warn('[Vorir] the media session could not be suspended again:', e))
      .finally(() => setAttempt((n) => n + 1));
  };

  useEffect(() => {
    if (!vaultPath) return;
    let live = true;
    let release: (() => void) | null = null;
    let bridge: FacetRuntimeBridge | null = null;
    let session: string | null = null;
    setState({ phase: 'starting' });
    void (async () => {
      try {
        const runtime = acquireFacetShellRuntime({ vaultPath, shell: 'desktop', settings: { serverUrl, apiKey } });
        const surface = acquireFacetShellRuntimeMediaSurface(runtime, kind);
        lastSurface.current = surface;
        release = surface.release;
        await surface.ready;
        if (!live) return;
        session = `${runtime.runtimeEpoch}:${surface.token}`;
        const s = session;
        surface.registerDrain(s, () => disposeFacetLibraryThumbnailSchedulerForSession(s));
        bridge = new FacetRuntimeBridge(runtime, { close: onClose, pinPreview: onPinPreview });
        bridge.initialize();
        if (initialAssetId) {
          void bridge.dispatch({ type: 'navigate', intent: { type: 'open_asset', assetId: initialAssetId, presentation: presentation ?? 'quick', back: { surface: 'none', anchor: null, assetId: null } } });
        }
        setState({ phase: 'ready', runtime, bridge, session: s });
        await runtime.boot();
      } catch (e) {
        console.warn('[Vorir] the surface could not start:', e);
        if (live) setState({ phase: 'failed' });
      }
    })();
    return () => {
      live = false;
      bridge?.dispose();
      release?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [vaultPath, serverUrl, apiKey, kind, attempt]);

  useEffect(() => {
    if (state.phase !== 'ready') return;
    const onVisible = () => {
      if (document.visibilityState === 'visible') void state.runtime.foreground();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [state]);

  if (!vaultPath) return <div className="facet-root facet-center"><p>{t('facet.requires_vault')}</p></div>;
  if (state.phase === 'failed') {
    return (
      <div className="facet-root facet-center" data-testid="facet-start-failed">
        <h2>{t('facet.stopped_safely')}</h2>
        <p className="facet-muted">{t('facet.start_failed_detail')}</p>
        <div className="facet-create__actions">
          <button type="button" className="facet-btn facet-btn--primary" onClick={retry}>{t('facet.retry_session')}</button>
          <button type="button" className="facet-btn" onClick={onClose}>{t('facet.return_workspace')}</button>
        </div>
      </div>
    );
  }
  if (state.phase === 'starting') {
    return (
      <div className="facet-root facet-center" data-testid="facet-initializing">
        <h2>{t('facet.initializing_title')}</h2>
        <p className="facet-muted">{t('facet.initializing_detail')}</p>
      </div>
    );
  }
  return <FacetDesktopRoot key={state.runtime.epoch} bridge={state.bridge} session={state.session} />;
}

// ---- the workstation overlay ----

export function FacetWorkstationOverlay() {
  const open = useMediaStore((s) => s.workstationOpen);
  const vaultPath = useAppStore((s) => s.vaultPath);
  const activePanel = useAppStore((s) => s.activePanel);
  const t = useT();

  useEffect(() => {
    if (open && (!vaultPath || activePanel === 'prism')) useMediaStore.getState().closeWorkstation();
  }, [open, vaultPath, activePanel]);

  useEffect(() => {
    if (!open) return;
    const root = document.documentElement;
    const workspace = document.querySelector<HTMLElement>('.workspace, #workspace');
    root.setAttribute('data-facet-workstation-open', '');
    workspace?.setAttribute('inert', '');
    workspace?.setAttribute('aria-hidden', 'true');
    return () => {
      root.removeAttribute('data-facet-workstation-open');
      workspace?.removeAttribute('inert');
      workspace?.removeAttribute('aria-hidden');
      const invoker = useMediaStore.getState().invoker;
      const target = invoker && invoker.isConnected ? invoker : document.querySelector<HTMLElement>('[data-facet-workstation-trigger="true"]');
      target?.focus();
    };
  }, [open]);

  if (!open) return null;
  const close = () => useMediaStore.getState().closeWorkstation();
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <div className="facet-overlay" role="dialog" aria-modal="true" aria-label={t('facet.workstation_label')} data-testid="facet-workstation" onKeyDown={stop} onPointerDown={stop}>
      <FacetRuntimeSurface vaultPath={vaultPath} kind="workstation" onClose={close} />
    </div>
  );
}

// ---- editor tabs of one Asset ----

export function FacetAssetTab({ assetId, quick }: { assetId: string; quick: boolean }) {
  const vaultPath = useAppStore((s) => s.vaultPath);
  const closeTab = useAppStore((s) => s.closeTab);
  const pin = useAppStore((s) => s.pinFacetPreview);
  return (
    <div className="facet-tab-host" data-testid={quick ? 'facet-preview-tab' : 'facet-asset-tab'}>
      <FacetRuntimeSurface
        vaultPath={vaultPath}
        kind={quick ? 'editor_quick_viewer' : 'editor_full_viewer'}
        initialAssetId={assetId}
        presentation={quick ? 'quick' : 'full'}
        onClose={() => closeTab(`facet:v1:${quick ? 'preview' : 'asset'}:${assetId}`)}
        onPinPreview={(id) => pin(id)}
      />
    </div>
  );
}
