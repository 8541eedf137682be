// The Vavodo Dezo sidebar: the crystals of the Vault as topic islands, a timeline
// and the archive; a crystal's detail with its confidence, source and body, and the
// edits (endorse, reclassify, archive, restore); the ways to the conversational
// recall, the knowledge graph and the endorsement inbox.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { renderMarkdown } from '../../../platform/render/markdown';
import { compareByLocale, useCurrentUiLocale, useT } from '../../../platform/i18n';
import { Icon, Spinner } from '../../../ui';
import { KNOWLEDGE_TOPOLOGY, useAppStore, useSidebarNav } from '../../../workbench';
import { confidenceBand } from '../crystals/confidence';
import { displayDomain, domainTranslationStatusText, useDomainTranslationStore, useDomainTranslations } from './domains';
import { useArchiveCrystal, useCrystalConfidence } from './hooks';
import { crystalSourceKey, loadCrystalDetail, timelineLabelKey, type CrystalDetail, type DisplayedCrystal } from './snapshot';
import { useCrystalStore } from './store';
import { useDezoNav, type DezoOverlay } from './nav';
import { NightwatchInbox } from '../nightwatch/Inbox';
import { ConversationalRecall } from '../recall/RecallView';
import { useInboxStore } from '../nightwatch/inbox';
import '../knowledge.css';

export function ConfidenceBar({ value, large }: { value: number; large?: boolean }) {
  const pct = Math.max(0, Math.min(1, value)) * 100;
  return (
    <span className={`kd-bar${large ? ' kd-bar--large' : ''}${value >= 0.6 ? ' kd-bar--strong' : ''}`} aria-label={value.toFixed(2)}>
      <span className="kd-bar__fill" style={{ width: `${pct}%` }} />
    </span>
  );
}

function CrystalRow({ c, onOpen }: { c: DisplayedCrystal; onOpen: (c: DisplayedCrystal) => void }) {
  const t = useT();
  return (
    <button className="kd-row" onClick={() => onOpen(c)} data-crystal={c.filePath} title={c.title}>
      <ConfidenceBar value={c.conf} />
      <span className="kd-row__text">
        <span className="kd-row__title">{c.title || c.filePath.split('/').pop()}</span>
        <span className="kd-row__source">{t(crystalSourceKey(c.source))}</span>
      </span>
      <span className={`kd-badge${c.stat === 'CRYSTAL' ? ' kd-badge--crystal' : ''}`}>{c.stat === 'CRYSTAL' ? t('core.badge_crystal') : t('core.badge_active')}</span>
    </button>
  );
}

function ListState({ status, error, empty, children }: { status: string; error: string | null; empty: boolean; children: ReactNode }) {
  const t = useT();
  if (status === 'loading' || status === 'idle') return <div className="kd-state"><Spinner /> {t('core.gathering')}</div>;
  if (status === 'error') return <div className="kd-state kd-state--bad">{t('core.index_unavailable')}{error && <div className="kd-state__detail">{error}</div>}</div>;
  if (empty) return <div className="kd-state">{t('core.no_crystals')}</div>;
  return <>{children}</>;
}

function Islands({ onOpen }: { onOpen: (c: DisplayedCrystal) => void }) {
  const locale = useCurrentUiLocale();
  const islands = useCrystalStore((s) => s.snapshot?.islands ?? null);
  const status = useCrystalStore((s) => s.status);
  const error = useCrystalStore((s) => s.error);
  const [open, setOpen] = useState<string | null>(null);
  const first = islands?.[0]?.domain ?? null;
  const current = open ?? first;
  return (
    <ListState status={status} error={error} empty={!islands || islands.length === 0}>
      {islands?.map((i) => (
        <section key={i.domain} className={`kd-island${current === i.domain ? ' kd-island--open' : ''}`} data-island={i.domain}>
          <button className="kd-island__head" onClick={() => setOpen(current === i.domain ? '' : i.domain)} aria-expanded={current === i.domain}>
            <Icon name="chevron" size={14} className="kd-island__chev" />
            <span className="kd-island__name">{displayDomain(i.domain, locale)}</span>
            <span className="kd-count">{i.count}</span>
          </button>
          {current === i.domain && <div className="kd-island__body">{i.crystals.map((c) => <CrystalRow key={c.filePath} c={c} onOpen={onOpen} />)}</div>}
        </section>
      ))}
    </ListState>
  );
}

function Timeline({ onOpen }: { onOpen: (c: DisplayedCrystal) => void }) {
  const t = useT();
  const groups = useCrystalStore((s) => s.snapshot?.timeline ?? null);
  const status = useCrystalStore((s) => s.status);
  const error = useCrystalStore((s) => s.error);
  return (
    <ListState status={status} error={error} empty={!groups || groups.length === 0}>
      {groups?.map((g) => {
        const key = timelineLabelKey(g.label);
        return (
          <section key={g.label} className="kd-group" data-group={g.label}>
            <div className="kd-group__head">{key ? t(key) : g.label}<span className="kd-count">{g.crystals.length}</span></div>
            {g.crystals.map((c) => <CrystalRow key={c.filePath} c={c} onOpen={onOpen} />)}
          </section>
        );
      })}
    </ListState>
  );
}

function Archived({ onOpen }: { onOpen: (c: DisplayedCrystal) => void }) {
  const t = useT();
  const archived = useCrystalStore((s) => s.archived);
  const status = useCrystalStore((s) => s.archivedStatus);
  const error = useCrystalStore((s) => s.error);
  useEffect(() => void useCrystalStore.getState().loadArchived(), []);
  if (status === 'loading' || status === 'idle') return <div className="kd-state"><Spinner /> {t('core.gathering')}</div>;
  if (status === 'error') return <div className="kd-state kd-state--bad">{t('core.index_unavailable')}<div className="kd-state__detail">{error}</div></div>;
  if (archived.length === 0) return <div className="kd-state">{t('core.nothing_archived')}</div>;
  return <>{archived.map((c) => <CrystalRow key={c.filePath} c={c} onOpen={onOpen} />)}</>;
}

const BAND_KEY = { earned: 'core.band_earned', endorsed: 'core.band_endorsed', born: 'core.band_born' } as const;

function DomainPicker({ current, known, onSave, onCancel, busy }: { current: string[]; known: string[]; onSave: (d: string[]) => void; onCancel: () => void; busy: boolean }) {
  const t = useT();
  const locale = useCurrentUiLocale();
  const [sel, setSel] = useState<string[]>(current);
  const [draft, setDraft] = useState('');
  // In the interface language's order, which changes with the language.
  const all = useMemo(() => [...new Set([...known, ...current, ...sel])].sort(compareByLocale), [known, current, sel, locale]);
  const vault = useAppStore((s) => s.vaultPath);
  const phase = useDomainTranslations(all, locale, vault);
  const progress = useDomainTranslationStore((s) => s.progress);
  const status = domainTranslationStatusText(phase, progress, t);
  const toggle = (d: string) => setSel((s) => (s.includes(d) ? s.filter((x) => x !== d) : [...s, d]));
  const add = () => {
    const v = draft.trim();
    if (v && !sel.includes(v)) setSel([...sel, v]);
    setDraft('');
  };
  return (
    <div className="kd-picker" role="dialog" id="domain-picker">
      <div className="kd-picker__title">{t('core.picker_title')}</div>
      {status && <div className="kd-head__status">{status}</div>}
      <div className="kd-chips">
        {sel.map((d) => (
          <span key={d} className="kd-chip">{displayDomain(d, locale)}<button className="kd-chip__x" aria-label={t('common.close')} onClick={() => toggle(d)}>×</button></span>
        ))}
      </div>
      <div className="kd-picker__list">
        {all.length === 0 && <div className="kd-state">{t('core.picker_none')}</div>}
        {all.map((d) => (
          <button key={d} className={`kd-toggle${sel.includes(d) ? ' kd-toggle--on' : ''}`} onClick={() => toggle(d)} data-domain={d}>
            <span className="kd-toggle__box">{sel.includes(d) && <Icon name="check" size={12} />}</span>{displayDomain(d, locale)}
          </button>
        ))}
      </div>
      <input className="input kd-picker__new" value={draft} placeholder={t('core.picker_new')} onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => { if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) { e.preventDefault(); add(); } }} />
      <div className="kd-actions">
        <button className="btn btn--ghost" onClick={onCancel} disabled={busy}>{t('common.cancel')}</button>
        <button className="btn btn--primary" onClick={() => onSave(sel)} disabled={busy} id="domain-save">{busy ? t('core.saving') : t('core.save')}</button>
      </div>
    </div>
  );
}

export function CrystalDetailView({ crystal, archived, onClose }: { crystal: DisplayedCrystal; archived: boolean; onClose: () => void }) {
  const t = useT();
  const locale = useCurrentUiLocale();
  const [detail, setDetail] = useState<CrystalDetail | null | 'failed'>(null);
  const conf = useCrystalConfidence(crystal.filePath, crystal.conf);
  const edits = useArchiveCrystal(crystal.filePath);
  const [picking, setPicking] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const islands = useCrystalStore((s) => s.snapshot?.islands);
  useEffect(() => {
    let live = true;
    setDetail(null);
    loadCrystalDetail(crystal.filePath).then((d) => live && setDetail(d), () => live && setDetail('failed'));
    return () => {
      live = false;
    };
  }, [crystal.filePath]);
  const d = detail && detail !== 'failed' ? detail : null;
  const domains = d?.domain ?? (crystal.domain ? [crystal.domain] : []);
  const html = useMemo(() => (d?.prose ? renderMarkdown(d.prose, 'note') : ''), [d?.prose]);
  const band = conf.log.length ? confidenceBand(conf.log) : conf.band;
  const isArchived = archived || d?.status === 'archived';
  const openFull = () => useAppStore.getState().openFile(crystal.filePath);
  return (
    <div className="kd-detail" id="crystal-detail" data-crystal={crystal.filePath}>
      <div className="kd-detail__top">
        <button className="icon-btn" onClick={onClose} aria-label={t('common.back')}><Icon name="back" /></button>
        <div className="kd-detail__title">{crystal.title}</div>
      </div>
      <div className="kd-detail__meta">
        <span>{domains[0] ? displayDomain(domains[0], locale) : '—'}</span>
        <span className={`kd-badge${crystal.stat === 'CRYSTAL' ? ' kd-badge--crystal' : ''}`}>{crystal.stat === 'CRYSTAL' ? t('core.badge_crystal') : t('core.badge_active')}</span>
      </div>
      <div className="kd-detail__conf">
        <ConfidenceBar value={conf.confidence} large />
        <span className="kd-detail__value" id="crystal-confidence">{conf.confidence.toFixed(2)}</span>
        <span className="kd-detail__band">{t(BAND_KEY[band])}</span>
      </div>
      {detail === null ? <div className="kd-state"><Spinner /> {t('core.unfolding')}</div> : (
        <dl className="kd-facts">
          <dt>{t('core.from')}</dt><dd>{t(crystalSourceKey(d?.lineageSource || crystal.source))}</dd>
          {d && d.parentIds.length > 0 && <><dt>{t('core.built_on')}</dt><dd>{d.parentIds.join(' · ')}</dd></>}
          {d?.author && <><dt>{t('core.left_by')}</dt><dd>{d.author}</dd></>}
        </dl>
      )}
      {d && html ? <div className="kd-prose" dangerouslySetInnerHTML={{ __html: html }} /> : detail === 'failed' && <div className="kd-state">{t('core.body_unavailable')}</div>}
      <button className="link-btn kd-open-full" onClick={openFull}>{t('core.open_full')}</button>
      <div className="kd-detail__actions">
        {!isArchived && <button className="btn btn--primary" id="crystal-endorse" disabled={!conf.canEndorse} onClick={() => void conf.endorse()}>{t('core.pin_endorse')}</button>}
        <button className="btn btn--ghost" id="crystal-reclassify" disabled={edits.busy} onClick={() => setPicking(true)}>{t('core.reclassify')}</button>
        {isArchived
          ? <button className="btn btn--ghost" id="crystal-restore" disabled={!edits.canArchive} onClick={() => void edits.restore().then((ok) => ok && onClose())}>{t('core.restore')}</button>
          : <button className="btn btn--ghost" id="crystal-archive" disabled={!edits.canArchive} onClick={() => setConfirming(true)}>{t('core.archive')}</button>}
      </div>
      {!isArchived && conf.capReached && <div className="kd-note">{t('core.limit_reached')}</div>}
      <div className="kd-note">{t('core.every_action')}</div>
      {conf.error && <div className="kd-note kd-note--bad">{t('core.endorse_failed', { error: conf.error })}</div>}
      {edits.error && <div className="kd-note kd-note--bad">{t('core.archive_failed', { error: edits.error })}</div>}
      {confirming && (
        <div className="kd-confirm" role="dialog" id="archive-confirm">
          <p>{t('core.archive_confirm')}</p>
          <div className="kd-actions">
            <button className="btn btn--ghost" onClick={() => setConfirming(false)}>{t('common.cancel')}</button>
            <button className="btn btn--primary" id="archive-confirm-ok" onClick={() => { setConfirming(false); void edits.archive().then((ok) => ok && onClose()); }}>{t('core.archive')}</button>
          </div>
        </div>
      )}
      {picking && (
        <DomainPicker current={domains} known={(islands ?? []).map((i) => i.domain)} busy={edits.busy} onCancel={() => setPicking(false)}
          onSave={(sel) => void edits.setDomain(sel).then((ok) => { if (ok) { setPicking(false); setDetail((x) => (x && x !== 'failed' ? { ...x, domain: sel.map((s) => s.trim()).filter(Boolean) } : x)); } })} />
      )}
    </div>
  );
}

// An overlay that slides in and is removed 400 ms after it closes.
function Overlay({ open, children }: { open: boolean; children: ReactNode }) {
  const [shown, setShown] = useState(open);
  useEffect(() => {
    if (open) {
      setShown(true);
      return;
    }
    const timer = setTimeout(() => setShown(false), 400);
    return () => clearTimeout(timer);
  }, [open]);
  if (!shown) return null;
  return <div className={`kd-overlay${open ? ' kd-overlay--in' : ''}`}>{children}</div>;
}

export function DezoSidebar() {
  const inboxCount = useInboxStore((s) => (s.status === 'ready' ? s.proposals.length : null));
  const t = useT();
  const locale = useCurrentUiLocale();
  const vault = useAppStore((s) => s.vaultPath);
  const snapshot = useCrystalStore((s) => s.snapshot);
  const archivedCount = useCrystalStore((s) => (s.archivedStatus === 'ready' ? s.archived.length : null));
  const view = useDezoNav((s) => s.view);
  const overlay = useDezoNav((s) => s.overlay);
  const nav = useDezoNav.getState;
  const [selected, setSelected] = useState<{ c: DisplayedCrystal; archived: boolean } | null>(null);
  const domains = useMemo(() => (snapshot?.islands ?? []).map((i) => i.domain), [snapshot]);
  const phase = useDomainTranslations(domains, locale, vault);
  const progress = useDomainTranslationStore((s) => s.progress);
  const statusText = domainTranslationStatusText(phase, progress, t);
  const lastOverlay = useRef<DezoOverlay>(null);
  if (overlay) lastOverlay.current = overlay;
  useEffect(() => {
    void useCrystalStore.getState().load();
    if (useCrystalStore.getState().archivedStatus === 'idle') void useCrystalStore.getState().loadArchived();
  }, [vault]);
  useEffect(() => {
    useDezoNav.getState().consumePendingInbox();
  }, []);
  const open = (archived: boolean) => (c: DisplayedCrystal) => {
    setSelected({ c, archived });
    nav().setOverlay('detail');
  };
  const today = snapshot?.stats.today ?? 0;
  const views: Array<{ id: 'islands' | 'timeline' | 'archived'; label: string; figure: string }> = [
    { id: 'islands', label: t('core.view_islands'), figure: snapshot ? String(snapshot.islands.length) : '—' },
    { id: 'timeline', label: t('core.view_timeline'), figure: `${t('core.timeline_today')} ${today}` },
    { id: 'archived', label: t('core.view_archived'), figure: archivedCount === null ? '—' : String(archivedCount) },
  ];
  const shownOverlay = overlay ?? lastOverlay.current;
  return (
    <div className="kd" id="dezo-sidebar">
      <div className="kd-head">
        <div className="kd-head__title">
          {t('core.crystals')}<span className="kd-count">{snapshot ? snapshot.stats.total : '—'}</span>
        </div>
        {locale !== 'en' && t('sidebar.card_memory_name') !== 'Vavodo Dezo' && <div className="kd-head__sub">Vavodo Dezo</div>}
        {statusText && <div className="kd-head__status" id="domain-translation-status">{statusText}</div>}
      </div>
      <nav className="kd-nav">
        {views.map((v) => (
          <button key={v.id} className={`kd-nav__item${view === v.id ? ' kd-nav__item--on' : ''}`} onClick={() => nav().setView(v.id)} data-view={v.id}>
            <span>{v.label}</span><span className="kd-nav__figure">{v.figure}</span>
          </button>
        ))}
        <button className="kd-nav__item" onClick={() => useAppStore.getState().openTab(KNOWLEDGE_TOPOLOGY)} data-view="graph">
          <span>{t('core.view_graph')}</span><Icon name="chevron" size={14} />
        </button>
        <button className="kd-nav__item kd-nav__item--accent" onClick={() => nav().setOverlay('recall')} data-view="recall" id="open-recall">
          <span>{t('core.new_view')} · {t('core.conversational')}</span><Icon name="spark" size={14} />
        </button>
        <button className="kd-nav__item" onClick={() => useSidebarNav.getState().open('projects')} data-view="projects" id="open-projects">
          <span>{t('core.projects_tab')}</span><Icon name="chevron" size={14} />
        </button>
        <button className="kd-nav__item" onClick={() => nav().setOverlay('inbox')} data-view="inbox" id="open-inbox">
          <span>{t('core.inbox')}</span><span className="kd-nav__figure">{inboxCount ? t('core.inbox_awaiting', { n: inboxCount }) : '—'}</span>
        </button>
      </nav>
      <div className="kd-list" data-list={view}>
        {view === 'islands' && <Islands onOpen={open(false)} />}
        {view === 'timeline' && <Timeline onOpen={open(false)} />}
        {view === 'archived' && <Archived onOpen={open(true)} />}
      </div>
      <Overlay open={overlay !== null}>
        {shownOverlay === 'detail' && selected && <CrystalDetailView key={selected.c.filePath} crystal={selected.c} archived={selected.archived} onClose={() => nav().setOverlay(null)} />}
        {shownOverlay === 'recall' && <ConversationalRecall onClose={() => nav().setOverlay(null)} />}
        {shownOverlay === 'inbox' && <NightwatchInbox onClose={() => nav().setOverlay(null)} />}
      </Overlay>
    </div>
  );
}
