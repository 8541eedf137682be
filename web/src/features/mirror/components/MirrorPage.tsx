// The Mirror ("SELF"): the isotopes that shape the assistant's replies, the ones
// still forming, and mute, delete and undo.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { useT } from '../../../platform/i18n';
import { engine, loadEngine, useAppStore } from '../../../workbench';
import { resonancesToInjectable, type InjectableIsotope } from '../../../workbench/soul';
import { deleteIsotope, mirrorSections, resolveIsotopeSource, restoreIsotope, setIsotopeMuted, type DeletedIsotope, type MirrorSections } from '../logic';

function traitLabel(t: (k: string) => string, type: string): string {
  const key = `chat.mirror_trait_${type}`;
  const label = t(key);
  return label === key || label === `mirror_trait_${type}` ? type : label;
}

function IsotopeRow({ iso, onMute, onDelete, busy, showRemaining }: {
  iso: InjectableIsotope;
  onMute: (iso: InjectableIsotope) => void;
  onDelete: (iso: InjectableIsotope) => void;
  busy: boolean;
  showRemaining?: boolean;
}) {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const openFile = useAppStore((s) => s.openFile);
  const [open, setOpen] = useState(false);
  const [source, setSource] = useState<'private' | string | null | undefined>(undefined);
  useEffect(() => {
    if (!open || !vault) return;
    let live = true;
    void resolveIsotopeSource(vault, iso.originSource).then((s) => live && setSource(s));
    return () => {
      live = false;
    };
  }, [open, vault, iso.originSource]);
  const remaining = resonancesToInjectable(iso.tier, iso.resonanceCount);
  return (
    <li className={`mirror__iso${open ? ' mirror__iso--open' : ''}`} data-isotope={iso.id}>
      <button className="mirror__iso-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        <span className="mirror__statement">{iso.statement}</span>
        {showRemaining && remaining !== null && remaining > 0 && <span className="mirror__remaining">{t('chat.mirror_to_injectable', { n: remaining })}</span>}
      </button>
      {open && (
        <div className="mirror__detail">
          <div className="mirror__bar" aria-label={`${Math.round(iso.confidence * 100)}%`}>
            <div className={iso.confidence >= 0.6 ? 'mirror__bar-fill mirror__bar-fill--gold' : 'mirror__bar-fill'} style={{ width: `${Math.round(iso.confidence * 100)}%` }} />
          </div>
          {iso.signal && (
            <div className="mirror__signal">
              <b>{t('chat.mirror_signal')}</b> {iso.signal}
            </div>
          )}
          <div className="mirror__trace">
            {t('chat.mirror_trace', { born: iso.createdAt.slice(0, 10) || '—', n: iso.resonanceCount, last: iso.lastResonanceAt.slice(0, 10) || '—' })}
          </div>
          <div className="mirror__source">
            <b>{t('chat.mirror_source')}</b>{' '}
            {source === 'private' ? (
              <span className="mirror__private">{t('chat.mirror_source_private')}</span>
            ) : source === null ? (
              <span className="mirror__missing">{t('chat.mirror_source_missing')}</span>
            ) : source ? (
              <button className="mirror__link" onClick={() => openFile(source)}>{source.split('/').pop()}</button>
            ) : null}
          </div>
          <div className="mirror__actions">
            <button className="btn btn--ghost" disabled={busy} onClick={() => onMute(iso)}>{iso.muted ? t('chat.mirror_unmute') : t('chat.mirror_mute')}</button>
            <button className="btn btn--ghost btn--danger" disabled={busy} onClick={() => onDelete(iso)}>{t('chat.mirror_delete')}</button>
          </div>
        </div>
      )}
    </li>
  );
}

function Collapsible({ title, children, count }: { title: string; children: React.ReactNode; count: number }) {
  const [open, setOpen] = useState(false);
  if (count === 0) return null;
  return (
    <section className="mirror__section">
      <button className="mirror__section-title mirror__section-title--toggle" onClick={() => setOpen(!open)} aria-expanded={open}>
        {title} <span className="mirror__count">{count}</span>
      </button>
      {open && children}
    </section>
  );
}

export function MirrorPage() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const outputLanguage = useAppStore((s) => s.settings.outputLanguage);
  const [all, setAll] = useState<InjectableIsotope[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [undo, setUndo] = useState<DeletedIsotope | null>(null);
  const undoTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const reload = useCallback(async () => {
    if (!vault) return;
    const list = (await (await loadEngine('soul')).readIsotopes(vault, 0)).map((r) => r.isotope);
    if (useAppStore.getState().vaultPath === vault) setAll(list);
  }, [vault]);
  useEffect(() => {
    setAll(null);
    void reload();
  }, [reload]);

  const run = async (op: () => Promise<void>, optimistic?: () => void, restore?: () => void) => {
    if (busy || !vault) return;
    setBusy(true);
    setNotice(null);
    optimistic?.();
    try {
      await op();
    } catch (e) {
      restore?.();
      const text = errorText(e);
      setNotice(text === 'ISOTOPE_PRIVATE_ORIGIN' ? t('chat.mirror_private_mute') : text === 'ISOTOPE_FORMAT_LEGACY' ? t('chat.mirror_legacy_format') : t('chat.mirror_action_failed'));
      console.warn('[Mirror] operation failed:', text);
    } finally {
      await (await loadEngine('soul')).loadIsotopeInjectionPool(vault).catch(() => undefined);
      await reload();
      setBusy(false);
    }
  };

  const onMute = (iso: InjectableIsotope) => {
    const before = all;
    void run(
      async () => {
        await setIsotopeMuted(vault!, iso.id, !iso.muted);
      },
      () => setAll((l) => l && l.map((i) => (i === iso ? { ...i, muted: !i.muted } : i))),
      () => setAll(before),
    );
  };
  const onDelete = (iso: InjectableIsotope) => {
    if (!window.confirm(t('chat.mirror_delete_confirm'))) return;
    const before = all;
    void run(
      async () => {
        const snap = await deleteIsotope(vault!, iso.id);
        clearTimeout(undoTimer.current);
        setUndo(snap);
        undoTimer.current = setTimeout(() => setUndo(null), 5_000);
      },
      () => setAll((l) => l && l.filter((i) => i !== iso)),
      () => setAll(before),
    );
  };
  const onUndo = () => {
    const snap = undo;
    if (!snap) return;
    clearTimeout(undoTimer.current);
    setUndo(null);
    void run(() => restoreIsotope(vault!, snap));
  };

  if (!vault || all === null) return <div className="mirror mirror--loading" id="mirror-page" />;
  if (all.length === 0) {
    return (
      <div className="mirror mirror--empty" id="mirror-page">
        <div className="empty-state">
          <div className="empty-state__title">{t('chat.mirror_empty_title')}</div>
          <div className="empty-state__body">{t('chat.mirror_empty_body')}</div>
        </div>
        {undo && <UndoBar onUndo={onUndo} />}
      </div>
    );
  }
  const s: MirrorSections = mirrorSections(all, outputLanguage, (p) => engine('private-domain').isSanctumPath(p));
  const rows = (list: InjectableIsotope[], showRemaining = false) => (
    <ul className="mirror__list">
      {list.map((i) => <IsotopeRow key={i.id} iso={i} onMute={onMute} onDelete={onDelete} busy={busy} showRemaining={showRemaining} />)}
    </ul>
  );
  return (
    <div className="mirror" id="mirror-page">
      <header className="mirror__header">{t('chat.mirror_influencing', { n: s.shapingCount })}</header>
      {notice && <div className="mirror__notice" role="status">{notice}</div>}
      {s.shaping.map((g) => (
        <section className="mirror__section" key={g.traitType} data-trait={g.traitType}>
          <div className="mirror__section-title">
            {traitLabel(t, g.traitType)} <span className="mirror__tier">{t('chat.mirror_tier', { tier: g.tier })}</span>
          </div>
          {rows(g.isotopes)}
        </section>
      ))}
      {s.readyExtra.length > 0 && (
        <section className="mirror__section">
          <div className="mirror__section-title">{t('chat.mirror_ready_extra')}</div>
          {rows(s.readyExtra)}
        </section>
      )}
      {s.forming.length > 0 && (
        <section className="mirror__section">
          <div className="mirror__section-title">{t('chat.mirror_forming')}</div>
          {rows(s.forming, true)}
        </section>
      )}
      <Collapsible title={t('chat.mirror_accumulating')} count={s.accumulating.length}>{rows(s.accumulating, true)}</Collapsible>
      <Collapsible title={t('chat.mirror_muted_section')} count={s.muted.length}>{rows(s.muted)}</Collapsible>
      {undo && <UndoBar onUndo={onUndo} />}
    </div>
  );
}

function UndoBar({ onUndo }: { onUndo: () => void }) {
  const t = useT();
  return (
    <div className="mirror__undo" role="status">
      <span>{t('chat.mirror_deleted')}</span>
      <button className="btn btn--ghost" onClick={onUndo}>{t('chat.mirror_undo')}</button>
    </div>
  );
}
