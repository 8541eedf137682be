// The chat card of an HTML page the assistant wrote: its quality badge, repair
// label, domains and issues; it opens the page's artifact canvas in a tab (as a
// preview, or as source), and for a page that failed it offers the repair request.
import { vaultAbsolute } from '../../../base/paths';
import { useRef } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { useChatStore } from '../chat-panel/store';
import { useChatPanel } from './panel-context';
import { buildHtmlArtifactManualRepairRequest, htmlCardBadge, htmlRepairLabel, isHtmlArtifactAutomaticRepairIssueSummary } from '../html/artifact';
import { requestHtmlArtifactOpenMode, type HtmlArtifactOpenMode } from '../html/open-mode';
import type { ProducedOutput } from '../records/produced-output';
import '../html-card.css';

export function HtmlOutputCard({ output, vault }: { output: ProducedOutput; vault: string | null | undefined }) {
  const t = useT();
  const turns = useChatPanel();
  const badge = htmlCardBadge(output);
  const repair = htmlRepairLabel(output);
  const issues = output.html_quality_issues ?? [];
  const blocking = issues.some(isHtmlArtifactAutomaticRepairIssueSummary);
  const domains = output.html_external_domains ?? [];
  const streaming = useChatStore((s) => s.messages.some((m) => m.isStreaming));
  const details = useRef<HTMLDetailsElement>(null);
  const open = (mode: HtmlArtifactOpenMode) => {
    if (!vault) return;
    const abs = vaultAbsolute(vault, output.path);
    requestHtmlArtifactOpenMode(abs, mode);
    useAppStore.getState().openFile(abs);
  };
  const ask = () => {
    if (!streaming) void turns.sendChatMessage(buildHtmlArtifactManualRepairRequest(output.path, blocking ? issues.filter(isHtmlArtifactAutomaticRepairIssueSummary) : issues));
  };
  const viewIssues = () => {
    const d = details.current;
    if (!d) return;
    d.open = true;
    d.scrollIntoView({ block: 'nearest' });
    d.querySelector('summary')?.focus();
  };
  return (
    <div className="chat-output chat-output--html" data-quality={output.html_quality_status ?? 'none'}>
      <button className="chat-output__open" onClick={() => open('preview')}>
        <Icon name="file" />
        <span className="chat-output__label">{output.label}</span>
      </button>
      <span className={`chat-output__badge${output.html_quality_status === 'fail' && blocking ? ' chat-output__badge--fail' : ''}`}>{badge}</span>
      {domains.length > 0 && <span className="chat-output__badge">{t('chat.html_external_domains', { count: domains.length })}</span>}
      {repair && <span className="chat-output__badge chat-output__repair">{repair}</span>}
      {(issues.length > 0 || domains.length > 0) && (
        <details className="chat-output__issues" ref={details}>
          <summary>{[t('chat.html_quality_details'), issues.length > 0 ? t('chat.html_issue_count', { count: issues.length }) : ''].filter(Boolean).join(' · ')}</summary>
          {domains.length > 0 && (
            <ul className="chat-output__domains">
              {domains.map((d) => (
                <li key={d}>{d}</li>
              ))}
            </ul>
          )}
          <ul>
            {issues.map((i) => (
              <li key={i}>{i}</li>
            ))}
          </ul>
        </details>
      )}
      {output.html_quality_status === 'fail' && (
        <div className="chat-output__attention">
          <strong>{blocking ? t('chat.html_attention_blocking') : t('chat.html_attention_review')}</strong>
          <span>
            {blocking
              ? t('chat.html_attention_blocking_body')
              : t('chat.html_attention_review_body')}
          </span>
          <div className="chat-output__actions">
            <button className="btn btn--primary" disabled={streaming} onClick={ask}>
              {blocking ? t('chat.html_ask_repair') : t('chat.html_ask_refine')}
            </button>
            <button className="btn btn--ghost" onClick={() => open('preview')}>
              {blocking ? t('chat.html_open_anyway') : t('chat.html_keep_current')}
            </button>
            <button className="btn btn--ghost" data-action="view-issues" onClick={viewIssues}>{t('chat.html_view_issues')}</button>
            <button className="btn btn--ghost" data-action="open-source" onClick={() => open('source')}>{t('chat.html_open_source')}</button>
          </div>
        </div>
      )}
    </div>
  );
}
