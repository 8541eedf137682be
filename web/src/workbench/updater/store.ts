// The in-application update flow: check the signed feed (silently 10 s after the
// page starts, or when the native menu asks), download and install with progress,
// and relaunch only when the user asks. Retriable failures are retried after 2, 5
// and 15 seconds. One store per page; every hook instance shares it.
import { create } from 'zustand';
import { plugins, type DownloadEvent, type UpdateMetadata } from '../../platform/ipc';
import { t } from '../../platform/i18n';
import { classifyError, SESSION_EXPIRED, type UpdateError } from './classify';

export const SILENT_CHECK_DELAY_MS = 10_000;
export const MANUAL_CHECK_DEBOUNCE_MS = 60_000;
export const MAX_RETRIES = 3;
export const RETRY_BACKOFF_MS = [2_000, 5_000, 15_000];

export type UpdaterStatus = 'idle' | 'checking' | 'available' | 'downloading' | 'ready' | 'error';

export interface UpdateInfo {
  version: string;
  notes: string | null;
  date: string | null;
  contentLength: number | null;
}

export interface UpdaterPort {
  check(): Promise<UpdateMetadata | null>;
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<unknown>;
  restart(): Promise<unknown>;
  appVersion(): Promise<string>;
  showLatest(version: string): Promise<unknown>;
}

const defaultPort: UpdaterPort = {
  check: () => plugins.updater.check(),
  downloadAndInstall: (cb) => plugins.updater.downloadAndInstall(cb),
  restart: () => plugins.process.restart(),
  appVersion: () => plugins.app.version(),
  showLatest: (version) => plugins.dialog.message(t('ota.latest_body', { version }), 'Sarvoketra', 'info'),
};

export interface UpdaterState {
  status: UpdaterStatus;
  updateInfo: UpdateInfo | null;
  downloadProgress: number;
  downloadedBytes: number;
  error: UpdateError | null;
  retryCount: number;
  retryCountdown: number | null;
  lastCheckedAt: number | null;
  check(manual?: boolean): Promise<void>;
  downloadAndInstall(): Promise<void>;
  restart(): Promise<void>;
  dismiss(): void;
  retry(): void;
}

let port: UpdaterPort = defaultPort;
let handle: UpdateMetadata | null = null;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let countdownTimer: ReturnType<typeof setInterval> | null = null;

export function setUpdaterPort(p: UpdaterPort | null): void {
  port = p ?? defaultPort;
}

function clearTimers(): void {
  if (retryTimer) clearTimeout(retryTimer);
  if (countdownTimer) clearInterval(countdownTimer);
  retryTimer = null;
  countdownTimer = null;
}

const initial = {
  status: 'idle' as UpdaterStatus,
  updateInfo: null,
  downloadProgress: 0,
  downloadedBytes: 0,
  error: null,
  retryCount: 0,
  retryCountdown: null,
  lastCheckedAt: null,
};

export const useUpdaterStore = create<UpdaterState>((set, get) => {
  const fail = (error: unknown, again: () => void) => {
    const e = classifyError(error);
    const n = get().retryCount;
    if (e.retriable && n < MAX_RETRIES) {
      clearTimers();
      const delay = RETRY_BACKOFF_MS[n];
      set({ retryCount: n + 1, error: e, retryCountdown: Math.ceil(delay / 1000) });
      countdownTimer = setInterval(() => {
        const c = get().retryCountdown;
        set({ retryCountdown: c === null ? null : Math.max(0, c - 1) });
      }, 1000);
      retryTimer = setTimeout(() => {
        clearTimers();
        set({ retryCountdown: null });
        again();
      }, delay);
      return;
    }
    if (e.kind === 'signature') handle = null;
    clearTimers();
    console.warn('[Updater] update failed:', e.kind, error);
    set({ status: 'error', error: e, retryCountdown: null });
  };

  const runCheck = async (manual: boolean, isRetry: boolean) => {
    set({ status: 'checking', lastCheckedAt: Date.now() });
    try {
      const found = await port.check();
      if (!found) {
        clearTimers();
        handle = null;
        set({ status: 'idle', error: null, retryCount: 0, retryCountdown: null });
        if (manual) {
          const version = await port.appVersion().catch(() => '');
          await port.showLatest(version).catch(() => undefined);
        }
        return;
      }
      handle = found;
      clearTimers();
      set({
        status: 'available',
        error: null,
        retryCount: 0,
        retryCountdown: null,
        updateInfo: { version: found.version, notes: found.notes, date: found.date, contentLength: null },
      });
    } catch (e) {
      fail(e, () => void runCheck(false, true));
    }
    void isRetry;
  };

  const runDownload = async () => {
    if (!handle) {
      clearTimers();
      set({ status: 'error', error: SESSION_EXPIRED });
      return;
    }
    set({ status: 'downloading', downloadProgress: 0, downloadedBytes: 0 });
    let received = 0;
    try {
      await port.downloadAndInstall((e) => {
        if (e.event === 'Started') {
          const len = e.data.contentLength ?? 0;
          set((s) => ({ updateInfo: s.updateInfo ? { ...s.updateInfo, contentLength: len > 0 ? len : null } : s.updateInfo }));
        } else if (e.event === 'Progress') {
          received += e.data.chunkLength;
          const len = get().updateInfo?.contentLength ?? null;
          set({ downloadedBytes: received, downloadProgress: len ? Math.min(1, received / len) : 0 });
        } else {
          set({ downloadProgress: 1 });
        }
      });
      clearTimers();
      set({ status: 'ready', downloadProgress: 1, error: null, retryCount: 0, retryCountdown: null });
    } catch (e) {
      fail(e, () => void runDownload());
    }
  };

  return {
    ...initial,
    check: async (manual = false) => {
      const s = get();
      if (s.status === 'checking' || s.status === 'downloading') return;
      if (manual && s.lastCheckedAt !== null && Date.now() - s.lastCheckedAt < MANUAL_CHECK_DEBOUNCE_MS) return;
      await runCheck(manual, false);
    },
    downloadAndInstall: () => runDownload(),
    restart: async () => {
      try {
        await port.restart();
      } catch (e) {
        console.warn('[Updater] Relaunch failed:', e);
      }
    },
    dismiss: () => {
      clearTimers();
      handle = null;
      set({ ...initial });
    },
    retry: () => {
      clearTimers();
      set({ retryCount: 0, error: null, retryCountdown: null });
      if (handle) void runDownload();
      else void runCheck(false, false);
    },
  };
});

export function resetUpdaterForTests(): void {
  clearTimers();
  handle = null;
  useUpdaterStore.setState({ ...initial });
}

let silentScheduled = false;

// The triggers: one silent check per page, and the native menu's manual check.
export function startUpdateTriggers(): () => void {
  if (!silentScheduled) {
    silentScheduled = true;
    setTimeout(() => void useUpdaterStore.getState().check(false), SILENT_CHECK_DELAY_MS);
  }
  return plugins.onMenuCheckForUpdates(() => void useUpdaterStore.getState().check(true));
}

export function useUpdater(): UpdaterState {
  return useUpdaterStore();
}
