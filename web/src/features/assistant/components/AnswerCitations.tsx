// The sources an answer drew on, numbered, with where in each source and an excerpt.
import { useMemo } from 'react';
import { useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { isOpenableLink } from '../../../platform/render/markdown';
import type { ProviderCitation } from '../chat/citations';
import { citationRows } from '../answer/citations-view';

export function AnswerCitations({ citations }: { citations: readonly ProviderCitation[] }) {
  const t = useT();
  const rows = useMemo(() => citationRows(citations), [citations]);
  if (rows.length === 0) return null;
  return (
    <section className="chat-citations" aria-label={t('chat.citations')}>
      <div className="chat-citations__head">{t('chat.citations')}</div>
      <ol className="chat-citations__list">
        {rows.map((r) => (
          <li key={r.number} className="chat-citation">
            <span className="chat-citation__number">{r.number}</span>
            <div className="chat-citation__main">
              <div className="chat-citation__title">{'text' in r.title ? r.title.text : t(r.title.key)}</div>
              {r.location && <div className="chat-citation__location">{t(r.location.key, r.location.values)}</div>}
              {r.excerpt && <blockquote className="chat-citation__excerpt">{r.excerpt}</blockquote>}
              {r.url && isOpenableLink(r.url) && (
                <a className="chat-citation__link" href={r.url} rel="noopener noreferrer"
                  onClick={(e) => {
                    e.preventDefault();
                    void plugins.opener.openUrl(r.url!).catch(() => undefined);
                  }}>
                  {r.url.replace(/^https?:\/\//, '').replace(/\/$/, '')}
                </a>
              )}
            </div>
          </li>
        ))}
      </ol>
    </section>
  );
}
