// The isolated preview of an HTML page the assistant wrote: a sandboxed frame on
// the artifact scheme (scripts only, an opaque origin, never the application's),
// with the disclosure of external domains before anything loads from them.
import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { create } from 'zustand';
import '../html-preview.css';
import { plugins } from '../../../platform/ipc';
import { isSanctumPath, isSanctumSetReady } from '../../../platform/private-domain';
import { useAppStore } from '../../../workbench';
import { buildIsolatedHtmlPreview, isolatedFrameUrl, scanHtmlExternalResources, type ExternalResource } from '../html/artifact';
import { htmlShareRefusal, shareHtmlArtifact } from '../html/share';
import { runHtmlArtifactQualityGate } from '../html/gate';
import { summarizeHtmlArtifactQualityIssues } from '../html/artifact';
import { useChatStore } from '../chat-panel/store';

// Which page is being previewed: kept outside the cards, which re-render as the answer changes.
export const useHtmlPreview = create<{ open: { vault: string; path: string } | null }>(() => ({ open: null }));

export function HtmlPreviewHost() {
  const open = useHtmlPreview((s) => s.open);
  if (!open) return null;
  return <HtmlArtifactPreview key={open.path} vault={open.vault} path={open.path} onClose={() => useHtmlPreview.setState({ open: null })} />;
}

export const PREVIEW_PRIVATE_REFUSAL = 'This page is in a private folder and is not previewed here.';

export function HtmlArtifactPreview({ vault, path, onClose }: { vault: string; path: string; onClose: () => void }) {
  const abs = `${vault.replace(/\/+$/, '')}/${path}`;
  const [source, setSource] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [allowed, setAllowed] = useState(false);
  const [share, setShare] = useState<{ busy: boolean; url?: string; message?: string }>({ busy: false });
  const frame = useRef<HTMLIFrameElement>(null);
  const resources: ExternalResource[] = source ? scanHtmlExternalResources(source) : [];
  const refused = !isSanctumSetReady() || isSanctumPath(abs);

  useEffect(() => {
    if (refused) return;
    let live = true;
    setSource(null);
    setError(null);
    plugins.fs.readTextFile(abs).then(
      (t) => live && setSource(t),
      (e) => live && setError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      live = false;
    };
  }, [abs, refused]);

  const show = source !== null && (resources.length === 0 || allowed);
  useEffect(() => {
    if (!show || source === null) return;
    const doc = buildIsolatedHtmlPreview(source, allowed ? resources : []);
    const onMessage = (e: MessageEvent) => {
      const win = frame.current?.contentWindow;
      if (!win || e.source !== win) return;
      const d = e.data as { type?: unknown } | null;
      if (d && typeof d === 'object' && d.type === 'sarvoketra:html-artifact-loader-ready') win.postMessage({ type: 'sarvoketra:html-artifact-document', html: doc }, '*');
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [show, source, allowed]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  // Consent to the disclosed origins: the preview loads them, and the gate runs again
  // with them allowed; its verdict replaces the card's pending one.
  const consent = (text: string) => {
    setAllowed(true);
    void runHtmlArtifactQualityGate(text, { externalResources: resources, allowExternalResources: true }).then(
      (report) => {
        const issues = summarizeHtmlArtifactQualityIssues(report).slice(0, 8);
        const chat = useChatStore.getState();
        for (const m of chat.messages) {
          if (!(m.artifacts ?? []).some((a) => a.path === path)) continue;
          chat.updateMessage(m.id, (x) => ({
            artifacts: (x.artifacts ?? []).map((a) => {
              if (a.path !== path) return a;
              const next = { ...a, html_quality_status: report.status, html_quality_checked_at: report.checked_at };
              if (issues.length > 0) next.html_quality_issues = issues;
              else delete next.html_quality_issues;
              return next;
            }),
          }));
        }
      },
      () => undefined,
    );
  };

  const doShare = async () => {
    const settings = useAppStore.getState().settings;
    const why = htmlShareRefusal(abs, settings);
    if (why) return setShare({ busy: false, message: why });
    if (source === null) return;
    setShare({ busy: true });
    try {
      const r = await shareHtmlArtifact(settings, path.split('/').pop() ?? path, source);
      setShare({ busy: false, url: r.url, message: 'Public link is ready' });
    } catch (e) {
      setShare({ busy: false, message: e instanceof Error ? e.message : String(e) });
    }
  };

  const name = (path.split('/').pop() ?? path).replace(/\.html?$/i, '');
  // On the body: the chat panel's own layout must not clip or shift the dialog.
  return createPortal(
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal html-preview" role="dialog" aria-label={name} id="html-artifact-preview">
        <header className="html-preview__head">
          <strong className="html-preview__title">{name}</strong>
          <span className="html-preview__kind">HTML · Ready</span>
          <button className="btn" id="html-preview-share" disabled={share.busy || source === null} onClick={() => void doShare()}>
            Public share
          </button>
          <button className="btn" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="html-preview__safety">
          <span>Isolated runtime</span>
          <span>Cannot read your Vault</span>
          <span>{resources.length > 0 ? `${new Set(resources.map((r) => r.domain)).size} external domains` : 'No external resources'}</span>
        </div>
        {share.message && (
          <div className="html-preview__share" id="html-preview-share-message">
            {share.message}
            {share.url && <code>{share.url}</code>}
          </div>
        )}
        <div className="html-preview__stage">
          {refused ? (
            <p className="html-preview__note">{PREVIEW_PRIVATE_REFUSAL}</p>
          ) : error !== null ? (
            <p className="html-preview__note">Could not read this HTML file: {error}</p>
          ) : source === null ? (
            <p className="html-preview__note">Reading the landed artifact…</p>
          ) : !show ? (
            <div className="html-preview__disclosure">
              <strong>External resource disclosure</strong>
              <p>This page will load resources from the domains below. The preview policy allows only these disclosed origins.</p>
              <ul>
                {[...new Set(resources.map((r) => r.domain))].map((d) => (
                  <li key={d}>{d}</li>
                ))}
              </ul>
              <button className="btn btn--primary" onClick={() => consent(source)}>
                Load isolated preview
              </button>
            </div>
          ) : (
            <iframe
              ref={frame}
              className="html-preview__frame"
              title={`HTML artifact preview ${name}`}
              sandbox="allow-scripts"
              referrerPolicy="no-referrer"
              src={isolatedFrameUrl(allowed ? resources.map((r) => r.origin) : [], false)}
            />
          )}
        </div>
      </div>
    </div>,
    document.body,
  );
}
