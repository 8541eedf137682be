// The project pill of the composer row. Without projects in this Vault the
// conversation is bound to none: the pill and its menu say so.
import { useCallback, useRef, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon, useDismiss } from '../../../ui';

export function ProjectPill() {
  const t = useT();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss(box, open, close);
  return (
    <span className="project-pill" ref={box}>
      <button className="chat-pill chat-pill--project" id="chat-project-pill" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="project-pill__title">{t('shell.chat_project_none')}</span>
      </button>
      {open && (
        <div className="project-pill__menu" role="menu" onKeyDown={(e) => e.key === 'Escape' && setOpen(false)}>
          <button className="chat-history__row project-pill__row--on" role="menuitemradio" aria-checked="true" autoFocus onClick={() => setOpen(false)}>
            <span className="chat-history__title">{t('shell.chat_project_none')}</span>
            <Icon name="check" size={13} />
          </button>
        </div>
      )}
    </span>
  );
}
