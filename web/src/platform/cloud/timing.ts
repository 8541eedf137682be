// Waiting between polls. The default interval is 1000 ms while the page is
// visible and 5000 ms while it is hidden, and ends early when the page becomes
// visible or the window gains focus. Tests swap the clock for a virtual one.

export interface CloudClock {
  now(): number;
  // Resolves after `ms`, or earlier when `wake` fires; rejects on abort.
  sleep(ms: number, signal?: AbortSignal, wakeOnVisible?: boolean): Promise<void>;
}

function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden';
}

const realClock: CloudClock = {
  now: () => Date.now(),
  sleep(ms, signal, wakeOnVisible) {
    return new Promise<void>((resolve, reject) => {
      if (signal?.aborted) return reject(signal.reason);
      const done = () => {
        clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
        if (wakeOnVisible && typeof window !== 'undefined') {
          document.removeEventListener('visibilitychange', onVisible);
          window.removeEventListener('focus', done);
        }
        resolve();
      };
      const onAbort = () => {
        done();
        reject(signal!.reason);
      };
      const onVisible = () => {
        if (!pageHidden()) done();
      };
      const timer = setTimeout(done, ms);
      signal?.addEventListener('abort', onAbort, { once: true });
      if (wakeOnVisible && typeof window !== 'undefined') {
        document.addEventListener('visibilitychange', onVisible);
        window.addEventListener('focus', done);
      }
    });
  },
};

let clock: CloudClock = realClock;

export function cloudClock(): CloudClock {
  return clock;
}

// For tests: run the client on another clock; answers the function that restores the real one.
export function setCloudClock(c: CloudClock): () => void {
  clock = c;
  return () => {
    clock = realClock;
  };
}

export function defaultIntervalMs(): number {
  return pageHidden() ? 5000 : 1000;
}

// One default interval (ends early when the page becomes visible or gains focus).
export function waitDefaultInterval(signal?: AbortSignal): Promise<void> {
  return clock.sleep(defaultIntervalMs(), signal, true);
}

// How long a task stream may stay completely silent before it counts as broken
// (the service sends heartbeats while a task works).
let streamIdleLimitMs = 120_000;

export function streamIdleLimit(): number {
  return streamIdleLimitMs;
}

// For tests: another silence limit; answers the function that restores the previous one.
export function setStreamIdleLimit(ms: number): () => void {
  const previous = streamIdleLimitMs;
  streamIdleLimitMs = ms;
  return () => {
    streamIdleLimitMs = previous;
  };
}
