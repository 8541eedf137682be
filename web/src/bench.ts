import { invoke, invokeRaw } from './platform/ipc';

// #bench-ipc: 10,000 sequential test_ping calls; the native side times them.
export async function runIpcBench(): Promise<void> {
  for (let i = 0; i < 10_001; i++) await invoke('test_ping');
  await invokeRaw('plugin:bench|done');
}
