// A page shown in an isolated frame on the artifact scheme: scripts only, an opaque
// origin, never the application's. The frame's loader asks for the page once; it
// gets it only from this window, and only for the frame this component made.
import { useEffect, useMemo, useRef } from 'react';
import { buildIsolatedHtmlPreview, isolatedFrameUrl, type ExternalResource } from './artifact';

export function IsolatedFrame({ source, allowed, title, className }: { source: string; allowed: ExternalResource[]; title: string; className?: string }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const doc = useMemo(() => buildIsolatedHtmlPreview(source, allowed), [source, allowed]);
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const win = frame.current?.contentWindow;
      if (!win || e.source !== win) return;
      const d = e.data as { type?: unknown } | null;
      if (d && typeof d === 'object' && d.type === 'sarvoketra:html-artifact-loader-ready') win.postMessage({ type: 'sarvoketra:html-artifact-document', html: doc }, '*');
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [doc]);
  return (
    <iframe
      ref={frame}
      className={className}
      title={title}
      sandbox="allow-scripts"
      referrerPolicy="no-referrer"
      src={isolatedFrameUrl(allowed.map((r) => r.origin), false)}
    />
  );
}
