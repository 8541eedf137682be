// Runs inside a sandboxed frame of the main page: tries both ways to reach the
// native core and reports to the parent what happened.
const report = (probe: string) => window.parent.postMessage({ probe }, '*');
const w = window as unknown as { webkit?: { messageHandlers?: Record<string, unknown> } };
if (w.webkit?.messageHandlers?.sarvoketra) {
  report('handler-visible');
} else {
  const timer = window.setTimeout(() => report('no-answer'), 3000);
  window.addEventListener('message', (e: MessageEvent) => {
    const m = e.data as { __sarvoketra?: string } | undefined;
    if (!m || !m.__sarvoketra) return;
    window.clearTimeout(timer);
    report(m.__sarvoketra === 'refused' ? 'refused' : `answered:${m.__sarvoketra}`);
  });
  window.parent.postMessage({ __sarvoketra: 'invoke', id: 1, cmd: 'test_ping', args: {} }, '*');
}
