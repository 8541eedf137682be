// The export dialog: format, template and paper, a live preview of the printed
// document in a frame that runs no scripts, and the export with its progress.
import { useEffect, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { Spinner } from '../../../ui';
import { appExportPorts, executeDocumentExport } from '../capability';
import { resolveImagesForExport } from '../images';
import { renderPdfHtml } from '../pdf-html';
import { createEditorDocumentExportRequest, inferLanguage, stripFrontMatter } from '../request';
import { useExportPanel } from '../state';
import { PAPER_SIZES, TEMPLATE_IDS, paper, templateName, type PaperSize, type TemplateId } from '../templates';

export interface ExportPanelProps {
  markdown: string;
  title: string;
  author: string;
  vaultPath: string | null;
  currentFilePath: string | null;
  onClose: () => void;
}

type Preview = { kind: 'empty' } | { kind: 'busy' } | { kind: 'ready'; html: string } | { kind: 'error'; message: string };

function usePreview(props: ExportPanelProps, template: TemplateId, paperSize: PaperSize): Preview {
  const [preview, setPreview] = useState<Preview>({ kind: 'busy' });
  useEffect(() => {
    if (!props.markdown.trim()) {
      setPreview({ kind: 'empty' });
      return;
    }
    let live = true;
    setPreview({ kind: 'busy' });
    const timer = window.setTimeout(async () => {
      try {
        let markdown = stripFrontMatter(props.markdown);
        if (props.vaultPath) {
          markdown = (await resolveImagesForExport(markdown, props.vaultPath, props.currentFilePath, appExportPorts(props.vaultPath))).markdown;
        }
        const html = renderPdfHtml({
          templateId: template,
          markdown,
          paperSize,
          title: props.title,
          author: props.author,
          date: new Date().toISOString().slice(0, 10),
          lang: inferLanguage(markdown),
          offlineOnly: true,
        });
        if (live) setPreview({ kind: 'ready', html });
      } catch (e) {
        if (live) setPreview({ kind: 'error', message: e instanceof Error ? e.message : String(e) });
      }
    }, 150);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [props.markdown, props.vaultPath, props.currentFilePath, props.title, props.author, template, paperSize]);
  return preview;
}

export function ExportPanel(props: ExportPanelProps) {
  const t = useT();
  const format = useExportPanel((s) => s.format);
  const template = useExportPanel((s) => s.template);
  const paperSize = useExportPanel((s) => s.paperSize);
  const run = useExportPanel((s) => s.run);
  const set = useExportPanel((s) => s.set);
  const preview = usePreview(props, template, paperSize);
  const running = run.kind === 'running';
  const empty = !props.markdown.trim();

  useEffect(() => () => set({ run: { kind: 'idle' } }), [set]);

  const start = async () => {
    set({ run: { kind: 'running', stage: 'validating' } });
    try {
      const request = await createEditorDocumentExportRequest({
        markdown: props.markdown,
        title: props.title,
        author: props.author,
        format,
        template,
        paperSize,
        vaultPath: props.vaultPath,
        currentFilePath: props.currentFilePath,
      });
      const result = await executeDocumentExport(request, {
        vaultPath: props.vaultPath,
        currentFilePath: props.currentFilePath,
        onProgress: (stage) => set({ run: { kind: 'running', stage } }),
      });
      set({
        run: result.outcome === 'cancelled' ? { kind: 'cancelled' } : { kind: 'saved', filename: result.artifact!.filename, pages: result.artifact!.page_count },
      });
    } catch (e) {
      set({ run: { kind: 'failed', message: e instanceof Error ? e.message : String(e) } });
    }
  };

  const formatName = format.toUpperCase();
  return (
    <div className="modal-backdrop export" onMouseDown={(e) => { if (e.target === e.currentTarget && !running) props.onClose(); }}>
      <div className="export__card" role="dialog" aria-modal="true" id="export-panel" onKeyDown={(e) => { if (e.key === 'Escape' && !running) props.onClose(); }}>
        <div className="export__header">
          <h2 className="export__title" id="export-title">{t('editor.export.title', { format: formatName })}</h2>
          <div className="export__formats" role="group">
            {(['pdf', 'docx'] as const).map((f) => (
              <button key={f} id={`export-format-${f}`} className={`export__format${format === f ? ' export__format--on' : ''}`} aria-pressed={format === f} disabled={running} onClick={() => set({ format: f })}>
                {f.toUpperCase()}
              </button>
            ))}
          </div>
          <button className="btn btn--primary" id="export-run" disabled={empty || running} onClick={() => void start()}>
            {running ? t('editor.export.exporting') : t('editor.export.export')}
          </button>
          <button className="icon-btn export__close" aria-label={t('common.close')} disabled={running} onClick={props.onClose}>×</button>
        </div>
        <div className="export__body">
          <div className="export__side">
            <label className="export__field">
              <span>{t('editor.export.style')}</span>
              <select id="export-template" value={template} disabled={running} onChange={(e) => set({ template: e.target.value as TemplateId })}>
                {TEMPLATE_IDS.map((id) => <option key={id} value={id}>{templateName(id)}</option>)}
              </select>
            </label>
            <label className="export__field">
              <span>{t('editor.export.paper_size')}</span>
              <select id="export-paper" value={paperSize} disabled={running} onChange={(e) => set({ paperSize: e.target.value as PaperSize })}>
                {PAPER_SIZES.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
              </select>
            </label>
            <dl className="export__summary">
              <dt>{t('editor.export.template')}</dt><dd>{templateName(template)}</dd>
              <dt>{t('editor.export.format')}</dt><dd>{formatName}</dd>
              <dt>{t('editor.export.paper')}</dt><dd>{paper(paperSize).name}</dd>
            </dl>
            <div className="export__status" id="export-status" role="status" data-state={run.kind}>
              {run.kind === 'running' && <><Spinner /> {t(`editor.export.stage_${run.stage}`)}</>}
              {run.kind === 'saved' && (run.pages ? t('editor.export.saved_pages', { filename: run.filename, pages: run.pages }) : t('editor.export.saved', { filename: run.filename }))}
              {run.kind === 'cancelled' && t('editor.export.cancelled')}
              {run.kind === 'failed' && <span className="export__error">{t('editor.export.failed', { err: run.message })}</span>}
            </div>
          </div>
          <div className="export__preview" id="export-preview" data-state={preview.kind}>
            {preview.kind === 'empty' && <div className="export__note">{t('editor.export.no_content')}</div>}
            {preview.kind === 'busy' && <div className="export__note"><Spinner /> {t('editor.export.rendering_preview')}</div>}
            {preview.kind === 'error' && <div className="export__note export__error">{t('editor.export.preview_error', { err: preview.message })}</div>}
            {preview.kind === 'ready' && <iframe className="export__frame" title={t('editor.export.preview_title')} sandbox="" srcDoc={preview.html} />}
          </div>
        </div>
      </div>
    </div>
  );
}
