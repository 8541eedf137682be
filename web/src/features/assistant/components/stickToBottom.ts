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
  const lastTop = useRef(0);
  const observer = useRef<ResizeObserver | null>(null);

  const toEnd = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  }, [scroller]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const onScroll = () => {
      // Only a move up (the reader's) lets go; reaching the end again holds on.
      if (el.scrollHeight - el.scrollTop - el.clientHeight <= SLACK) pinned.current = true;
      else if (el.scrollTop < lastTop.current - 1) pinned.current = false;
      lastTop.current = el.scrollTop;
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => el.removeEventListener('scroll', onScroll);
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
