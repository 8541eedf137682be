// The read view of a record note: its title, status, date, attendees and
// sections, each section's Markdown through the one renderer and its sanitizer.
import { useEffect, useMemo, useState } from 'react';
import { lastComponent, vaultAbsolute } from '../../../base/paths';
import { useT } from '../../../platform/i18n';
import { renderMarkdown } from '../../../platform/render/markdown';
import { fileService } from '../../../platform/vault';
import { Icon, Spinner } from '../../../ui';
import { service, useAppStore } from '../../../workbench';
import { formatMinutesDuration, parseMinutesDocMeta, splitSections } from '../list';

export function MinutesArchiveView({ filePath, content }: { filePath: string; content: string }) {
  const t = useT();
  const meta = useMemo(() => parseMinutesDocMeta(content), [content]);
  const sections = useMemo(() => splitSections(content), [content]);
  const vaultPath = useAppStore((s) => s.vaultPath);
  const original = useMemo(() => {
    const m = /^"?sarv:original_file"?:\s*"?([^"\n]+)"?\s*$/m.exec(content.split(/\n---/)[0] ?? '');
    return m ? m[1] : null;
  }, [content]);
  return (
    <article className="minutes-archive" id="minutes-archive" data-path={filePath}>
      <header className="minutes-archive__head">
        <div className="minutes-archive__kicker"><Icon name="minutes" size={14} /> Zudavod</div>
        <h1 className="minutes-archive__title">{meta.title ?? lastComponent(filePath).replace(/\.md$/i, '')}</h1>
        <div className="minutes-archive__meta">
          <span className={`minutes-badge minutes-badge--${meta.pending ? 'transcribing' : meta.status ?? 'draft'}`}>{t(`minutes.status_${meta.pending ? 'transcribing' : meta.status ?? 'draft'}`)}</span>
          {meta.date && <span>{meta.date}</span>}
          <span>{formatMinutesDuration(meta.durationSec)}</span>
          <span>{meta.attendees.length > 0 ? meta.attendees.join(', ') : t('minutes.archive_no_attendees')}</span>
          {original && vaultPath && (
            <button className="btn btn--ghost minutes-archive__play" id="minutes-archive-play" onClick={() => {
              void service('audio-open-at')?.(vaultAbsolute(vaultPath, original), 0, true);
            }}><Icon name="play" size={14} /> {t('minutes.archive_play')}</button>
          )}
        </div>
      </header>
      {sections.map((s, i) => (
        <section key={i} className="minutes-archive__section">
          {s.heading && <h2>{s.heading}</h2>}
          <div className="md-body" dangerouslySetInnerHTML={{ __html: renderMarkdown(s.body, 'note') }} />
        </section>
      ))}
    </article>
  );
}

// The document canvas for a record note: reads the note and shows the archive view.
export function MinutesArchiveCanvas({ filePath }: { filePath: string }) {
  const [content, setContent] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    fileService.readFile(filePath).then((c) => alive && setContent(c), (e) => alive && setError(String(e?.message ?? e)));
    return () => {
      alive = false;
    };
  }, [filePath]);
  if (error) return <div className="minutes-archive"><p className="minutes__error">{error}</p></div>;
  if (content === null) return <div className="minutes-archive"><Spinner /></div>;
  return <MinutesArchiveView filePath={filePath} content={content} />;
}
