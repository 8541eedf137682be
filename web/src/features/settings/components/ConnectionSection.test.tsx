// Connection with the system's credential store present and absent, on the real
// key validator and a loopback stand-in for the service.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { useCloudAccess } from '../../../workbench';
import { ConnectionSection } from './ConnectionSection';

const shell = vi.hoisted(() => ({
  storage: { storage: 'credential-store', reason: null } as { storage: string; reason: string | null },
  stored: null as string | null,
  calls: [] as string[],
}));

vi.mock('../../../platform/ipc/bridge', () => ({
  invokeRaw: async (cmd: string, args: { key?: string } = {}) => {
    shell.calls.push(cmd);
    if (cmd === 'plugin:secrets|key_storage') return shell.storage;
    if (cmd === 'plugin:secrets|set_api_key') {
      shell.stored = args.key ?? null;
      return null;
    }
    if (cmd === 'plugin:secrets|delete_api_key') {
      shell.stored = null;
      return null;
    }
    if (cmd === 'plugin:secrets|get_api_key') return shell.stored;
    throw new Error(`not answered here: ${cmd}`);
  },
  listen: () => () => undefined,
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let cloud: { url: string; close(): Promise<void> };
beforeAll(async () => {
  // @ts-ignore -- plain JavaScript module of the test tree
  const { startCloudStandin } = await import('../../../../../tests/cloud-standin/standin.mjs');
  cloud = await startCloudStandin({ apiKey: 'sk-accepted' });
});
afterAll(async () => {
  await cloud.close();
});

describe('the Connection section', () => {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    shell.stored = null;
    shell.calls = [];
    useCloudAccess.setState({ serverUrl: cloud.url, apiKey: '' });
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const until = async (test: () => boolean, ms = 5000) => {
    const end = Date.now() + ms;
    while (!test() && Date.now() < end) await act(() => new Promise((r) => setTimeout(r, 20)));
    return test();
  };
  const status = () => host.querySelector<HTMLElement>('#settings-key-status')?.dataset.status;
  const type = (value: string) =>
    act(() => {
      const input = host.querySelector<HTMLInputElement>('#settings-api-key')!;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });

  it('says why the key is kept for this session only when the system has no credential store', async () => {
    shell.storage = { storage: 'memory', reason: 'no Secret Service on the session bus' };
    act(() => root.render(<ConnectionSection />));
    expect(await until(() => !!host.querySelector('#settings-key-memory-only'))).toBe(true);
    const text = host.querySelector('#settings-key-memory-only')!.textContent!;
    expect(text).toContain('kept for this session only');
    expect(text).toContain('no Secret Service on the session bus');
  });

  it('says nothing of it with a credential store, stores an accepted key and never a refused one', async () => {
    shell.storage = { storage: 'credential-store', reason: null };
    act(() => root.render(<ConnectionSection />));
    await until(() => shell.calls.includes('plugin:secrets|key_storage'));
    expect(host.querySelector('#settings-key-memory-only')).toBeNull();
    type('sk-refused');
    expect(status()).toBe('validating');
    expect(await until(() => status() === 'offline')).toBe(true);
    expect(shell.stored).toBeNull();
    expect(useCloudAccess.getState().apiKey).toBe('');
    type('sk-accepted');
    expect(await until(() => status() === 'online')).toBe(true);
    expect(shell.stored).toBe('sk-accepted');
    expect(useCloudAccess.getState().apiKey).toBe('sk-accepted');
    type('');
    expect(status()).toBe('offline');
    expect(await until(() => shell.stored === null)).toBe(true);
    expect(useCloudAccess.getState().apiKey).toBe('');
  });
});
