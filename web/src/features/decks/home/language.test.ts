import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { MemoryStore, setSettingsBackend } from '../../../platform/storage';
import { SETTING_IDS, type PrismLanguageState, type SettingValue } from '../../../platform/settings';
import { changeDeckLanguage, currentDeckLanguageState, resetDeckLanguage } from '../../../workbench';
import { applyProjectedSetting } from '../../../workbench/settings';
import { usePrismStore } from '../state';
import { startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import './language';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

beforeAll(() => {
  startNativeHost([]);
  setSettingsBackend(new MemoryStore());
});
afterAll(async () => {
  setSettingsBackend(null);
  await stopNativeHost();
});

const shown = () => {
  const s = usePrismStore.getState();
  return { deckLang: s.deckLang, userOverride: s.prismLangUserOverride, syncDismissed: s.prismLangSyncDismissed };
};

describe('the deck language of an open Vized view', () => {
  it('follows each change the shell applies', async () => {
    const routes: [string, () => Promise<unknown>, PrismLanguageState][] = [
      ['the settings centre', () => changeDeckLanguage('fr', currentDeckLanguageState()), { deckLang: 'fr', userOverride: true, syncDismissed: false }],
      ['another window', async () => applyProjectedSetting({
        id: SETTING_IDS.prismOutputLanguage, value: { deckLang: 'de', userOverride: true, syncDismissed: true } as unknown as SettingValue,
      }), { deckLang: 'de', userOverride: true, syncDismissed: true }],
      ['the factory reset', () => resetDeckLanguage('ja'), { deckLang: 'ja', userOverride: false, syncDismissed: false }],
    ];
    for (const [route, change, state] of routes) {
      await change();
      expect([route, shown()]).toEqual([route, state]);
    }
  });
});
