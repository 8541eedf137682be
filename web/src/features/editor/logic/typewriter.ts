// The typewriter: queued text appended to a document one line at a time,
// without undo steps.
import { Transaction, type EditorState, type TransactionSpec } from '@codemirror/state';

export interface TypewriterTarget {
  readonly state: EditorState;
  dispatch(tr: TransactionSpec): void;
}

export function typewriterTiming(lines: number, mode: 'new' | 'append'): { interval: number; delay: number } {
  return { interval: lines > 100 ? 30 : lines > 50 ? 50 : 80, delay: mode === 'new' ? 300 : 100 };
}

// Types `text` into the view ("new": over an emptied document); `done` runs once
// at the end. Answers the function that appends whatever is left at once and ends.
export function runTypewriter(view: TypewriterTarget, text: string, mode: 'new' | 'append', done: () => void): () => void {
  const lines = text.split('\n');
  const chunks = lines.map((l, i) => (i < lines.length - 1 ? `${l}\n` : l)).filter((c) => c.length > 0);
  const put = (from: number, to: number, insert: string) =>
    view.dispatch({ changes: { from, to, insert }, annotations: Transaction.addToHistory.of(false) });
  if (mode === 'new' && view.state.doc.length) put(0, view.state.doc.length, '');
  const { interval, delay } = typewriterTiming(chunks.length, mode);
  let next = 0;
  let ended = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const end = () => {
    if (ended) return;
    ended = true;
    clearTimeout(timer);
    done();
  };
  const step = () => {
    if (next >= chunks.length) return end();
    const len = view.state.doc.length;
    put(len, len, chunks[next++]);
    timer = setTimeout(step, interval);
  };
  timer = setTimeout(step, delay);
  return () => {
    if (ended) return;
    clearTimeout(timer);
    const rest = chunks.slice(next).join('');
    next = chunks.length;
    if (rest) put(view.state.doc.length, view.state.doc.length, rest);
    end();
  };
}
