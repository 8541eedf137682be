// The main window reads the audio history again when it gains focus or becomes
// visible (another window may have added to it), at most once every 2 seconds.
export const HISTORY_REREAD_MS = 2_000;

export function watchHistoryRereads(reread: () => void): () => void {
  let last = -Infinity;
  const onEvent = () => {
    if (document.visibilityState === 'hidden') return;
    const now = Date.now();
    if (now - last < HISTORY_REREAD_MS) return;
    last = now;
    reread();
  };
  window.addEventListener('focus', onEvent);
  document.addEventListener('visibilitychange', onEvent);
  return () => {
    window.removeEventListener('focus', onEvent);
    document.removeEventListener('visibilitychange', onEvent);
  };
}
