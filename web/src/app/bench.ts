import { invokeRaw as call } from '../platform/ipc';

// #bench-ipc: 10,000 sequential test_ping calls; the native side times them. A
// failure is reported, so the run ends with its reason instead of waiting.
export async function runIpcBench(): Promise<void> {
  try {
    for (let i = 0; i < 10_001; i++) await call('test_ping');
  } catch (e) {
    await call('plugin:bench|done', { error: String(e) });
    return;
  }
  await call('plugin:bench|done');
}
