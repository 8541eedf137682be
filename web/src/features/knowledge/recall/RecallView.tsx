// The conversational recall of Vavodo Dezo: a question in plain words, the filters
// understood from it (each removable), the pinned views, and the hits in the
// presentation they route to.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../../../base/async';
import { vaultRelative } from '../../../base/paths';
import type { RecallHit } from '../../../platform/ipc/commands';
import { renderMarkdown } from '../../../platform/render/markdown';
import { useCurrentUiLocale, useT, UI_LOCALES } from '../../../platform/i18n';
import { vaultFiles } from '../../../platform/vault';
import { Icon, Spinner } from '../../../ui';
import { engine, requestAddToProject, useAppStore } from '../../../workbench';
import { displayDomain, domainDisplayAliases } from '../dezo/domains';
import { useCrystalStore } from '../dezo/store';
import { HitThumbnail, isThumbnailable } from './HitThumbnail';
import { lookupCapture, peekCapture, type CaptureInfo } from './capture-lookup';
import { bucketOf, groupByDomain, groupByMonth, matchSource, routeRecall, type Bucket, type FilterSlots, type HitGroup, type Skill } from './logic';
import { openRecallHit } from './open';
import { createPinnedView, deleteView, listViews, saveView, type PinnedView } from './pinned';
import { peekSynthesis, synthesize, type DigestSynthesis, type EvolutionSynthesis } from './synthesis';
import { useConversationalRecall } from './useRecall';
import '../knowledge.css';

type Open = (hit: RecallHit) => void;

function Selection({ hits, enabled, children }: { hits: RecallHit[]; enabled: boolean; children: (sel: Set<string> | null, toggle: (p: string) => void) => ReactNode }) {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const [sel, setSel] = useState<Set<string> | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const toggle = (p: string) => setSel((s) => {
    if (!s) return s;
    const n = new Set(s);
    if (n.has(p)) n.delete(p);
    else n.add(p);
    return n;
  });
  useEffect(() => setSel(null), [hits]);
  const add = () => {
    if (!sel || !vault) return;
    const isPrivate = engine('private-domain').isSanctumPath;
    const rel = [...sel].map((p) => (isPrivate(p) ? null : vaultRelative(vault, p))).filter((r): r is string => !!r);
    if (rel.length === 0 || !requestAddToProject(rel, 'recall')) setNote(t('core.rc_nothing_added'));
    else setSel(null);
  };
  return (
    <>
      {children(sel, toggle)}
      {enabled && (
        <div className="kd-selbar">
          {sel === null ? (
            <button className="link-btn" onClick={() => { setSel(new Set()); setNote(null); }}>◇ {t('core.rc_select_to_add')}</button>
          ) : (
            <>
              <span>{t('core.rc_selected', { n: sel.size })}</span>
              <button className="link-btn" onClick={() => setSel(sel.size === hits.length ? new Set() : new Set(hits.map((h) => h.file_path)))}>{t('core.rc_select_all')}</button>
              <button className="link-btn" disabled={sel.size === 0} onClick={add}>{t('core.rc_add_to_project')}</button>
              <button className="link-btn" onClick={() => setSel(null)}>{t('common.cancel')}</button>
            </>
          )}
          {note && <span className="kd-note">{note}</span>}
        </div>
      )}
    </>
  );
}

function HitRow({ hit, onOpen, sel, toggle }: { hit: RecallHit; onOpen: Open; sel: Set<string> | null; toggle: (p: string) => void }) {
  const t = useT();
  const picked = sel?.has(hit.file_path);
  return (
    <button className={`kd-hit${picked ? ' kd-hit--picked' : ''}`} data-hit={hit.file_path} onClick={() => (sel ? toggle(hit.file_path) : onOpen(hit))}>
      {sel && <span className="kd-toggle__box">{picked && <Icon name="check" size={12} />}</span>}
      <span className="kd-hit__text">
        <span className="kd-hit__title">{hit.title || hit.filename}</span>
        {hit.snippet && <span className="kd-hit__snippet">{hit.snippet}</span>}
      </span>
      <span className={`kd-badge${hit.crystal_meta ? ' kd-badge--crystal' : ''}`}>{hit.crystal_meta ? t('core.rc_badge_crystal') : t('core.rc_badge_ore')}</span>
    </button>
  );
}

function Groups({ groups, island, onOpen, sel, toggle, label }: { groups: HitGroup[]; island: boolean; onOpen: Open; sel: Set<string> | null; toggle: (p: string) => void; label: (k: string) => string }) {
  const [open, setOpen] = useState<string | null>(groups[0]?.key ?? null);
  return (
    <>
      {groups.map((g) => (
        <section key={g.key} className={island ? `kd-island${open === g.key ? ' kd-island--open' : ''}` : 'kd-group'} data-group={g.key || '—'}>
          {island ? (
            <button className="kd-island__head" onClick={() => setOpen(open === g.key ? null : g.key)}>
              <Icon name="chevron" size={14} className="kd-island__chev" /><span className="kd-island__name">{label(g.key)}</span><span className="kd-count">{g.hits.length}</span>
            </button>
          ) : <div className="kd-group__head">{label(g.key)}<span className="kd-count">{g.hits.length}</span></div>}
          {(!island || open === g.key) && <div className="kd-island__body">{g.hits.map((h) => <HitRow key={h.file_path} hit={h} onOpen={onOpen} sel={sel} toggle={toggle} />)}</div>}
        </section>
      ))}
    </>
  );
}

const fileTimes = new Map<string, number | null>();
function useFileTimes(hits: RecallHit[]): (p: string) => number | null {
  const [, bump] = useState(0);
  useEffect(() => {
    let live = true;
    const missing = hits.filter((h) => !h.crystal_meta?.created_at && !fileTimes.has(h.file_path));
    void Promise.all(missing.map(async (h) => {
      const limit = new Promise<null>((r) => setTimeout(() => r(null), 1500));
      const st = await Promise.race([vaultFiles.stat(h.file_path).then((s) => s.mtime).catch(() => null), limit]);
      fileTimes.set(h.file_path, st);
    })).then(() => live && missing.length > 0 && bump((n) => n + 1));
    return () => {
      live = false;
    };
  }, [hits]);
  return (p) => fileTimes.get(p) ?? null;
}

// The capture made from a hit's file, looked up once the tile is drawn.
function useCapture(path: string): CaptureInfo | null {
  const vault = useAppStore((s) => s.vaultPath);
  const [info, setInfo] = useState<CaptureInfo | null>(() => (vault ? peekCapture(vault, path) ?? null : null));
  useEffect(() => {
    if (!vault) return;
    let live = true;
    void lookupCapture(vault, path).then((c) => live && setInfo(c));
    return () => {
      live = false;
    };
  }, [vault, path]);
  return info;
}

function GalleryTile({ hit, picked, onClick }: { hit: RecallHit; picked: boolean | null; onClick: () => void }) {
  const t = useT();
  const capture = useCapture(hit.file_path);
  const crystallized = capture ? capture.crystallized : !!hit.crystal_meta;
  return (
    <button className={`kd-tile${picked ? ' kd-tile--picked' : ''}`} data-hit={hit.file_path} onClick={onClick}>
      {isThumbnailable(hit.file_path) ? <HitThumbnail path={hit.file_path} size={178} /> : <span className="kd-tile__icon"><Icon name="facet" /></span>}
      {picked !== null && <span className="kd-toggle__box kd-tile__check">{picked && <Icon name="check" size={12} />}</span>}
      <span className="kd-tile__title">{capture?.title || cleanTitle(hit)}</span>
      {capture && capture.tags.length > 0 && (
        <span className="kd-tile__tags">{capture.tags.slice(0, 3).map((x) => <span key={x} className="kd-tag">#{x}</span>)}</span>
      )}
      {!crystallized && <span className="kd-tile__raw">{t('core.rc_raw')}</span>}
    </button>
  );
}

// One image or video large, with what its capture says about it.
function GalleryDetail({ hit, onBack, onOpen }: { hit: RecallHit; onBack: () => void; onOpen: Open }) {
  const t = useT();
  const capture = useCapture(hit.file_path);
  const crystallized = capture ? capture.crystallized : !!hit.crystal_meta;
  const html = useMemo(() => (capture?.analysis ? renderMarkdown(capture.analysis, 'note') : ''), [capture?.analysis]);
  return (
    <div className="kd-gdetail" id="recall-gallery-detail" data-hit={hit.file_path}>
      <div className="kd-detail__top">
        <button className="icon-btn" onClick={onBack} aria-label={t('common.back')}><Icon name="back" /></button>
        <div className="kd-detail__title">{capture?.title || cleanTitle(hit)}</div>
      </div>
      <div className="kd-gdetail__picture">
        {isThumbnailable(hit.file_path) ? <HitThumbnail path={hit.file_path} size={520} /> : <span className="kd-tile__icon"><Icon name="facet" /></span>}
      </div>
      <span className={`kd-badge${crystallized ? ' kd-badge--crystal' : ''}`} id="gallery-detail-state">{crystallized ? t('core.rc_crystallized') : t('core.rc_ore_uncrystallized')}</span>
      {capture && capture.tags.length > 0 && <div className="kd-tile__tags">{capture.tags.map((x) => <span key={x} className="kd-tag">#{x}</span>)}</div>}
      <div className="kd-group__head">{t('core.rc_what_this_is')}</div>
      <div className="kd-note">{capture?.title || cleanTitle(hit)}</div>
      <div className="kd-group__head">{t('core.rc_analysis')}</div>
      {html ? <div className="kd-prose kd-gdetail__analysis" dangerouslySetInnerHTML={{ __html: html }} /> : <div className="kd-note">{t('core.rc_no_analysis')}</div>}
      <button className="btn btn--primary" id="gallery-open-original" onClick={() => onOpen(hit)}>{t('core.rc_open_original')}</button>
    </div>
  );
}

function Gallery({ hits, onOpen }: { hits: RecallHit[]; onOpen: Open }) {
  const t = useT();
  const [detail, setDetail] = useState<RecallHit | null>(null);
  useEffect(() => setDetail(null), [hits]);
  const order: Bucket[] = ['image', 'video', 'audio', 'document'];
  if (detail) return <GalleryDetail hit={detail} onBack={() => setDetail(null)} onOpen={onOpen} />;
  const tiled = hits.filter((h) => bucketOf(h) === 'image' || bucketOf(h) === 'video');
  return (
    <Selection hits={tiled} enabled={tiled.length > 0}>
      {(sel, toggle) => (
        <div className="kd-gallery" id="recall-gallery">
          {order.map((b) => {
            const hs = hits.filter((h) => bucketOf(h) === b);
            if (hs.length === 0) return null;
            const tiles = b === 'image' || b === 'video';
            return (
              <section key={b} className="kd-gallery__bucket" data-bucket={b}>
                <div className="kd-group__head">{t(`sidebar.search_modality_${b}`)}<span className="kd-count">{hs.length}</span></div>
                <div className={tiles ? 'kd-tiles' : 'kd-gallery__rows'}>
                  {hs.map((h) => tiles ? (
                    <GalleryTile key={h.file_path} hit={h} picked={sel ? sel.has(h.file_path) : null}
                      onClick={() => (sel ? toggle(h.file_path) : setDetail(h))} />
                  ) : <HitRow key={h.file_path} hit={h} onOpen={onOpen} sel={null} toggle={() => undefined} />)}
                </div>
              </section>
            );
          })}
        </div>
      )}
    </Selection>
  );
}

export function cleanTitle(h: RecallHit): string {
  if (h.title) return h.title;
  return h.filename.replace(/\.[^.]+$/, '').replace(/^slide_\d+_/, '').replace(/[_ -]?\d{8}[_-]?\d{4,6}$/, '');
}

function Digest({ s, hits, onOpen, onRetry }: { s: DigestSynthesis; hits: RecallHit[]; onOpen: Open; onRetry: () => void }) {
  const t = useT();
  const [hot, setHot] = useState<number | null>(null);
  const refs = useRef<Record<number, HTMLLIElement | null>>({});
  const html = useMemo(() => renderMarkdown((s.prose ?? '').replace(/\[(\d+)\]/g, '[[$1]](sarv-cite:$1)'), 'note'), [s.prose]);
  const sources = s.sources ?? [];
  const onProse = (e: React.MouseEvent) => {
    const a = (e.target as HTMLElement).closest('a');
    if (!a) return;
    e.preventDefault();
    const m = /^\[?(\d+)\]?$/.exec(a.textContent ?? '');
    if (m) refs.current[Number(m[1])]?.scrollIntoView({ block: 'nearest' });
  };
  return (
    <div className="kd-digest" id="recall-digest">
      <div className="kd-group__head">{t('core.rc_synthesis')}<span className="kd-count">{t('core.rc_synthesized_from', { n: hits.length })}</span></div>
      {s.answer && <p className="kd-digest__answer">{s.answer}</p>}
      <div className="kd-digest__cols">
        <div className="kd-prose" onClick={onProse} onMouseOver={(e) => { const a = (e.target as HTMLElement).closest('a'); setHot(a ? Number(/\d+/.exec(a.textContent ?? '')?.[0]) : null); }} dangerouslySetInnerHTML={{ __html: html }} />
        <div>
          <div className="kd-group__head">{t('core.rc_sources')}</div>
          <ol className="kd-sources">
            {sources.map((src, i) => {
              const hit = matchSource(hits, src);
              const n = src.index ?? i + 1;
              return (
                <li key={i} ref={(el) => { refs.current[n] = el; }} className={`kd-source${hot === n ? ' kd-source--hot' : ''}`}>
                  <button className="link-btn" onClick={() => hit && onOpen(hit)} disabled={!hit}>[{n}] {src.title || src.path}</button>
                  <span className={`kd-badge${hit?.crystal_meta ? ' kd-badge--crystal' : ''}`}>{hit?.crystal_meta ? t('core.rc_badge_crystal') : t('core.rc_badge_ore')}</span>
                </li>
              );
            })}
          </ol>
        </div>
      </div>
      <div className="kd-note">{t('core.rc_grounded', { n: hits.length })}</div>
      <button className="link-btn" onClick={onRetry}>{t('core.rc_resynthesize')}</button>
    </div>
  );
}

function Evolution({ s, hits, onOpen, onRetry }: { s: EvolutionSynthesis; hits: RecallHit[]; onOpen: Open; onRetry: () => void }) {
  const t = useT();
  const records = s.records ?? [];
  const labelled = records.filter((r) => r.label).length;
  const [turns, setTurns] = useState(false);
  const shown = turns ? records.filter((r) => r.label) : records;
  return (
    <div className="kd-digest" id="recall-evolution">
      {s.lede && <p className="kd-digest__answer">{s.lede}</p>}
      <div className="kd-group__head">{t('core.rc_records')}</div>
      {labelled > 0 && labelled < records.length && (
        <button className="link-btn" onClick={() => setTurns(!turns)}>{turns ? t('core.rc_all_records') : t('core.rc_turning_points')}</button>
      )}
      <ol className="kd-evo">
        {shown.map((r, i) => {
          const hit = matchSource(hits, { path: r.sourcePath, title: r.source });
          return (
            <li key={i} className="kd-evo__item">
              <span className="kd-evo__date">{r.date}</span>
              {r.label && <span className="kd-badge">{r.label}</span>}
              <span className="kd-evo__what">{r.what}</span>
              {hit && <button className="link-btn" onClick={() => onOpen(hit)}>{r.source || hit.filename}</button>}
            </li>
          );
        })}
      </ol>
      <div className="kd-note">{t('core.rc_threaded', { n: records.length })}</div>
      <button className="link-btn" onClick={onRetry}>{t('core.rc_resynthesize')}</button>
    </div>
  );
}

function SynthesisView({ kind, query, hits, onOpen, fallback }: { kind: 'digest' | 'evolution'; query: string; hits: RecallHit[]; onOpen: Open; fallback: ReactNode }) {
  const t = useT();
  const locale = useCurrentUiLocale();
  const [state, setState] = useState<{ s: DigestSynthesis | EvolutionSynthesis | null; loading: boolean }>({ s: null, loading: true });
  const run = (force: boolean) => {
    setState({ s: null, loading: true });
    void synthesize(kind, query, hits, engine('credentials').cloudAccess(), locale, force).then((s) => setState({ s, loading: false }), () => setState({ s: null, loading: false }));
  };
  useEffect(() => run(false), [kind, query, hits]); // eslint-disable-line react-hooks/exhaustive-deps
  if (state.loading) return <div className="kd-state"><Spinner /> {kind === 'digest' ? t('core.rc_synth_digest') : t('core.rc_synth_evolution')}</div>;
  const empty = !state.s || (kind === 'digest' ? !(state.s as DigestSynthesis).prose && !(state.s as DigestSynthesis).answer : !(state.s as EvolutionSynthesis).records?.length);
  if (empty) return <><div className="kd-note">{t('core.rc_synth_failed')}</div>{fallback}</>;
  return kind === 'digest'
    ? <Digest s={state.s as DigestSynthesis} hits={hits} onOpen={onOpen} onRetry={() => run(true)} />
    : <Evolution s={state.s as EvolutionSynthesis} hits={hits} onOpen={onOpen} onRetry={() => run(true)} />;
}

const SLOT_ORDER: Array<keyof FilterSlots> = ['domain_raw', 'time_range', 'status_raw', 'confidence_band', 'artifact_type', 'project_raw'];

export function ConversationalRecall({ onClose }: { onClose?: () => void }) {
  const t = useT();
  const locale = useCurrentUiLocale();
  const vault = useAppStore((s) => s.vaultPath);
  const islands = useCrystalStore((s) => s.snapshot?.islands);
  const vocabulary = useMemo(() => (islands ?? []).map((i) => i.domain), [islands]);
  const r = useConversationalRecall({
    vaultPath: vault,
    vocabulary,
    aliases: domainDisplayAliases,
    displayNames: (d) => UI_LOCALES.map((l) => displayDomain(d, l)),
  });
  const [text, setText] = useState('');
  const [views, setViews] = useState<PinnedView[]>([]);
  const reloadViews = () => { if (vault) void listViews(vault).then(setViews, () => setViews([])); };
  useEffect(reloadViews, [vault]); // eslint-disable-line react-hooks/exhaustive-deps
  const open: Open = (hit) => { if (vault) openRecallHit(vault, hit); };
  const routed = useMemo(() => routeRecall({ filters: r.filters, modality: r.modality }, r.shown, r.query), [r.filters, r.modality, r.shown, r.query]);
  const fileTime = useFileTimes(r.shown);
  const label = (k: string) => (k ? displayDomain(k, locale) : t('core.rc_all'));
  const pin = async () => {
    if (!vault) return;
    const latest = peekSynthesis(r.query);
    const v = createPinnedView({ query: r.query, filters: r.filters, modality: r.modality, profiles: r.profiles, ...(latest ? { synthesisKind: latest.kind, synthesis: latest.synthesis } : {}) });
    await saveView(vault, v).catch((e) => console.warn('[Recall] view not pinned:', errorText(e)));
    reloadViews();
  };
  const chips: Array<{ slot: keyof FilterSlots | 'modality'; text: string }> = [];
  for (const slot of SLOT_ORDER) {
    const v = r.filters[slot];
    if (v === undefined) continue;
    if (slot === 'domain_raw') chips.push({ slot, text: `${t('core.rc_chip_domain')} · ${displayDomain(String(v), locale)}` });
    else if (slot === 'time_range') {
      const tr = v as FilterSlots['time_range'];
      chips.push({ slot, text: `${t('core.rc_chip_time')} · ${tr?.label || [tr?.from?.slice(0, 10), tr?.to?.slice(0, 10)].filter(Boolean).join(' → ')}` });
    } else if (slot === 'status_raw') chips.push({ slot, text: `${t('core.rc_chip_status')} · ${v === 'archived' ? t('core.rc_archived') : String(v)}` });
    else if (slot === 'confidence_band') {
      const b = v as { min?: number; max?: number };
      const txt = b.max !== undefined && b.max <= 0.65 && b.min === undefined ? t('core.rc_unverified') : b.min !== undefined && b.min >= 0.8 && b.max === undefined ? t('core.rc_verified') : `${(b.min ?? 0).toFixed(2)}–${(b.max ?? 1).toFixed(2)}`;
      chips.push({ slot, text: `${t('core.rc_chip_confidence')} · ${txt}` });
    } else if (slot === 'artifact_type') chips.push({ slot, text: `${t('core.rc_chip_type')} · ${v === 'crystal' ? t('core.rc_crystals') : t('core.rc_all')}` });
    else chips.push({ slot, text: `${t('core.rc_chip_project')} · ${String(v)}` });
  }
  if (r.modality) chips.push({ slot: 'modality', text: t(`sidebar.search_modality_${r.modality}`) });
  const canPin = r.phase === 'done' && r.shown.length > 0 && !views.some((v) => v.query === r.query);
  const view = (skill: Skill): ReactNode => {
    const list = (
      <Selection hits={r.shown} enabled={true}>
        {(sel, toggle) => <>{r.shown.map((h) => <HitRow key={h.file_path} hit={h} onOpen={open} sel={sel} toggle={toggle} />)}</>}
      </Selection>
    );
    if (skill === 'digest' || skill === 'evolution') return <SynthesisView kind={skill} query={r.query} hits={r.shown} onOpen={open} fallback={list} />;
    if (skill === 'multimodal') return <Gallery hits={r.shown} onOpen={open} />;
    if (skill === 'island' || skill === 'filter') {
      return <Selection hits={r.shown} enabled={true}>{(sel, toggle) => <Groups groups={groupByDomain(r.shown)} island={skill === 'island'} onOpen={open} sel={sel} toggle={toggle} label={label} />}</Selection>;
    }
    if (skill === 'timeline') {
      const { groups, approximate } = groupByMonth(r.shown, fileTime);
      return (
        <Selection hits={r.shown} enabled={true}>
          {(sel, toggle) => <>{approximate && <div className="kd-note">{t('core.rc_dates_approx')}</div>}<Groups groups={groups} island={false} onOpen={open} sel={sel} toggle={toggle} label={(k) => k || '—'} /></>}
        </Selection>
      );
    }
    return list;
  };
  return (
    <div className="kd-recall" id="conversational-recall" data-skill={r.phase === 'done' ? routed.skill : undefined}>
      <div className="kd-detail__top">
        {onClose && <button className="icon-btn" onClick={onClose} aria-label={t('common.back')}><Icon name="back" /></button>}
        <div className="kd-detail__title">{t('core.conversational')}</div>
      </div>
      <form className="kd-recall__ask" onSubmit={(e) => { e.preventDefault(); void r.submit(text); }}>
        <input className="input" id="recall-input" value={text} placeholder={t('core.rc_placeholder')} onChange={(e) => setText(e.target.value)} />
        <button className="icon-btn" type="submit" aria-label={t('core.rc_placeholder')}><Icon name="send" /></button>
      </form>
      {views.length > 0 || canPin ? (
        <div className="kd-pins" id="pinned-views">
          <span className="kd-note">{t('core.rc_pinned')}</span>
          {views.map((v) => (
            <span key={v.id} className="kd-chip" data-view-id={v.id}>
              <button className="kd-chip__open" onClick={() => { setText(v.query); r.loadView(v); }}>{v.title}</button>
              <button className="kd-chip__x" aria-label={t('common.close')} onClick={() => vault && void deleteView(vault, v.id).catch(() => undefined).then(reloadViews)}>×</button>
            </span>
          ))}
          {canPin && <button className="link-btn" id="pin-view" onClick={() => void pin()}>{t('core.rc_pin_this')}</button>}
        </div>
      ) : null}
      {chips.length > 0 && (
        <div className="kd-chips kd-understood">
          <span className="kd-note">{t('core.rc_understood')}</span>
          {chips.map((c) => (
            <span key={c.slot} className="kd-chip">{c.text}<button className="kd-chip__x" aria-label={t('common.close')} onClick={() => (c.slot === 'modality' ? r.clearModality() : r.removeFilter(c.slot))}>×</button></span>
          ))}
        </div>
      )}
      <div className="kd-recall__body">
        {r.phase === 'compiling' && <div className="kd-state"><Spinner /> {t('core.rc_understanding')}</div>}
        {r.phase === 'recalling' && <div className="kd-state"><Spinner /> {t('core.rc_recalling')}</div>}
        {r.phase === 'error' && (
          <div className="kd-state kd-state--bad">{t('core.rc_unavailable')} <code>{r.diagnosticCode}</code>
            <button className="link-btn" onClick={() => void r.submit(r.query)}>{t('core.rc_retry')}</button>
          </div>
        )}
        {r.phase === 'done' && r.shown.length === 0 && <div className="kd-state">{t('core.rc_no_match')}</div>}
        {r.phase === 'done' && r.shown.length > 0 && view(routed.skill)}
      </div>
    </div>
  );
}

