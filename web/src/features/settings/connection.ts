// The API key field's checks: a changed key is checked once the typing has paused
// for 800 ms; each change cancels the check still pending. Only a key the service
// accepts is stored, and an answer counts only while its key is still the one in
// the field (a slow answer for an earlier key stores nothing).
export type KeyStatus = 'online' | 'validating' | 'offline';

export interface KeyCheckPorts {
  check(key: string, signal: AbortSignal): Promise<boolean>;
  store(key: string): Promise<void>;
  clear(): Promise<void>;
  status(s: KeyStatus): void;
}

export const KEY_CHECK_DELAY_MS = 800;

export interface KeyValidator {
  // The field changed to `key`.
  change(key: string): void;
  // Checks `key` at once (the section opened with a key set).
  validateNow(key: string): void;
  dispose(): void;
}

export function createKeyValidator(ports: KeyCheckPorts, delayMs = KEY_CHECK_DELAY_MS): KeyValidator {
  let field = '';
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running: AbortController | null = null;
  let disposed = false;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    running?.abort();
    running = null;
  };
  const validate = async (key: string) => {
    const run = new AbortController();
    running = run;
    ports.status('validating');
    let ok = false;
    try {
      ok = await ports.check(key, run.signal);
    } catch {
      ok = false;
    }
    if (disposed || run.signal.aborted || field !== key) return;
    running = null;
    if (!ok) {
      ports.status('offline');
      return;
    }
    try {
      await ports.store(key);
    } catch (e) {
      console.warn('[Settings] the API key could not be stored:', e instanceof Error ? e.message : 'unknown error');
    }
    if (!disposed && field === key) ports.status('online');
  };
  return {
    change(key) {
      field = key;
      cancel();
      if (key.trim() === '') {
        ports.status('offline');
        void ports.clear().catch(() => undefined);
        return;
      }
      ports.status('validating');
      timer = setTimeout(() => {
        timer = null;
        void validate(key);
      }, delayMs);
    },
    validateNow(key) {
      field = key;
      cancel();
      if (key.trim() === '') {
        ports.status('offline');
        return;
      }
      void validate(key);
    },
    dispose() {
      disposed = true;
      cancel();
    },
  };
}
