// The Settings tab's Export and Share section: the HTML page, the PDF and the PPTX,
// and the public share link with its copy button.
import { useEffect, useState } from 'react';
import { t as tr, useT } from '../../../platform/i18n';
import type { Presentation } from '../format/deck';
import { leftOut, runShare, saveHtmlExport, savePdfExport, savePptxExport, type ExportOutcome } from '../export/actions';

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
      {outcome.path && outcome.savedTo ? <> <code>{outcome.path}</code></> : null}
      {outcome.ok && outcome.skipped && outcome.savedTo ? leftOut(outcome.skipped) : null}
    </div>
  );
}

export function DeckExportSection({ presentation, themeId, deckPath, deckText, onDeckText }: DeckExportSectionProps) {
  const t = useT();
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
    const pages = (done: number, total: number) => setProgress(`${kind === 'pdf' ? tr('prism.studio.exporting_pdf') : tr('prism.studio.exporting_pptx')} ${Math.min(done + 1, total)} / ${total}`);
    try {
      if (kind === 'html') setOutcome(await saveHtmlExport(presentation, themeId));
      else if (kind === 'pdf') {
        setProgress(tr('prism.studio.exporting_pdf'));
        setOutcome(await savePdfExport(presentation, themeId, pages));
      } else {
        setProgress(tr('prism.studio.exporting_pptx'));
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
    setShareText(tr('prism.studio.sharing'));
    try {
      const r = await runShare(presentation, themeId, deckPath, deckText, setShareText);
      if (r.ok && r.text && r.url) {
        onDeckText(r.text);
        setLink(r.url);
      } else setShareError(r.message || tr('prism.studio.share_failed'));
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
      window.prompt(tr('prism.studio.copy_url'), link);
    }
  };

  return (
    <section className="prism-export" id="prism-export">
      <div className="prism-export__row">
        <button className="btn btn--ghost" id="prism-export-html" disabled={busy !== null} onClick={() => void run('html')}>{t('prism.studio.export_html')}</button>
        <button className="btn btn--ghost" id="prism-export-pdf" disabled={busy !== null} onClick={() => void run('pdf')}>{t('prism.studio.export_pdf')}</button>
        <button className="btn btn--ghost" id="prism-export-pptx" disabled={busy !== null} onClick={() => void run('pptx')}>{t('prism.studio.export_pptx')}</button>
      </div>
      {progress && <div className="prism-export__status" id="prism-export-progress">{progress}</div>}
      <Status outcome={outcome} />
      <div className="prism-export__row">
        <button className="btn btn--primary" id="prism-share" disabled={busy !== null} onClick={() => void share()}>
          {busy === 'share' ? shareText || t('prism.studio.sharing') : shared || link ? t('prism.studio.update_share') : t('prism.studio.generate_share')}
        </button>
      </div>
      {shareError && <div className="prism-export__status prism-export__status--error" id="prism-share-error">{shareError}</div>}
      {link && (
        <div className="prism-export__link" id="prism-share-link">
          <code title={link}>{link}</code>
          <button className="btn btn--ghost" onClick={() => void copy()}>{copied ? t('prism.studio.copied') : t('prism.studio.copy')}</button>
        </div>
      )}
    </section>
  );
}
