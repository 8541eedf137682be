import { useEffect } from 'react';
import { invoke, listen } from './platform/ipc';
import { useAppStore } from './store';

// A sandboxed frame that tries to reach the native core; the bridge must refuse it.
const PROBE_FRAME = '<!doctype html><script src="/probe-frame.js"></script>';

export function App() {
  const { ping, pingError, events, frameProbe, setPing, addEvent, setFrameProbe } = useAppStore();

  useEffect(() => {
    invoke('test_ping').then(
      (v) => setPing(v),
      (e) => setPing(null, String(e)),
    );
    const off = listen('menu:check-for-updates', () => addEvent('menu:check-for-updates'));
    const onFrame = (e: MessageEvent) => {
      const m = e.data as { probe?: string } | undefined;
      if (m && typeof m.probe === 'string' && e.source !== window) setFrameProbe(m.probe);
    };
    window.addEventListener('message', onFrame);
    return () => {
      off();
      window.removeEventListener('message', onFrame);
    };
  }, [setPing, addEvent, setFrameProbe]);

  return (
    <main className="shell">
      <h1>SARVOKETRA</h1>
      <p>
        Bridge: <span id="ping">{ping ?? (pingError ? `error: ${pingError}` : '…')}</span>
      </p>
      <p>
        Events: <span id="events">{events.join(', ')}</span>
      </p>
      <p>
        Sandboxed frame: <span id="frame-probe">{frameProbe ?? '…'}</span>
      </p>
      <iframe id="probe-frame" title="probe" sandbox="allow-scripts" srcDoc={PROBE_FRAME} />
    </main>
  );
}
