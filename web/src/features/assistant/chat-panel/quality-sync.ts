// When the canvas judges a page again (after consent to its external resources),
// the chat's cards of that page show the new verdict.
import { vaultRoot } from '../../../base/paths';
import { useAppStore } from '../../../workbench';
import { useChatStore } from './store';
import type { ProducedOutput } from '../records/produced-output';
import type { HtmlArtifactMetadata } from '../html/ledger';
import { QUALITY_UPDATED_EVENT } from '../html/open-mode';

const sameRoot = (a: string | null, b: string) => a !== null && vaultRoot(a) === vaultRoot(b);

export function withQuality(o: ProducedOutput, m: HtmlArtifactMetadata): ProducedOutput {
  const next: ProducedOutput = { ...o };
  delete next.html_quality_status;
  delete next.html_quality_issues;
  delete next.html_quality_checked_at;
  if (m.quality_status) next.html_quality_status = m.quality_status;
  if (m.quality_issues) next.html_quality_issues = m.quality_issues;
  if (m.quality_checked_at) next.html_quality_checked_at = m.quality_checked_at;
  return next;
}

export function installHtmlQualitySync(): void {
  window.addEventListener(QUALITY_UPDATED_EVENT, (e: Event) => {
    const d = (e as CustomEvent<{ vaultPath?: unknown; path?: unknown; metadata?: HtmlArtifactMetadata }>).detail;
    if (!d || typeof d.vaultPath !== 'string' || typeof d.path !== 'string' || !d.metadata) return;
    if (!sameRoot(useAppStore.getState().vaultPath, d.vaultPath)) return;
    const chat = useChatStore.getState();
    for (const m of chat.messages) {
      if (!(m.artifacts ?? []).some((a) => a.path === d.path)) continue;
      chat.updateMessage(m.id, (x) => ({ artifacts: (x.artifacts ?? []).map((a) => (a.path === d.path ? withQuality(a, d.metadata!) : a)) }));
    }
  });
}
