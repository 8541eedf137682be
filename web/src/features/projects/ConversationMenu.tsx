// The context menu of a conversation row ("Conversation actions"): placed at the
// pointer and kept inside the window, with a separator before the third, fifth
// and seventh entries; a resize, a scroll, Escape or a press outside closes it.
import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { useT } from '../../platform/i18n';
import type { PopupMenuItem } from '../../ui';

const EDGE = 12;
const MENU_W = 246;
const MENU_H = 330;
const SEPARATED = new Set([2, 4, 6]);

// The menu's top left: at least 12 px inside the window, and far enough from the
// right and bottom edges for the whole menu.
export function placeConversationMenu(x: number, y: number, winW: number, winH: number): { x: number; y: number } {
  return { x: Math.max(EDGE, Math.min(x, winW - MENU_W)), y: Math.max(EDGE, Math.min(y, winH - MENU_H)) };
}

export function ConversationMenu({ x, y, items, onClose }: { x: number; y: number; items: PopupMenuItem[]; onClose(): void }) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  const pos = placeConversationMenu(x, y, window.innerWidth, window.innerHeight);
  useEffect(() => {
    const down = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && onClose();
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    const scroll = (e: Event) => !ref.current?.contains(e.target as Node) && onClose();
    window.addEventListener('mousedown', down);
    window.addEventListener('keydown', key);
    window.addEventListener('resize', onClose);
    window.addEventListener('scroll', scroll, true);
    return () => {
      window.removeEventListener('mousedown', down);
      window.removeEventListener('keydown', key);
      window.removeEventListener('resize', onClose);
      window.removeEventListener('scroll', scroll, true);
    };
  }, [onClose]);
  return createPortal(
    <div className="menu menu--context pj-conv-menu" role="menu" aria-label={t('core.projects_conv_actions')} id="project-conversation-menu" ref={ref} style={{ left: pos.x, top: pos.y }}>
      {items.map((it, i) => (
        <div key={it.id}>
          {SEPARATED.has(i) && <div className="menu__sep" role="separator" />}
          <button
            className={`menu__item${it.danger ? ' menu__item--danger' : ''}`}
            role="menuitem"
            data-action={it.id}
            onClick={() => {
              onClose();
              it.run();
            }}
          >
            {it.label}
          </button>
        </div>
      ))}
    </div>,
    document.body,
  );
}
