// The artifact canvas: an HTML page of the Vault in an editor tab, shown in an
// isolated frame (or as its source), with its quality state from the ledger, the
// disclosure of external domains before anything loads from them, and the public
// share sheet.
import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { errorText } from '../../../base/async';
import { lastComponent, vaultRoot } from '../../../base/paths';
import { plugins } from '../../../platform/ipc';
import { revealLabelKey, useT } from '../../../platform/i18n';
import { engine, useAppStore, useCloudAccess, vaultEventBus } from '../../../workbench';
import { htmlCanvasBadge, htmlRepairLabel, makeReport, scanHtmlExternalResources, summarizeHtmlArtifactQualityIssues, type HtmlOutputState } from './artifact';
import { runHtmlArtifactQualityGate } from './gate';
import { IsolatedFrame } from './IsolatedFrame';
import { ledgerPath, readHtmlArtifactMetadata, upsertHtmlArtifactMetadata, type HtmlArtifactMetadata } from './ledger';
import { consumeHtmlArtifactOpenMode, pendingHtmlArtifactOpenMode, OPEN_MODE_EVENT, QUALITY_UPDATED_EVENT, type HtmlArtifactOpenMode } from './open-mode';
import { HtmlArtifactShareMutationError, publishHtmlArtifactWithLedger, revokeHtmlArtifactWithLedger } from './share';
import './canvas.css';

import { vaultFs } from '../../../platform/vault/vault-files';
export const CONSENT_PRIVATE_REFUSAL = 'This page is in a private folder; its external resources are not loaded.';

// Share failures by code: the text shown for each.
const SHARE_ERRORS: Record<string, string> = {
  HTML_SHARE_METADATA_BLOCKED: 'chat.html_share_err_share_metadata_blocked',
  HTML_SHARE_LOCAL_ROLLBACK: 'chat.html_share_err_share_local_rollback',
  HTML_SHARE_LOCAL_UNSAVED: 'chat.html_share_err_share_local_unsaved',
  HTML_REVOKE_LOCAL_UNSAVED: 'chat.html_share_err_revoke_local_unsaved',
  LEGACY_SHARE_REVOKE_UNSUPPORTED: 'chat.html_share_err_legacy_revoke_unsupported',
};

const stateOf = (m: HtmlArtifactMetadata | null): HtmlOutputState => ({
  html_quality_status: m?.quality_status,
  html_quality_issues: m?.quality_issues,
  html_quality_repair_count: m?.quality_repair_count,
  html_quality_repair_state: m?.quality_repair_state,
});

// The page's Vault-relative path, or null for a file outside the open Vault.
function relativeTo(vault: string | null, file: string): string | null {
  if (!vault) return null;
  const root = vaultRoot(vault);
  return file.startsWith(`${root}/`) ? file.slice(root.length + 1) : null;
}

export function HtmlArtifactCanvas({ filePath }: { filePath: string }) {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const rel = relativeTo(vault, filePath);
  const [mode, setMode] = useState<HtmlArtifactOpenMode>(() => pendingHtmlArtifactOpenMode(filePath) ?? 'preview');
  const [source, setSource] = useState<string | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  // Bumped when the file or the ledger changes on disk (a repair patch, another window).
  const [revision, setRevision] = useState(0);
  const [ledgerRevision, setLedgerRevision] = useState(0);
  // Counts the texts shown, so a changed page gets a fresh frame.
  const [shownText, setShownText] = useState(0);
  const [metadata, setMetadata] = useState<HtmlArtifactMetadata | null>(null);
  const [blocked, setBlocked] = useState(false);
  const [allowed, setAllowed] = useState(false);
  const [consentNote, setConsentNote] = useState<string | null>(null);
  const [shareOpen, setShareOpen] = useState(false);

  // A new file: its open mode, its text and its ledger entry; late answers for an
  // earlier file are dropped.
  const shown = useRef<{ path: string; text: string | null }>({ path: filePath, text: null });
  shown.current.text = source;
  useEffect(() => {
    const requested = consumeHtmlArtifactOpenMode(filePath);
    if (shown.current.path === filePath) {
      if (requested) setMode(requested);
      return;
    }
    shown.current.path = filePath;
    setMode(requested ?? 'preview');
    setShareOpen(false);
    setAllowed(false);
    setConsentNote(null);
  }, [filePath]);
  useEffect(() => {
    let live = true;
    setSource(null);
    setReadError(null);
    vaultFs.readTextFile(filePath).then(
      (text) => live && setSource(text),
      (e) => live && setReadError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [filePath, attempt]);
  // A change on disk is read again; the shown page stays until the new text is there.
  useEffect(() => {
    if (revision === 0) return;
    let live = true;
    vaultFs.readTextFile(filePath).then(
      (text) => {
        if (!live || text === shown.current.text) return;
        setSource(text);
        setShownText((n) => n + 1);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [filePath, revision]);
  useEffect(() => {
    const ledger = vault ? ledgerPath(vault) : null;
    let timer = 0;
    const later = (bump: () => void) => {
      window.clearTimeout(timer);
      timer = window.setTimeout(bump, 150);
    };
    const off = vaultEventBus.subscribe({
      id: `html-artifact-canvas:${filePath}`,
      match: (p) => p === filePath || p === ledger,
      onEvent: (paths) => {
        if (paths.includes(filePath)) later(() => setRevision((n) => n + 1));
        if (ledger && paths.includes(ledger)) setLedgerRevision((n) => n + 1);
      },
    });
    return () => {
      window.clearTimeout(timer);
      off();
    };
  }, [filePath, vault]);
  useEffect(() => {
    let live = true;
    if (ledgerRevision === 0) setMetadata(null);
    setBlocked(false);
    if (vault && rel) {
      readHtmlArtifactMetadata(vault, rel).then(
        (m) => live && setMetadata(m),
        (e) => {
          console.warn('[HtmlArtifactCanvas] metadata read failed', errorText(e));
          if (live) setBlocked(true);
        },
      );
    }
    return () => {
      live = false;
    };
  }, [vault, rel, ledgerRevision]);
  useEffect(() => {
    const onMode = (e: Event) => {
      const d = (e as CustomEvent<{ path?: unknown; mode?: unknown }>).detail;
      if (d?.path === filePath && (d.mode === 'preview' || d.mode === 'source')) {
        consumeHtmlArtifactOpenMode(filePath);
        setMode(d.mode);
      }
    };
    window.addEventListener(OPEN_MODE_EVENT, onMode);
    return () => window.removeEventListener(OPEN_MODE_EVENT, onMode);
  }, [filePath]);

  const resources = useMemo(() => (source === null ? [] : scanHtmlExternalResources(source)), [source]);
  const domains = useMemo(() => [...new Set(resources.map((r) => r.domain))], [resources]);

  // Consent: the preview loads the disclosed origins, and the gate judges the page
  // with them; the verdict goes to the ledger and to whoever shows this page.
  const loadIsolatedPreview = async (text: string) => {
    if (!engine('private-domain').isSanctumSetReady() || engine('private-domain').isSanctumPath(filePath)) {
      setConsentNote(CONSENT_PRIVATE_REFUSAL);
      return;
    }
    setAllowed(true);
    if (!vault || !rel) return;
    setMetadata((m) => (m ? { ...m, quality_status: 'checking' } : m));
    const report = await runHtmlArtifactQualityGate(text, { externalResources: resources, allowExternalResources: true }).catch((e: unknown) =>
      makeReport('error', [{ code: 'gate_runtime', detail: errorText(e) }], true),
    );
    const issues = summarizeHtmlArtifactQualityIssues(report).slice(0, 8);
    const patch = { external_domains: domains, quality_status: report.status, quality_issues: issues.length > 0 ? issues : undefined, quality_checked_at: report.checked_at };
    let next: HtmlArtifactMetadata;
    try {
      next = await upsertHtmlArtifactMetadata(vault, rel, patch);
    } catch (e) {
      console.warn('[HtmlArtifactCanvas] metadata write failed', errorText(e));
      setBlocked(true);
      next = { ...(metadata ?? { path: rel }), ...patch, updated_at: new Date().toISOString() } as HtmlArtifactMetadata;
    }
    setMetadata(next);
    window.dispatchEvent(new CustomEvent(QUALITY_UPDATED_EVENT, { detail: { vaultPath: vault, path: rel, metadata: next } }));
  };

  const name = lastComponent(filePath).replace(/\.html?$/i, '');
  const badge = htmlCanvasBadge(stateOf(metadata));
  const repair = htmlRepairLabel(stateOf(metadata));
  const shareButton = useRef<HTMLButtonElement>(null);

  let stage;
  if (readError !== null) {
    stage = (
      <div className="html-canvas__note" role="alert">
        <strong>{t('chat.html_read_failed')}</strong>
        <span>{readError}</span>
        <button className="btn btn--ghost" onClick={() => setAttempt((n) => n + 1)}>{t('sidebar.flow_retry')}</button>
      </div>
    );
  } else if (source === null) {
    stage = <p className="html-canvas__note">{t('chat.html_reading')}</p>;
  } else if (mode === 'source') {
    stage = <pre className="html-canvas__source" tabIndex={0}>{source}</pre>;
  } else if (resources.length > 0 && !allowed) {
    stage = (
      <div className="html-canvas__disclosure">
        <strong>{t('chat.html_disclosure_title')}</strong>
        <p>{t('chat.html_disclosure_body')}</p>
        <ul>
          {domains.map((d) => (
            <li key={d}>{d}</li>
          ))}
        </ul>
        {consentNote && <p className="html-canvas__refusal">{consentNote === CONSENT_PRIVATE_REFUSAL ? t('chat.html_consent_private') : consentNote}</p>}
        <button className="btn btn--primary" onClick={() => void loadIsolatedPreview(source)}>{t('chat.html_load_preview')}</button>
      </div>
    );
  } else {
    stage = <IsolatedFrame key={shownText} className="html-canvas__frame" title={t('chat.html_preview_frame', { name })} source={source} allowed={allowed ? resources : NO_RESOURCES} />;
  }

  return (
    <section className="html-canvas" id="html-artifact-canvas" aria-label={name}>
      <header className="html-canvas__head">
        <div className="html-canvas__name">
          <strong className="html-canvas__title">{name}</strong>
          <span className="html-canvas__kind">{t('chat.html_kind_ready')}</span>
        </div>
        <div className="html-canvas__controls">
          <div className="html-canvas__modes" role="group">
            <button className={`btn btn--ghost${mode === 'preview' ? ' btn--active' : ''}`} aria-pressed={mode === 'preview'} data-mode="preview" onClick={() => setMode('preview')}>{t('chat.html_mode_preview')}</button>
            <button className={`btn btn--ghost${mode === 'source' ? ' btn--active' : ''}`} aria-pressed={mode === 'source'} data-mode="source" onClick={() => setMode('source')}>{t('chat.html_mode_source')}</button>
          </div>
          <button ref={shareButton} className="btn btn--ghost" id="html-canvas-share" aria-expanded={shareOpen} onClick={() => setShareOpen((o) => !o)}>{t('chat.html_public_share')}</button>
          <button className="btn btn--ghost" onClick={() => void plugins.opener.revealItemInDir(filePath).catch(() => undefined)}>{t(revealLabelKey())}</button>
        </div>
      </header>
      <div className="html-canvas__safety">
        <span>{t('chat.html_isolated_runtime')}</span>
        <span>{t('chat.html_no_vault_access')}</span>
        <span>{domains.length > 0 ? t('chat.html_external_domains', { count: domains.length }) : t('chat.html_no_external')}</span>
        {badge && <span className="html-canvas__badge" data-quality={metadata?.quality_status}>{badge}</span>}
        {repair && <span className="html-canvas__badge">{repair}</span>}
        {blocked && <span className="html-canvas__blocked">{t('chat.html_metadata_blocked')}</span>}
      </div>
      {shareOpen && (
        <ShareSheet
          vault={vault}
          rel={rel}
          filePath={filePath}
          source={source}
          metadata={metadata}
          blocked={blocked}
          onMetadata={setMetadata}
          onClose={(focus) => {
            setShareOpen(false);
            if (focus) shareButton.current?.focus();
          }}
          toggle={shareButton}
        />
      )}
      <div className="html-canvas__stage">{stage}</div>
    </section>
  );
}

const NO_RESOURCES: never[] = [];

interface ShareSheetProps {
  vault: string | null;
  rel: string | null;
  filePath: string;
  source: string | null;
  metadata: HtmlArtifactMetadata | null;
  blocked: boolean;
  onMetadata: (m: HtmlArtifactMetadata) => void;
  onClose: (returnFocus: boolean) => void;
  toggle: RefObject<HTMLButtonElement | null>;
}

function ShareSheet({ vault, rel, source, metadata, blocked, onMetadata, onClose, toggle }: ShareSheetProps) {
  const t = useT();
  const serverUrl = useCloudAccess((s) => s.serverUrl);
  const apiKey = useCloudAccess((s) => s.apiKey);
  const outputLanguage = useAppStore((s) => s.settings.outputLanguage);
  const settings = useMemo(() => ({ serverUrl, apiKey, outputLanguage }), [serverUrl, apiKey, outputLanguage]);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const sheet = useRef<HTMLDivElement>(null);

  // A press outside the sheet or Escape closes it (Escape gives focus back to its button).
  useEffect(() => {
    const onPointer = (e: PointerEvent) => {
      const target = e.target as Node | null;
      if (target && !sheet.current?.contains(target) && !toggle.current?.contains(target)) onClose(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose(true);
    };
    document.addEventListener('pointerdown', onPointer, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [onClose, toggle]);

  const ready = !!vault && !!rel && source !== null && !!(settings.apiKey ?? '').trim();
  const run = async (job: () => Promise<HtmlArtifactMetadata>, done: string) => {
    setBusy(true);
    setMessage(null);
    try {
      onMetadata(await job());
      setMessage(done);
    } catch (e) {
      if (e instanceof HtmlArtifactShareMutationError) {
        if (e.metadata) onMetadata(e.metadata);
        setMessage(SHARE_ERRORS[e.code] ? t(SHARE_ERRORS[e.code]) : e.code === 'HTML_SHARE_API_KEY_REQUIRED' ? t('chat.html_share_key_refusal') : e.message);
      } else {
        setMessage(errorText(e));
      }
    } finally {
      setBusy(false);
    }
  };
  const common = () => ({ vaultRoot: vault!, path: rel!, settings, metadata, metadataBlocked: blocked });
  const publish = () => run(() => publishHtmlArtifactWithLedger({ ...common(), html: source! }), t('chat.html_link_ready'));
  const revoke = () => run(() => revokeHtmlArtifactWithLedger(common()), t('chat.html_link_revoked'));
  const url = metadata?.share_url;

  return (
    <div className="html-canvas__share" ref={sheet} role="dialog" aria-label={t('chat.html_public_share')} id="html-canvas-share-sheet">
      <div className="html-canvas__share-head">
        <strong>{t('chat.html_public_share')}</strong>
        <button className="icon-btn" aria-label={t('chat.html_share_close')} onClick={() => onClose(true)}>×</button>
      </div>
      <p>{t('chat.html_share_body')}</p>
      <p className="html-canvas__share-fine">{t('chat.html_share_fine_public')}</p>
      <p className="html-canvas__share-fine">{t('chat.html_share_fine_server')}</p>
      {url && (
        <div className="html-canvas__link">
          <code id="html-canvas-share-url">{url}</code>
          <button
            className="btn btn--ghost"
            onClick={() =>
              void navigator.clipboard.writeText(url).then(
                () => setCopied(true),
                () => undefined,
              )
            }
          >
            {copied ? t('chat.html_link_copied') : t('chat.copy')}
          </button>
          <button className="btn btn--ghost" onClick={() => void plugins.opener.openUrl(url).catch(() => undefined)}>{t('chat.html_open_link')}</button>
        </div>
      )}
      {!ready && <p className="html-canvas__share-message">{t('chat.html_share_key_refusal')}</p>}
      {message && <p className="html-canvas__share-message" id="html-canvas-share-message">{message}</p>}
      <div className="html-canvas__share-actions">
        <button className="btn btn--primary" id="html-canvas-publish" disabled={busy || blocked || !ready} onClick={() => void publish()}>
          {url ? t('chat.html_link_update') : t('chat.html_link_generate')}
        </button>
        {metadata?.share_slug && (
          <button className="btn btn--ghost" id="html-canvas-revoke" disabled={busy || blocked} onClick={() => void revoke()}>{t('chat.html_link_revoke')}</button>
        )}
      </div>
    </div>
  );
}
