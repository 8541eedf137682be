// The evidence of one step: a row per reference that re-checks what it points at on
// first expansion (once, kept for the life of the row), and the list around them.
import { vaultAbsolute, vaultRoot } from '../../../base/paths';
import { useState } from 'react';
import { useT } from '../../../platform/i18n';
import { useAppStore } from '../../../workbench';
import { isChatOrdinalRef, type StepRef } from '../steps/refs';
import { CHAT_ORDINAL_OPEN_EVENT } from '../chat-panel/ordinal';
import { readCurrentStepRef, resolveChatOrdinalDetail, resolveStepRefDetail, type StepRefDetail } from '../context/evidence';

export { CHAT_ORDINAL_OPEN_EVENT };

const lastSegment = (p: string) => p.split('/').filter(Boolean).pop() ?? '';

const DETAIL_KEYS: Record<Exclude<StepRefDetail['state'], 'ready'>, string> = {
  changed: 'chat.evidence_changed',
  revision_missing: 'chat.evidence_revision_missing',
  deleted: 'chat.evidence_deleted',
  missing: 'chat.evidence_missing',
  blocked: 'chat.evidence_blocked',
  unavailable: 'chat.evidence_unavailable',
};

export function resolveDetail(ref: StepRef, vaultPath: string): Promise<StepRefDetail> {
  return isChatOrdinalRef(ref)
    ? resolveChatOrdinalDetail(vaultPath, ref)
    : resolveStepRefDetail(ref, (r) => readCurrentStepRef(vaultPath, r));
}

export function StepRefEvidenceRow({ stepRef, vaultPath }: { stepRef: StepRef; vaultPath: string }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [detail, setDetail] = useState<StepRefDetail | null>(null);
  const [started, setStarted] = useState(false);
  const openVault = useAppStore((s) => s.vaultPath);
  const openTab = useAppStore((s) => s.openTab);

  const toggle = () => {
    setOpen(!open);
    if (!started) {
      setStarted(true);
      void resolveDetail(stepRef, vaultPath).then(setDetail, () => setDetail({ state: 'unavailable' }));
    }
  };

  const blocked = detail?.state === 'blocked';
  const chat = isChatOrdinalRef(stepRef);
  const label = blocked
    ? t('chat.evidence_blocked')
    : chat
      ? stepRef.label ?? t('chat.evidence_original_message', { ordinal: stepRef.ordinal })
      : stepRef.label || lastSegment(stepRef.path) || stepRef.path;
  const location = chat ? t('chat.evidence_this_chat', { ordinal: stepRef.ordinal }) : stepRef.path;
  const sameVault = openVault !== null && vaultRoot(openVault) === vaultRoot(vaultPath);

  const body = () => {
    if (!detail) return <div className="evidence-pending">{t('chat.evidence_checking')}</div>;
    if (detail.state !== 'ready') return <div className="evidence-state">{t(DETAIL_KEYS[detail.state])}</div>;
    return (
      <>
        <pre className="evidence-snippet">{detail.text === '' ? t('chat.evidence_no_text') : detail.text}</pre>
        {chat ? (
          <button type="button" onClick={() => window.dispatchEvent(new CustomEvent(CHAT_ORDINAL_OPEN_EVENT, { detail: stepRef }))}>
            {t('chat.evidence_go_to_original')}
          </button>
        ) : sameVault ? (
          <button type="button" onClick={() => openTab(vaultAbsolute(vaultPath, stepRef.path))}>
            {t('chat.evidence_open_current')}
          </button>
        ) : null}
      </>
    );
  };

  return (
    <div className="evidence-row">
      <button type="button" className="evidence-head" aria-expanded={open} onClick={toggle}>
        <span className="evidence-chevron">{open ? '▾' : '▸'}</span>
        <span className="evidence-label">{label}</span>
        {!blocked && <span className="evidence-location">{location}</span>}
      </button>
      {open && body()}
    </div>
  );
}

export function StepRefEvidenceList({ refs, totalCount, dropped, vaultPath }: { refs?: StepRef[]; totalCount?: number; dropped?: number; vaultPath: string | null }) {
  const t = useT();
  const withheld = (dropped ?? 0) > 0;
  if (!refs && !withheld) return <div className="evidence-empty">{t('chat.evidence_none')}</div>;
  const shown = refs?.length ?? 0;
  return (
    <div className="evidence-list">
      {refs && vaultPath && refs.map((r, i) => <StepRefEvidenceRow key={i} stepRef={r} vaultPath={vaultPath} />)}
      {totalCount !== undefined && totalCount > shown && shown > 0 && <div className="evidence-more">{t('chat.evidence_more', { count: totalCount - shown })}</div>}
      {withheld && <div className="evidence-withheld">{t('chat.evidence_blocked')}</div>}
    </div>
  );
}
