// What a key does in present mode: moves, overlays and the typed slide number.
export interface PresentState {
  index: number;
  count: number;
  notes: boolean;
  black: boolean;
  timer: boolean;
  timerStarted: boolean;
  digits: string;
}

export const initialPresentState = (index: number, count: number): PresentState => ({
  index: Math.max(0, Math.min(index, Math.max(0, count - 1))),
  count,
  notes: false,
  black: false,
  timer: false,
  timerStarted: false,
  digits: '',
});

// The next state, or "exit"; null when the key means nothing here.
export function presentKey(s: PresentState, key: string): PresentState | 'exit' | null {
  const last = Math.max(0, s.count - 1);
  switch (key) {
    case 'ArrowRight':
    case ' ':
      return { ...s, index: Math.min(last, s.index + 1), black: false };
    case 'ArrowLeft':
      return { ...s, index: Math.max(0, s.index - 1), black: false };
    case 'Escape':
      return 'exit';
    case 'Home':
      return { ...s, index: 0 };
    case 'End':
      return { ...s, index: last };
    case 'n':
    case 'N':
      return { ...s, notes: !s.notes };
    case 'b':
    case 'B':
      return { ...s, black: !s.black };
    case 't':
    case 'T':
      return { ...s, timer: !s.timer, timerStarted: true };
    case 'Enter': {
      const n = Number(s.digits);
      if (s.digits !== '' && n >= 1 && n <= s.count) return { ...s, index: n - 1, digits: '' };
      return { ...s, digits: '' };
    }
    default:
      if (/^[0-9]$/.test(key)) return { ...s, digits: (s.digits + key).slice(-4) };
      return null;
  }
}

export const clockText = (seconds: number) => {
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
};
