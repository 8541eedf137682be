// The narrative rail beside a long conversation: one mark per message on a thin
// canvas, the part in view, a preview of the message under the pointer, and a jump
// to it on release.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import '../knowledge.css';
import { useT } from '../../../platform/i18n';
import type { NarrativePoint, NarrativeRailProps } from '../../../workbench';
import {
  nearestPoint, pointsShown, railDensity, railPosition, railShown, RAIL_MAX_DPR, RAIL_WIDTH, stepUserPoint, stripMarkdown,
  TOUCH_CANCEL_LEFT_PX, TOUCH_PRESS_MS, TOUCH_SLOP_PX, twoDigits, viewportPosition, type RailDensity,
} from './logic';

const ORDINAL_EVENT = 'sarvoketra:chat-ordinal-open';
const IRIS = '139, 124, 246';
const GOLD = '214, 178, 94';
const DIM = '150, 150, 165';

const coarse = () => typeof window.matchMedia === 'function' && window.matchMedia('(pointer: coarse)').matches;

function jump(ordinal: number): void {
  window.dispatchEvent(new CustomEvent(ORDINAL_EVENT, { detail: { kind: 'chat_ordinal_current', ordinal } }));
}

function draw(canvas: HTMLCanvasElement, points: readonly NarrativePoint[], density: RailDensity, view: number, active: number | null): void {
  const dpr = Math.min(RAIL_MAX_DPR, window.devicePixelRatio || 1);
  const h = canvas.clientHeight;
  if (canvas.width !== Math.round(RAIL_WIDTH * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(RAIL_WIDTH * dpr);
    canvas.height = Math.round(h * dpr);
  }
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, RAIL_WIDTH, h);
  const x = RAIL_WIDTH / 2;
  const yOf = (pct: number) => (pct / 100) * h;
  ctx.strokeStyle = `rgba(${DIM}, 0.28)`;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(x, yOf(2));
  ctx.lineTo(x, yOf(98));
  ctx.stroke();
  // The part of the conversation in view.
  ctx.fillStyle = `rgba(${IRIS}, 0.16)`;
  const vy = yOf(view);
  ctx.beginPath();
  ctx.roundRect(3, vy - 9, RAIL_WIDTH - 6, 18, 6);
  ctx.fill();
  const n = points.length;
  for (const p of pointsShown(points, density)) {
    const y = yOf(railPosition(p.ordinal, n));
    const on = p.ordinal === active;
    if (p.role === 'user') {
      ctx.fillStyle = `rgba(${IRIS}, ${on ? 1 : 0.85})`;
      ctx.beginPath();
      ctx.arc(x, y, on ? 4.5 : density === 'full' ? 3.2 : 2.6, 0, Math.PI * 2);
      ctx.fill();
    } else {
      const stepped = p.steps > 0;
      ctx.fillStyle = stepped && density !== 'questions' ? `rgba(${GOLD}, ${on ? 1 : 0.8})` : `rgba(${DIM}, ${on ? 0.95 : 0.55})`;
      ctx.beginPath();
      ctx.arc(x, y, on ? 3.5 : density === 'full' ? 2.2 : 1.8, 0, Math.PI * 2);
      ctx.fill();
      // Step dots to the right of an answer, one per step line (at most 3).
      if (density === 'full' && stepped) {
        ctx.fillStyle = `rgba(${GOLD}, 0.7)`;
        for (let i = 0; i < Math.min(3, p.steps); i++) {
          ctx.beginPath();
          ctx.arc(x + 5 + i * 3, y, 1, 0, Math.PI * 2);
          ctx.fill();
        }
      }
    }
  }
}

export function NarrativeRail({ points, scroller, visible }: NarrativeRailProps) {
  const t = useT();
  const canvas = useRef<HTMLCanvasElement>(null);
  const [height, setHeight] = useState(0);
  const [view, setView] = useState(2);
  const [active, setActive] = useState<number | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const press = useRef<{ x: number; y: number; timer: number; armed: boolean } | null>(null);
  const shown = railShown(points) && (visible || !coarse());
  const density = railDensity(height, points.length);

  useEffect(() => {
    const el = canvas.current;
    if (!el || !shown) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    setHeight(el.clientHeight);
    return () => ro.disconnect();
  }, [shown]);

  useEffect(() => {
    if (!scroller || !shown) return;
    const onScroll = () => setView(viewportPosition(scroller.scrollTop, scroller.scrollHeight, scroller.clientHeight));
    onScroll();
    scroller.addEventListener('scroll', onScroll, { passive: true });
    const ro = new ResizeObserver(onScroll);
    ro.observe(scroller);
    return () => {
      scroller.removeEventListener('scroll', onScroll);
      ro.disconnect();
    };
  }, [scroller, shown, points.length]);

  useEffect(() => {
    if (shown && canvas.current && height > 0) draw(canvas.current, points, density, view, previewing ? active : null);
  }, [shown, points, density, view, active, previewing, height]);

  const pointAt = useCallback((clientY: number): NarrativePoint | null => {
    const el = canvas.current;
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return nearestPoint(points, density, r.height > 0 ? ((clientY - r.top) / r.height) * 100 : 50);
  }, [points, density]);

  const preview = useMemo(() => (previewing && active !== null ? points.find((p) => p.ordinal === active) ?? null : null), [previewing, active, points]);
  if (!shown) return null;

  const open = (p: NarrativePoint | null) => {
    if (!p) return;
    setPreviewing(false);
    jump(p.ordinal);
  };
  const cancelPress = () => {
    if (press.current) window.clearTimeout(press.current.timer);
    press.current = null;
  };
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.pointerType !== 'touch') return;
    const start = { x: e.clientX, y: e.clientY, armed: false, timer: 0 };
    start.timer = window.setTimeout(() => {
      start.armed = true;
      const p = pointAt(start.y);
      setActive(p?.ordinal ?? null);
      setPreviewing(true);
    }, TOUCH_PRESS_MS);
    press.current = start;
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (e.pointerType === 'touch') {
      const p = press.current;
      if (!p) return;
      if (!p.armed) {
        if (Math.hypot(e.clientX - p.x, e.clientY - p.y) > TOUCH_SLOP_PX) cancelPress();
        return;
      }
      if (p.x - e.clientX > TOUCH_CANCEL_LEFT_PX) {
        cancelPress();
        setPreviewing(false);
        return;
      }
      setActive(pointAt(e.clientY)?.ordinal ?? null);
      return;
    }
    setActive(pointAt(e.clientY)?.ordinal ?? null);
    setPreviewing(true);
  };
  const onPointerUp = (e: PointerEvent<HTMLDivElement>) => {
    if (e.pointerType === 'touch') {
      const p = press.current;
      cancelPress();
      if (p?.armed) open(pointAt(e.clientY));
      return;
    }
    open(pointAt(e.clientY));
  };
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      e.preventDefault();
      const p = stepUserPoint(points, previewing ? active : null, e.key === 'ArrowDown' ? 1 : -1);
      setActive(p?.ordinal ?? null);
      setPreviewing(!!p);
    } else if ((e.key === 'Enter' || e.key === ' ') && previewing && active !== null) {
      e.preventDefault();
      open(points.find((p) => p.ordinal === active) ?? null);
    } else if (e.key === 'Escape' && previewing) {
      e.stopPropagation();
      setPreviewing(false);
    }
  };

  return (
    <div className="narrative-rail" id="narrative-rail" data-density={density} tabIndex={0} role="navigation"
      aria-label={t('chat.narrative_rail_label')}
      onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerUp}
      onPointerLeave={(e) => { if (e.pointerType !== 'touch') setPreviewing(false); }}
      onPointerCancel={() => { cancelPress(); setPreviewing(false); }}
      onBlur={() => setPreviewing(false)} onKeyDown={onKey}>
      <canvas ref={canvas} className="narrative-rail__canvas" style={{ width: RAIL_WIDTH }} />
      {preview && (
        <div className="narrative-rail__preview" id="narrative-rail-preview" role="tooltip"
          style={{ top: Math.min(Math.max((railPosition(preview.ordinal, points.length) / 100) * height, 64), Math.max(64, height - 64)) }}>
          <div className="narrative-rail__head">
            <span className={`narrative-rail__role narrative-rail__role--${preview.role}`}>
              {t(preview.role === 'user' ? 'chat.narrative_rail_user' : 'chat.narrative_rail_assistant')}
            </span>
            <span className="narrative-rail__count">{twoDigits(preview.ordinal)} / {twoDigits(points.length)}</span>
          </div>
          <div className="narrative-rail__text">{stripMarkdown(preview.text)}</div>
          <div className="narrative-rail__ref">{t('chat.narrative_rail_ref', { ordinal: preview.ordinal })}</div>
        </div>
      )}
    </div>
  );
}
