// The chat-mode chooser of the composer: the mode of the next turn, and the menu of
// the modes with their descriptions.
import { useCallback, useRef } from 'react';
import { useT } from '../../../platform/i18n';
import { useDismiss } from '../../../ui';
import { MODE_CONFIG, isChatMode, modeLabel, type ChatMode } from '../chat/models';
import { useChatStore } from '../chat-panel/store';

const MODES = Object.keys(MODE_CONFIG) as ChatMode[];

export function ModePill() {
  const t = useT();
  const mode = useChatStore((s) => s.currentMode);
  const open = useChatStore((s) => s.isModeMenuOpen);
  const ref = useRef<HTMLDivElement>(null);
  const close = useCallback(() => useChatStore.getState().setModeMenuOpen(false), []);
  useDismiss(ref, open, close);
  const shown: ChatMode = isChatMode(mode) ? mode : 'auto';
  return (
    <div className="mode-pill" ref={ref}>
      <button
        className={`chat-pill mode-pill__button ${MODE_CONFIG[shown].className}`}
        id="chat-mode-pill"
        title={t('chat.mode_choose')}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => useChatStore.getState().setModeMenuOpen(!open)}
      >
        <span className="mode-pill__dot" aria-hidden="true" />
        {modeLabel(shown, t)}
      </button>
      {open && (
        <div className="mode-pill__menu" role="menu" aria-label={t('chat.mode_choose')}>
          {MODES.map((m) => (
            <button
              key={m}
              role="menuitemradio"
              aria-checked={m === shown}
              data-mode={m}
              className={`mode-pill__row ${MODE_CONFIG[m].className}${m === shown ? ' mode-pill__row--on' : ''}`}
              onClick={() => useChatStore.getState().setMode(m)}
            >
              <span className="mode-pill__dot" aria-hidden="true" />
              <span className="mode-pill__text">
                <span className="mode-pill__label">{modeLabel(m, t)}</span>
                <span className="mode-pill__desc">{MODE_CONFIG[m].description || t('chat.mode_auto_description')}</span>
              </span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
