// Present mode: the deck full screen, one slide at a time (the responsive renderer),
// with the slide number, an optional timer, the speaker notes and a black screen.
// Its keys are taken before anything else on the page.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../../platform/i18n';
import type { Presentation } from '../format/deck';
import { SlideRenderer } from '../components/SlideRenderer';
import { clockText, initialPresentState, presentKey, type PresentState } from './keys';

export interface PresentModeProps {
  presentation: Presentation;
  themeId: string;
  startIndex: number;
  onSlideChange?: (index: number) => void;
  onExit: () => void;
}

const PAUSE = JSON.stringify({ event: 'command', func: 'pauseVideo', args: [] });

// Every embedded player of the outside video service is asked to pause.
function pauseVideos(root: HTMLElement | null): void {
  if (!root) return;
  const frames: HTMLIFrameElement[] = [];
  for (const host of Array.from(root.querySelectorAll<HTMLElement>('[data-prism-surface]'))) frames.push(...Array.from(host.shadowRoot?.querySelectorAll('iframe') ?? []));
  frames.push(...Array.from(root.querySelectorAll('iframe')));
  for (const f of frames) {
    try {
      f.contentWindow?.postMessage(PAUSE, new URL(f.src).origin);
    } catch {
      // a frame without a player
    }
  }
}

export function PresentMode({ presentation, themeId, startIndex, onSlideChange, onExit }: PresentModeProps) {
  const t = useT();
  const count = presentation.slides.length;
  const [state, setState] = useState<PresentState>(() => initialPresentState(startIndex, count));
  const [elapsed, setElapsed] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const exit = useRef(onExit);
  exit.current = onExit;
  const stateRef = useRef(state);
  stateRef.current = state;

  // Keys first, before the page's own handlers.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return;
      const next = presentKey({ ...stateRef.current, count }, e.key);
      if (next === null) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (next === 'exit') exit.current();
      else setState(next);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [count]);

  // Full screen: asked for on opening; leaving it closes present mode; closing leaves it.
  useEffect(() => {
    const el = root.current;
    let entered = false;
    const onChange = () => {
      if (document.fullscreenElement) entered = true;
      else if (entered) exit.current();
    };
    document.addEventListener('fullscreenchange', onChange);
    el?.requestFullscreen?.().catch(() => undefined);
    return () => {
      document.removeEventListener('fullscreenchange', onChange);
      if (document.fullscreenElement) void document.exitFullscreen?.().catch(() => undefined);
    };
  }, []);

  useEffect(() => {
    onSlideChange?.(state.index);
    pauseVideos(root.current);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a change of slide counts
  }, [state.index]);

  useEffect(() => {
    if (!state.timerStarted) return;
    const started = Date.now() - elapsed * 1000;
    const id = setInterval(() => setElapsed((Date.now() - started) / 1000), 250);
    return () => clearInterval(id);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the clock starts once
  }, [state.timerStarted]);

  const slide = presentation.slides[state.index];
  return (
    <div ref={root} className="prism-present" id="prism-present" role="dialog" aria-label={t('prism.studio.present_mode')} data-slide={state.index}>
      {slide && <SlideRenderer key={state.index} slide={slide} themeId={themeId} mode="present" className="prism-present__slide" />}
      {state.black && <div className="prism-present__black" id="prism-present-black" />}
      <div className="prism-present__counter" id="prism-present-counter">{`${state.index + 1} / ${count}`}</div>
      {state.timer && <div className="prism-present__timer" id="prism-present-timer">{clockText(elapsed)}</div>}
      {state.digits !== '' && <div className="prism-present__digits" id="prism-present-digits">{state.digits}</div>}
      {state.notes && (
        <div className="prism-present__notes" id="prism-present-notes">
          {slide?.speakerNotes || '—'}
        </div>
      )}
    </div>
  );
}
