import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { MemoryStore, saveSetting, setSettingsBackend } from '../platform/storage';
import { getCurrentLocale } from '../platform/i18n';
import { runDetachedStartup } from './startup';
import { useAppStore } from './workspace';
import { startNativeHost, stopNativeHost } from '../../test-support/native-host';

vi.mock('../platform/ipc/bridge', () => import('../../test-support/native-host'));

beforeAll(() => {
  startNativeHost([]);
  setSettingsBackend(new MemoryStore());
});
afterAll(async () => {
  setSettingsBackend(null);
  await stopNativeHost();
});

describe('a detached window at start', () => {
  it('shows the stored interface language and carries it in its workspace settings', async () => {
    await saveSetting('uiLocale', 'ja');
    await runDetachedStartup();
    expect(getCurrentLocale()).toBe('ja');
    // The deck views compare the deck language with this one.
    expect(useAppStore.getState().settings.uiLocale).toBe('ja');
  });
});
