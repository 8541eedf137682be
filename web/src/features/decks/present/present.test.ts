import { describe, expect, it } from 'vitest';
import { clockText, initialPresentState, presentKey, type PresentState } from './keys';

function press(keys: string[], start: PresentState = initialPresentState(0, 15)): PresentState | 'exit' {
  let s: PresentState = start;
  for (const k of keys) {
    const next = presentKey(s, k);
    if (next === 'exit') return 'exit';
    if (next !== null) s = next;
  }
  return s;
}

describe('present mode keys', () => {
  it.each([
    ['1, 2, Enter goes to slide 12', ['1', '2', 'Enter'], { index: 11, digits: '' }],
    ['0, Enter does nothing', ['0', 'Enter'], { index: 0, digits: '' }],
    ['a number past the end does nothing', ['9', '9', 'Enter'], { index: 0, digits: '' }],
    ['digits show before Enter', ['1', '2'], { index: 0, digits: '12' }],
    ['right and space go on, left back', ['ArrowRight', ' ', 'ArrowLeft'], { index: 1 }],
    ['End and Home', ['End'], { index: 14 }],
    ['never past the last slide', ['End', 'ArrowRight'], { index: 14 }],
    ['never before the first', ['ArrowLeft'], { index: 0 }],
    ['n toggles the notes', ['n'], { notes: true }],
    ['N twice hides them again', ['N', 'N'], { notes: false }],
    ['b blacks the screen', ['b'], { black: true }],
    ['moving ends the black screen', ['B', 'ArrowRight'], { black: false, index: 1 }],
    ['t shows the timer and starts it', ['t'], { timer: true, timerStarted: true }],
    ['T again hides it; the clock keeps its start', ['t', 'T'], { timer: false, timerStarted: true }],
  ])('%s', (_name, keys, want) => {
    expect(press(keys)).toMatchObject(want);
  });

  it('Escape leaves, other keys mean nothing', () => {
    expect(press(['ArrowRight', 'Escape'])).toBe('exit');
    expect(presentKey(initialPresentState(0, 3), 'x')).toBeNull();
  });

  it('starts at the editor slide, kept within the deck', () => {
    expect(initialPresentState(4, 3).index).toBe(2);
    expect(clockText(0)).toBe('00:00');
    expect(clockText(754.9)).toBe('12:34');
  });
});
