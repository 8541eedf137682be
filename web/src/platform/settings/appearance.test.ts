import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../storage';
import {
  APPEARANCE_MARKER, APPEARANCE_THEME_ADAPTER_ID, APPEARANCE_THEME_DEFINITION, EDITOR_TYPOGRAPHY_ADAPTER_ID, EDITOR_TYPOGRAPHY_DEFINITIONS,
  SYSTEM_UI_LOCALE_DEFINITION, VerticalCompatibilityAdapter, promoteVertical,
} from './appearance';
import { SettingsRegistry } from './definitions';
import { openSettingsDocument } from './document';

const context = { platform: 'windows' as const, deviceId: 'local-device' };
const themeKey = 'sarvoketra.settings.value.v1:device%3Alocal-device:appearance.theme.mode';

function setup(entries: Record<string, unknown> = {}) {
  const store = new MemoryStore();
  for (const [k, v] of Object.entries(entries)) store.values.set(k, v);
  const document = openSettingsDocument(store);
  return { store, document, theme: new VerticalCompatibilityAdapter(APPEARANCE_THEME_ADAPTER_ID, document) };
}

describe('look-and-language definitions', () => {
  it('register together and validate their ranges', () => {
    const r = new SettingsRegistry([APPEARANCE_THEME_DEFINITION, ...EDITOR_TYPOGRAPHY_DEFINITIONS, SYSTEM_UI_LOCALE_DEFINITION]);
    const check = (id: string, v: unknown) => { try { r.get(id)!.validate!(v as never); return true; } catch { return false; } };
    expect([12, 32, 11.9, 33, '14'].map((v) => check('editor.typography.fontSize', v))).toEqual([true, true, false, false, false]);
    expect([1, 3, 0.9, 3.1].map((v) => check('editor.typography.lineHeight', v))).toEqual([true, true, false, false]);
    expect(['dark', 'light', 'system', 'sepia'].map((v) => check('appearance.theme.mode', v))).toEqual([true, true, true, false]);
    expect(['en', 'ko', 'fr'].map((v) => check('system.ui.locale', v))).toEqual([true, true, false]);
    expect(() => r.get('editor.typography.fontSize')!.validate!(40)).toThrow('Invalid editor font size.');
  });
});

describe('vertical adapter', () => {
  it('writes the envelope and the plain key in one commit; a reset leaves a tombstone and no plain key', async () => {
    const { store, theme } = setup({ theme: 'dark' });
    const saves = store.saves;
    expect(await theme.write({ definition: APPEARANCE_THEME_DEFINITION, context, value: 'light' })).toMatchObject({ ok: true });
    expect(store.saves).toBe(saves + 1);
    expect(store.values.get(themeKey)).toEqual({ schemaVersion: 1, value: 'light' });
    expect(store.values.get('theme')).toBe('light');
    await theme.remove({ definition: APPEARANCE_THEME_DEFINITION, context });
    expect(store.values.get(themeKey)).toEqual({ schemaVersion: 1, deleted: true });
    expect(store.values.has('theme')).toBe(false);
    expect(await theme.read({ definition: APPEARANCE_THEME_DEFINITION, context })).toEqual({ ok: true, value: { status: 'missing' } });
  });

  it.each<[string, Record<string, unknown>, unknown]>([
    ['a plain value', { theme: 'system' }, { ok: true, value: { status: 'value', value: 'system', schemaVersion: 0 } }],
    ['an envelope over a plain value', { theme: 'dark', [themeKey]: { schemaVersion: 1, value: 'light' } }, { ok: true, value: { status: 'value', value: 'light', schemaVersion: 1 } }],
    ['an envelope its validator refuses', { [themeKey]: { schemaVersion: 1, value: 'sepia' } }, { ok: false, error: { code: 'corrupt-data', message: 'The stored setting is invalid.', retryable: false } }],
    ['a plain value its validator refuses', { theme: 42 }, { ok: false, error: { code: 'corrupt-data', message: 'The stored setting is invalid.', retryable: false } }],
  ])('reads %s', async (_name, entries, expected) => {
    expect(await setup(entries).theme.read({ definition: APPEARANCE_THEME_DEFINITION, context })).toEqual(expected);
  });

  it('refuses a value that is not its own fixed point, and a definition of another vertical', async () => {
    const { theme, document } = setup();
    expect(await theme.write({ definition: APPEARANCE_THEME_DEFINITION, context, value: 'sepia' })).toMatchObject({ ok: false, error: { code: 'write-failed', retryable: false } });
    const typography = new VerticalCompatibilityAdapter(EDITOR_TYPOGRAPHY_ADAPTER_ID, document);
    expect(await typography.read({ definition: APPEARANCE_THEME_DEFINITION, context })).toMatchObject({ ok: false, error: { code: 'invalid-context' } });
  });
});

describe('promotion', () => {
  it('promotes a plain "system" theme once; the marker stops a second run', async () => {
    const { store, document } = setup({ theme: 'system' });
    await promoteVertical(document, APPEARANCE_MARKER, [APPEARANCE_THEME_DEFINITION], context);
    expect(store.values.get(themeKey)).toEqual({ schemaVersion: 1, value: 'system' });
    expect(store.values.get(APPEARANCE_MARKER)).toBe(1);
    store.values.set('theme', 'light');
    store.values.delete(themeKey);
    await promoteVertical(document, APPEARANCE_MARKER, [APPEARANCE_THEME_DEFINITION], context);
    expect(store.values.has(themeKey)).toBe(false);
    store.values.set(APPEARANCE_MARKER, 2);
    await expect(promoteVertical(document, APPEARANCE_MARKER, [APPEARANCE_THEME_DEFINITION], context)).rejects.toThrow('invalid-marker');
  });
});
