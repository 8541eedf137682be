// The streaming reveal of an answer. Text that arrives is kept in a buffer; the
// visible text follows it by a few characters per animation frame (faster once the
// stream has ended) and reaches the message once per frame, whatever the number of
// chunks that arrived meanwhile.
import { useChatStore } from './store';

export const REVEAL_STEP = 3;
export const REVEAL_FINISH_STEP = 24;

export interface Reveal {
  push(text: string, paragraph: boolean): void;
  // The length of the text received so far: where the next step's text starts.
  readonly length: number;
  // Reveals the rest at the faster pace; settles once all of it shows.
  finish(): Promise<void>;
  // Shows all of it at once (a stop, an error, a hidden page).
  flush(): void;
  // The text of one step, anchored where it starts: a canonical text for the step
  // replaces what the step streamed, and the reveal goes on from the anchor.
  span(paragraph: boolean): { append(text: string): void; replace(text: string): void };
}

// The end of the next visible slice: `step` characters on, never between the two
// halves of a surrogate pair.
export function revealEnd(text: string, shown: number, step: number): number {
  let end = Math.min(text.length, shown + step);
  const c = text.charCodeAt(end - 1);
  if (end < text.length && c >= 0xd800 && c <= 0xdbff) end++;
  return end;
}

// `from`: the text the reveal starts after (by default what the message shows); the
// message keeps showing what it shows until the first slice replaces it.
export function revealInto(messageId: string, from?: string): Reveal {
  const initial = from ?? useChatStore.getState().findMessage(messageId)?.content ?? '';
  let received = initial;
  let shown = initial.length;
  let step = REVEAL_STEP;
  let frame = 0;
  let done: Array<() => void> = [];

  const write = (end: number) => {
    if (end === shown) return;
    shown = end;
    const content = received.slice(0, end);
    useChatStore.getState().updateMessage(messageId, { content, currentPhase: undefined });
  };
  const settle = () => {
    if (shown < received.length) return;
    document.removeEventListener('visibilitychange', onHidden);
    const waiting = done;
    done = [];
    for (const resolve of waiting) resolve();
  };
  const tick = () => {
    frame = 0;
    write(revealEnd(received, shown, step));
    if (shown < received.length) schedule();
    else settle();
  };
  // A hidden page gets no frames: everything shows at once, so a turn never waits on them.
  function onHidden() {
    if (document.visibilityState === 'hidden') flush();
  }
  function schedule() {
    if (frame) return;
    if (document.visibilityState === 'hidden') {
      flush();
      return;
    }
    document.addEventListener('visibilitychange', onHidden);
    frame = requestAnimationFrame(tick);
  }
  function flush() {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    write(received.length);
    settle();
  }

  const breakBefore = (text: string) => received !== '' && !/\s/.test(received[received.length - 1]) && !/^\s/.test(text);
  function push(text: string, paragraph: boolean) {
    if (text === '') return;
    if (paragraph && breakBefore(text)) received += '\n\n';
    received += text;
    schedule();
  }

  return {
    push,
    span(paragraph) {
      let start: number | null = null;
      const open = (text: string) => {
        if (start !== null) return start;
        if (paragraph && breakBefore(text)) received += '\n\n';
        start = received.length;
        return start;
      };
      return {
        append(text) {
          if (text === '') return;
          open(text);
          received += text;
          schedule();
        },
        replace(text) {
          const at = open(text);
          received = received.slice(0, at) + text;
          if (shown > at) {
            shown = at;
            useChatStore.getState().updateMessage(messageId, { content: received.slice(0, at) });
          }
          schedule();
        },
      };
    },
    get length() {
      return received.length;
    },
    finish() {
      step = REVEAL_FINISH_STEP;
      if (shown >= received.length) return Promise.resolve();
      return new Promise<void>((resolve) => {
        done.push(resolve);
        schedule();
      });
    },
    flush,
  };
}
