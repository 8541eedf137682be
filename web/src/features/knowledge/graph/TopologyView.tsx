// The knowledge graph tab: the crystals of one domain as a constellation of their
// shared concepts. Without a selection only the concepts show; a selected node
// shows its focus concept with what it binds, and a crystal's lineage.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { useCurrentUiLocale, useT } from '../../../platform/i18n';
import { invoke } from '../../../platform/ipc';
import type { CrystalEntry } from '../../../platform/ipc/commands';
import { Icon, Spinner } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { displayDomain } from '../dezo/domains';
import { buildTopoModel, crystalsSharing, type TopoModel, type TopoNode } from './model';
import { conceptAnchors, focusAnchors, frame, makeScene, type Scene } from './physics';
import '../knowledge.css';

const cut = (s: string, n: number) => (s.length > n ? `${s.slice(0, n - 1)}…` : s);
const GOLD = '217, 180, 90';
const IRIS = '139, 124, 246';

export interface Shown {
  nodes: TopoNode[];
  edges: Array<{ from: string; to: string; kind: 'lineage' | 'assoc' }>;
  focus: string | null;
}

// What the canvas shows for a selection.
export function shownFor(model: TopoModel, selected: string | null): Shown {
  const concepts = model.nodes.filter((n) => n.band === 'concept');
  if (!selected) return { nodes: concepts, edges: [], focus: null };
  const sel = model.nodes.find((n) => n.id === selected);
  if (!sel) return { nodes: concepts, edges: [], focus: null };
  const focus = sel.band === 'concept' ? sel.id : model.edges.find((e) => e.from === sel.id && e.kind === 'assoc' && concepts.some((c) => c.id === e.to))?.to ?? null;
  const ids = new Set<string>(concepts.map((c) => c.id));
  const edges: Shown['edges'] = [];
  if (focus) {
    for (const n of crystalsSharing(model, focus)) ids.add(n.id);
    edges.push(...model.edges.filter((e) => e.to === focus));
  }
  ids.add(sel.id);
  if (sel.band !== 'concept') {
    const lineage = model.edges.filter((e) => e.kind === 'lineage' && (e.from === sel.id || e.to === sel.id)).slice(0, 8);
    for (const e of lineage) {
      ids.add(e.from);
      ids.add(e.to);
    }
    edges.push(...lineage);
  }
  return { nodes: model.nodes.filter((n) => ids.has(n.id)), edges, focus };
}

export function anchorsFor(model: TopoModel, shown: Shown, width: number, height: number): Map<string, { x: number; y: number }> {
  const concepts = model.nodes.filter((n) => n.band === 'concept').sort((a, b) => (b.bridges ?? 0) - (a.bridges ?? 0));
  const ring = conceptAnchors(concepts.length, width, height);
  const anchors = new Map(concepts.map((c, i) => [c.id, ring[i]]));
  if (shown.focus) {
    const around = shown.nodes.filter((n) => n.band !== 'concept');
    const f = anchors.get(shown.focus) ?? { x: width / 2, y: height / 2 };
    focusAnchors(around.length, f, width, height).forEach((a, i) => anchors.set(around[i].id, a));
  } else {
    for (const n of shown.nodes) if (!anchors.has(n.id)) anchors.set(n.id, { x: width / 2, y: height / 2 });
  }
  return anchors;
}

function draw(ctx: CanvasRenderingContext2D, s: Scene, shown: Shown, selected: string | null, dpr: number, light: boolean) {
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, s.width, s.height);
  const byId = new Map(s.bodies.map((b) => [b.id, b]));
  for (const e of shown.edges) {
    const a = byId.get(e.from);
    const b = byId.get(e.to);
    if (!a || !b) continue;
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    if (e.kind === 'lineage') {
      ctx.setLineDash([]);
      ctx.strokeStyle = `rgba(${GOLD}, 0.55)`;
      ctx.lineWidth = 1.4;
    } else {
      ctx.setLineDash([3, 4]);
      ctx.strokeStyle = `rgba(${IRIS}, 0.28)`;
      ctx.lineWidth = 1;
    }
    ctx.stroke();
  }
  ctx.setLineDash([]);
  const text = light ? '27, 30, 39' : '230, 232, 239';
  for (const b of s.bodies) {
    const n = b.node;
    const faded = shown.focus && n.band === 'concept' && n.id !== shown.focus && n.id !== selected;
    ctx.globalAlpha = faded ? 0.22 : 1;
    ctx.beginPath();
    ctx.arc(b.x, b.y, b.r, 0, 2 * Math.PI);
    if (n.band === 'concept') {
      const gold = (n.conceptDomains?.length ?? 0) >= 2;
      ctx.strokeStyle = `rgb(${gold ? GOLD : IRIS})`;
      ctx.lineWidth = n.id === selected ? 2.4 : 1 + Math.min(n.bridges ?? 0, 45) / 34;
      if (n.id === selected) {
        ctx.fillStyle = `rgba(${gold ? GOLD : IRIS}, 0.18)`;
        ctx.fill();
      }
      ctx.stroke();
    } else if (n.band === 'ore') {
      ctx.fillStyle = 'rgba(154, 160, 180, 0.25)';
      ctx.fill();
      ctx.setLineDash([1.5, 2.5]);
      ctx.strokeStyle = 'rgba(154, 160, 180, 0.8)';
      ctx.lineWidth = 1;
      ctx.stroke();
      ctx.setLineDash([]);
    } else {
      ctx.fillStyle = `rgb(${GOLD})`;
      ctx.fill();
      if (n.confidence >= 0.6) {
        ctx.beginPath();
        ctx.arc(b.x, b.y, b.r + 4, 0, 2 * Math.PI);
        ctx.strokeStyle = `rgba(${GOLD}, 0.45)`;
        ctx.lineWidth = 1;
        ctx.stroke();
      }
    }
    if (n.id === selected) {
      ctx.beginPath();
      ctx.arc(b.x, b.y, b.r + 7, 0, 2 * Math.PI);
      ctx.strokeStyle = `rgba(${text}, 0.7)`;
      ctx.lineWidth = 1.2;
      ctx.stroke();
    }
    ctx.fillStyle = `rgba(${text}, 0.85)`;
    ctx.font = '11px Inter, Cantarell, system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.fillText(cut(n.label, n.band === 'concept' ? 16 : 18), b.x, b.y + b.r + 13);
  }
  ctx.globalAlpha = 1;
}

export function TopologyCanvas({ model, selected, onSelect, onOpen }: { model: TopoModel; selected: string | null; onSelect: (id: string | null) => void; onOpen: (id: string) => void }) {
  const host = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const scene = useRef<Scene | null>(null);
  const raf = useRef<number | null>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const light = useAppStore((s) => s.resolvedTheme === 'light');
  const shown = useMemo(() => shownFor(model, selected), [model, selected]);
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setSize({ w: el.clientWidth, h: el.clientHeight }));
    ro.observe(el);
    setSize({ w: el.clientWidth, h: el.clientHeight });
    return () => ro.disconnect();
  }, []);
  const kick = () => {
    if (raf.current !== null) return;
    const tick = () => {
      raf.current = null;
      const s = scene.current;
      const c = canvas.current;
      if (!s || !c) return;
      const more = frame(s);
      const dpr = Math.min(2, window.devicePixelRatio || 1);
      const ctx = c.getContext('2d');
      if (ctx) draw(ctx, s, shown, selected, dpr, light);
      if (more) raf.current = requestAnimationFrame(tick);
    };
    raf.current = requestAnimationFrame(tick);
  };
  useEffect(() => {
    if (!size.w || !size.h || !canvas.current) return;
    const dpr = Math.min(2, window.devicePixelRatio || 1);
    canvas.current.width = Math.round(size.w * dpr);
    canvas.current.height = Math.round(size.h * dpr);
    scene.current = makeScene(model, shown.nodes, shown.edges, anchorsFor(model, shown, size.w, size.h), size.w, size.h, scene.current ?? undefined);
    const ctx = canvas.current.getContext('2d');
    if (ctx) draw(ctx, scene.current, shown, selected, dpr, light);
    kick();
    return () => {
      if (raf.current !== null) cancelAnimationFrame(raf.current);
      raf.current = null;
    };
  }, [model, shown, size, selected, light]); // eslint-disable-line react-hooks/exhaustive-deps
  const hit = (e: React.PointerEvent): number | null => {
    const s = scene.current;
    const c = canvas.current;
    if (!s || !c) return null;
    const r = c.getBoundingClientRect();
    const x = e.clientX - r.left;
    const y = e.clientY - r.top;
    const slack = e.pointerType === 'touch' ? 20 : 14;
    let best: number | null = null;
    let bestD = Infinity;
    s.bodies.forEach((b, i) => {
      const d = Math.hypot(b.x - x, b.y - y);
      if (d <= b.r + slack && d < bestD) {
        best = i;
        bestD = d;
      }
    });
    return best;
  };
  const point = (e: React.PointerEvent) => {
    const r = canvas.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  return (
    <div className="kd-graph__canvas" ref={host}>
      <canvas
        ref={canvas}
        id="topology-canvas"
        style={{ width: '100%', height: '100%' }}
        onPointerDown={(e) => {
          const i = hit(e);
          const s = scene.current;
          if (i === null || !s) {
            onSelect(null);
            return;
          }
          s.dragged = i;
          s.pointer = point(e);
          (e.target as HTMLElement).setPointerCapture(e.pointerId);
          onSelect(s.bodies[i].id);
          kick();
        }}
        onPointerMove={(e) => {
          const s = scene.current;
          if (s && s.dragged !== null) {
            s.pointer = point(e);
            kick();
          }
        }}
        onPointerUp={() => {
          const s = scene.current;
          if (s) {
            s.dragged = null;
            s.pointer = null;
            kick();
          }
        }}
        onDoubleClick={(e) => {
          const i = hit(e as unknown as React.PointerEvent);
          const s = scene.current;
          if (i !== null && s && s.bodies[i].node.band !== 'concept') onOpen(s.bodies[i].id);
        }}
      />
    </div>
  );
}

function SidePanel({ model, selected, showRare, setShowRare, onSelect, onOpen }: { model: TopoModel; selected: string | null; showRare: boolean; setShowRare: (v: boolean) => void; onSelect: (id: string) => void; onOpen: (id: string) => void }) {
  const t = useT();
  const node = selected ? model.nodes.find((n) => n.id === selected) : null;
  const row = (n: TopoNode) => (
    <li key={n.id}><button className="link-btn kd-graph__row" onClick={() => onSelect(n.id)} onDoubleClick={() => onOpen(n.id)}>{cut(n.label, 22)}</button></li>
  );
  if (!node) {
    const s = model.stats;
    return (
      <aside className="kd-graph__side" id="topology-side">
        <div className="kd-group__head">{t('core.tg_structure')}</div>
        <dl className="kd-facts">
          <dt>{t('core.tg_crystallized')}</dt><dd>{s.crystals}</dd>
          <dt>{t('core.tg_raw_ore')}</dt><dd>{s.ore}</dd>
          <dt>{t('core.tg_shared')}</dt><dd>{s.concepts}</dd>
          <dt>{t('core.tg_lineage')}</dt><dd>{s.lineageEdges}</dd>
          <dt>{t('core.tg_assoc')}</dt><dd>{s.assocEdges}</dd>
        </dl>
        {(s.conceptsFolded > 0 || showRare) && (
          <button className="link-btn" onClick={() => setShowRare(!showRare)}>{showRare ? t('core.tg_hide_rare') : t('core.tg_show_rare', { n: s.conceptsFolded })}</button>
        )}
        <div className="kd-note">{t('core.tg_pick')}</div>
      </aside>
    );
  }
  if (node.band === 'concept') {
    const sharing = crystalsSharing(model, node.id);
    return (
      <aside className="kd-graph__side" id="topology-side">
        <div className="kd-group__head">{t('core.tg_concept')}</div>
        <div className="kd-detail__title">{node.label}</div>
        <div className="kd-note">{t('core.tg_joins', { n: node.bridges ?? 0 })}</div>
        <div className="kd-note">{t('core.tg_referenced', { n: node.refs ?? 0 })}</div>
        <div className="kd-group__head">{t('core.tg_sharing')}</div>
        <ul className="kd-graph__list">{sharing.map(row)}</ul>
        <div className="kd-note">{t('core.tg_no_file')}</div>
      </aside>
    );
  }
  const parents = model.edges.filter((e) => e.kind === 'lineage' && e.from === node.id).map((e) => model.nodes.find((n) => n.id === e.to)!).filter(Boolean);
  const children = model.edges.filter((e) => e.kind === 'lineage' && e.to === node.id).map((e) => model.nodes.find((n) => n.id === e.from)!).filter(Boolean);
  const concepts = model.edges.filter((e) => e.kind === 'assoc' && e.from === node.id).map((e) => model.nodes.find((n) => n.id === e.to && n.band === 'concept')!).filter(Boolean);
  return (
    <aside className="kd-graph__side" id="topology-side">
      <div className="kd-group__head">{node.band === 'crystal' ? t('core.tg_crystal') : t('core.tg_ore')}</div>
      <div className="kd-detail__title">{node.label}</div>
      <div className="kd-detail__value">{node.confidence.toFixed(2)}</div>
      <div className="kd-group__head">{t('core.tg_grew_from')}<span className="kd-count">{parents.length}</span></div>
      <ul className="kd-graph__list">{parents.map(row)}</ul>
      <div className="kd-group__head">{t('core.tg_grew_into')}<span className="kd-count">{children.length}</span></div>
      <ul className="kd-graph__list">{children.map(row)}</ul>
      <div className="kd-group__head">{t('core.tg_associated')}<span className="kd-count">{concepts.length}</span></div>
      <ul className="kd-graph__list">{concepts.map(row)}</ul>
      <div className="kd-note">{t('core.tg_double_click')}</div>
    </aside>
  );
}

export function TopologyView() {
  const t = useT();
  const locale = useCurrentUiLocale();
  const vault = useAppStore((s) => s.vaultPath);
  const [domains, setDomains] = useState<Array<[string, number]>>([]);
  const [domain, setDomain] = useState<string | null>(null);
  const [entries, setEntries] = useState<CrystalEntry[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [showRare, setShowRare] = useState(false);
  const [picking, setPicking] = useState(false);
  useEffect(() => {
    if (!vault) return;
    invoke('crystal_index_domain_summary').then((d) => {
      const sorted = [...d].sort((a, b) => b[1] - a[1]);
      setDomains(sorted);
      setDomain((cur) => cur ?? sorted[0]?.[0] ?? null);
    }, (e) => console.warn('[Topology] domains unavailable:', errorText(e)));
  }, [vault]);
  useEffect(() => {
    if (!domain) return;
    setEntries(null);
    setSelected(null);
    invoke('crystal_index_query', { q: { domain: [domain], limit: 2000 } }).then(setEntries, () => setEntries([]));
  }, [domain]);
  useEffect(() => {
    if (!picking) return;
    const close = (e: KeyboardEvent | MouseEvent) => {
      if (e instanceof KeyboardEvent ? e.key === 'Escape' : !(e.target as HTMLElement).closest('.kd-graph__chooser')) setPicking(false);
    };
    window.addEventListener('keydown', close);
    window.addEventListener('mousedown', close);
    return () => {
      window.removeEventListener('keydown', close);
      window.removeEventListener('mousedown', close);
    };
  }, [picking]);
  const model = useMemo(() => (entries ? buildTopoModel(entries, { conceptMinRefs: showRare ? 1 : 2 }) : null), [entries, showRare]);
  const open = (id: string) => useAppStore.getState().openFile(id);
  return (
    <div className="kd-graph" id="topology-view">
      <header className="kd-graph__head">
        <div className="kd-graph__chooser">
          <button className="btn btn--ghost" onClick={() => setPicking(!picking)} id="topology-domain">{domain ? displayDomain(domain, locale) : '—'} <Icon name="chevron" size={12} /></button>
          {picking && (
            <div className="kd-picker kd-graph__menu">
              {domains.map(([d, n]) => <button key={d} className="kd-toggle" onClick={() => { setDomain(d); setPicking(false); }}>{displayDomain(d, locale)}<span className="kd-count">{n}</span></button>)}
            </div>
          )}
        </div>
        <span className="kd-note">{selected ? t('core.tg_tap_empty') : t('core.tg_named', { n: model?.stats.concepts ?? 0 })}</span>
      </header>
      <div className="kd-graph__body">
        {!model ? <div className="kd-state"><Spinner /> {t('core.tg_reading')}</div>
          : model.nodes.length === 0 ? <div className="kd-state">{t('core.tg_nothing')}</div>
            : <TopologyCanvas model={model} selected={selected} onSelect={setSelected} onOpen={open} />}
        {model && <SidePanel model={model} selected={selected} showRare={showRare} setShowRare={setShowRare} onSelect={setSelected} onOpen={open} />}
      </div>
    </div>
  );
}
