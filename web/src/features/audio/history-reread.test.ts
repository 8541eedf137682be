// Focus and visibility read the audio history again, at most once every 2 seconds.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { watchHistoryRereads } from './history-reread';

describe('history rereads', () => {
  afterEach(() => vi.useRealTimers());

  it('reads on focus or on becoming visible, not again within 2 s, never while hidden', () => {
    vi.useFakeTimers();
    const reread = vi.fn();
    const off = watchHistoryRereads(reread);
    let visibility: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
    const steps: [number, 'focus' | 'visible' | 'hidden', number][] = [
      [0, 'focus', 1],
      [1_000, 'visible', 1],
      [1_999, 'focus', 1],
      [2_000, 'hidden', 1],
      [2_000, 'visible', 2],
      [4_500, 'focus', 3],
    ];
    let at = 0;
    for (const [time, event, reads] of steps) {
      vi.advanceTimersByTime(time - at);
      at = time;
      if (event === 'focus') window.dispatchEvent(new Event('focus'));
      else {
        visibility = event;
        document.dispatchEvent(new Event('visibilitychange'));
      }
      expect([time, event, reread.mock.calls.length]).toEqual([time, event, reads]);
    }
    off();
    vi.advanceTimersByTime(10_000);
    window.dispatchEvent(new Event('focus'));
    expect(reread).toHaveBeenCalledTimes(3);
  });
});
