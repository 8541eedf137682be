// A vertical separator that resizes the panel on its left or right side by
// pointer drag (pointer capture, previews coalesced to one per frame) or by keys
// (arrows move 8 px, 32 with Shift; Home/End set the limits).
import { useCallback, useEffect, useRef, type KeyboardEvent, type PointerEvent } from 'react';

export function resolveWorkspacePanelWidth(
  side: 'left' | 'right',
  startWidth: number,
  startX: number,
  x: number,
  min: number,
  max: number,
): number {
  const delta = side === 'left' ? x - startX : startX - x;
  return Math.min(max, Math.max(min, startWidth + delta));
}

export interface ResizeHandleProps {
  side: 'left' | 'right';
  currentWidth: number;
  minWidth: number;
  maxWidth: number;
  label: string;
  onResizePreview(width: number): void;
  onResizeCommit(width: number): void;
  onResizeStart?(): void;
  onResizeEnd?(): void;
}

export function ResizeHandle(props: ResizeHandleProps) {
  const drag = useRef<{ startX: number; startWidth: number; last: number; frame: number } | null>(null);
  const latest = useRef(props);
  latest.current = props;

  const end = useCallback(() => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    if (d.frame) cancelAnimationFrame(d.frame);
    latest.current.onResizePreview(d.last);
    latest.current.onResizeCommit(d.last);
    latest.current.onResizeEnd?.();
  }, []);

  useEffect(() => {
    window.addEventListener('blur', end);
    return () => window.removeEventListener('blur', end);
  }, [end]);

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { startX: e.clientX, startWidth: props.currentWidth, last: props.currentWidth, frame: 0 };
    props.onResizeStart?.();
  };

  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    const p = latest.current;
    d.last = resolveWorkspacePanelWidth(p.side, d.startWidth, d.startX, e.clientX, p.minWidth, p.maxWidth);
    if (!d.frame) {
      d.frame = requestAnimationFrame(() => {
        if (drag.current === d) {
          d.frame = 0;
          latest.current.onResizePreview(d.last);
        }
      });
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const p = props;
    const step = e.shiftKey ? 32 : 8;
    const grow = p.side === 'left' ? 1 : -1;
    let next: number | null = null;
    if (e.key === 'ArrowRight') next = p.currentWidth + step * grow;
    else if (e.key === 'ArrowLeft') next = p.currentWidth - step * grow;
    else if (e.key === 'Home') next = p.minWidth;
    else if (e.key === 'End') next = p.maxWidth;
    if (next === null) return;
    e.preventDefault();
    const w = Math.min(p.maxWidth, Math.max(p.minWidth, next));
    p.onResizePreview(w);
    p.onResizeCommit(w);
  };

  return (
    <div
      className={`resize-handle resize-handle--${props.side}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={props.label}
      aria-valuenow={props.currentWidth}
      aria-valuemin={props.minWidth}
      aria-valuemax={props.maxWidth}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={end}
      onPointerCancel={end}
      onLostPointerCapture={end}
      onKeyDown={onKeyDown}
    />
  );
}
