import { invokeRaw as call } from '../platform/ipc';

// #bench-ipc: 10,000 sequential test_ping calls; the native side times them.
export async function runIpcBench(): Promise<void> {
  for (let i = 0; i < 10_001; i++) await call('test_ping');
  await call('plugin:bench|done');
}
