// A menu opened at the pointer: kept inside the window (8 px from its right and
// bottom edges, never less than 4 px from the top left); a press outside or
// Escape closes it.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';

export interface PopupMenuItem {
  id: string;
  label: string;
  run(): void;
  danger?: boolean;
}

export function placeInWindow(x: number, y: number, width: number, height: number, winW: number, winH: number) {
  return { x: Math.max(4, Math.min(x, winW - width - 8)), y: Math.max(4, Math.min(y, winH - height - 8)) };
}

export function PopupMenu({ x, y, items, onClose, id }: { x: number; y: number; items: PopupMenuItem[]; onClose(): void; id?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x, y });
  useLayoutEffect(() => {
    const r = ref.current?.getBoundingClientRect();
    if (r) setPos(placeInWindow(x, y, r.width, r.height, window.innerWidth, window.innerHeight));
  }, [x, y]);
  useEffect(() => {
    const down = (e: MouseEvent) => { if (!ref.current?.contains(e.target as Node)) onClose(); };
    const key = (e: KeyboardEvent) => { if (e.key === 'Escape') onClose(); };
    window.addEventListener('mousedown', down);
    window.addEventListener('keydown', key);
    return () => { window.removeEventListener('mousedown', down); window.removeEventListener('keydown', key); };
  }, [onClose]);
  return (
    <div className="menu menu--context" role="menu" ref={ref} style={{ left: pos.x, top: pos.y }} id={id}>
      {items.map((it) => (
        <button
          key={it.id}
          className={`menu__item${it.danger ? ' menu__item--danger' : ''}`}
          role="menuitem"
          data-action={it.id}
          onClick={() => { onClose(); it.run(); }}
        >
          {it.label}
        </button>
      ))}
    </div>
  );
}
