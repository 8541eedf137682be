// The Settings tab's Export and Share section: the HTML page, the PDF and the PPTX,
// and the public share link with its copy button.
import { useEffect, useState } from 'react';
import type { Presentation } from '../format/deck';
import { runShare, saveHtmlExport, savePdfExport, savePptxExport, type ExportOutcome } from '../export/actions';

export interface DeckExportSectionProps {
  presentation: Presentation;
  themeId: string;
  deckPath: string | null;
  deckText: string;
  // The deck text with the share fields written; the caller keeps and saves it.
  onDeckText(text: string): void;
}

type Busy = null | 'html' | 'pdf' | 'pptx' | 'share';

function Status({ outcome }: { outcome: ExportOutcome | null }) {
  if (!outcome) return null;
  return (
    <div className={`prism-export__status${outcome.ok ? '' : ' prism-export__status--error'}`} id="prism-export-status">
      {outcome.message}
      {outcome.path && outcome.message.endsWith(':') ? <> <code>{outcome.path}</code></> : null}
      {outcome.ok && outcome.skipped && outcome.message.endsWith(':') ? ` (${outcome.skipped} image${outcome.skipped === 1 ? '' : 's'} left out)` : null}
    </div>
  );
}

export function DeckExportSection({ presentation, themeId, deckPath, deckText, onDeckText }: DeckExportSectionProps) {
  const [busy, setBusy] = useState<Busy>(null);
  const [progress, setProgress] = useState('');
  const [outcome, setOutcome] = useState<ExportOutcome | null>(null);
  const [shareText, setShareText] = useState('');
  const [shareError, setShareError] = useState('');
  const [link, setLink] = useState('');
  const [copied, setCopied] = useState(false);
  const shared = typeof presentation.frontmatter.share_url === 'string' && presentation.frontmatter.share_url !== '';
  useEffect(() => {
    if (!copied) return;
    const id = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(id);
  }, [copied]);

  const run = async (kind: Exclude<Busy, null | 'share'>) => {
    setBusy(kind);
    setOutcome(null);
    const pages = (done: number, total: number) => setProgress(`${kind === 'pdf' ? 'Exporting PDF…' : 'Exporting PPTX...'} ${Math.min(done + 1, total)} / ${total}`);
    try {
      if (kind === 'html') setOutcome(await saveHtmlExport(presentation, themeId));
      else if (kind === 'pdf') {
        setProgress('Exporting PDF…');
        setOutcome(await savePdfExport(presentation, themeId, pages));
      } else {
        setProgress('Exporting PPTX...');
        setOutcome(await savePptxExport(presentation, themeId, pages));
      }
    } finally {
      setBusy(null);
      setProgress('');
    }
  };

  const share = async () => {
    setBusy('share');
    setShareError('');
    setShareText('Sharing...');
    try {
      const r = await runShare(presentation, themeId, deckPath, deckText, setShareText);
      if (r.ok && r.text && r.url) {
        onDeckText(r.text);
        setLink(r.url);
      } else setShareError(r.message || 'Share failed');
    } finally {
      setBusy(null);
      setShareText('');
    }
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(link);
      setCopied(true);
    } catch {
      window.prompt('Copy this URL:', link);
    }
  };

  return (
    <section className="prism-export" id="prism-export">
      <div className="prism-export__row">
        <button className="btn btn--ghost" id="prism-export-html" disabled={busy !== null} onClick={() => void run('html')}>Export HTML</button>
        <button className="btn btn--ghost" id="prism-export-pdf" disabled={busy !== null} onClick={() => void run('pdf')}>Export PDF</button>
        <button className="btn btn--ghost" id="prism-export-pptx" disabled={busy !== null} onClick={() => void run('pptx')}>Export PPTX</button>
      </div>
      {progress && <div className="prism-export__status" id="prism-export-progress">{progress}</div>}
      <Status outcome={outcome} />
      <div className="prism-export__row">
        <button className="btn btn--primary" id="prism-share" disabled={busy !== null} onClick={() => void share()}>
          {busy === 'share' ? shareText || 'Sharing...' : shared || link ? 'Update Share Link' : 'Generate Share Link'}
        </button>
      </div>
      {shareError && <div className="prism-export__status prism-export__status--error" id="prism-share-error">{shareError}</div>}
      {link && (
        <div className="prism-export__link" id="prism-share-link">
          <code title={link}>{link}</code>
          <button className="btn btn--ghost" onClick={() => void copy()}>{copied ? 'Copied!' : 'Copy'}</button>
        </div>
      )}
    </section>
  );
}
