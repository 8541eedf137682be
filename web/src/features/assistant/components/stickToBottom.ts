// Keeps a scrolling list at its end while its content grows, as long as the reader is
// there: scrolling up to read leaves them where they are, scrolling back to the end
// follows again, and a change of `pinKey` (a message sent, another conversation)
// returns to the end. The content's size is watched after layout, so following it
// never forces a layout of its own.
import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from 'react';

// How close to the end (px) still counts as being there.
const SLACK = 24;

export function useStickToBottom(scroller: RefObject<HTMLElement | null>, pinKey: string): (content: HTMLElement | null) => void {
  const pinned = useRef(true);
  const observer = useRef<ResizeObserver | null>(null);

  const toEnd = useCallback(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [scroller]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    // Only the reader lets go (wheel, touch, keys, the scroll bar): a list that got
    // shorter or longer between frames moves too, and must not.
    let touched = 0;
    const SCROLL_KEYS = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);
    const onInput = (e: Event) => {
      if (e.type === 'pointerdown' && e.target !== el) return;
      if (e.type === 'keydown' && !SCROLL_KEYS.has((e as KeyboardEvent).key)) return;
      touched = performance.now();
    };
    const onScroll = () => {
      if (el.scrollHeight - el.scrollTop - el.clientHeight <= SLACK) pinned.current = true;
      else if (performance.now() - touched < 600) pinned.current = false;
    };
    const inputs = ['wheel', 'touchmove', 'keydown', 'pointerdown'] as const;
    for (const type of inputs) el.addEventListener(type, onInput, { passive: true });
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      for (const type of inputs) el.removeEventListener(type, onInput);
      el.removeEventListener('scroll', onScroll);
    };
  }, [scroller]);

  useLayoutEffect(() => {
    pinned.current = true;
    toEnd();
  }, [pinKey, toEnd]);

  useEffect(() => () => observer.current?.disconnect(), []);

  return useCallback(
    (content: HTMLElement | null) => {
      observer.current?.disconnect();
      observer.current = null;
      if (!content) return;
      observer.current = new ResizeObserver(() => {
        if (pinned.current) toEnd();
      });
      observer.current.observe(content);
      if (scroller.current) observer.current.observe(scroller.current);
    },
    [scroller, toEnd],
  );
}
