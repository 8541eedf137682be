import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../storage';
import {
  APPEARANCE_MARKER, APPEARANCE_THEME_DEFINITION, EDITOR_TYPOGRAPHY_DEFINITIONS,
  AppearanceThemePromotionError, EditorTypographyPromotionError, SYSTEM_UI_LOCALE_DEFINITION, TYPOGRAPHY_MARKER,
  AppearanceThemeCompatibilityAdapter, EditorTypographyCompatibilityAdapter, promoteAppearanceThemePreference, promoteEditorTypographyPreferences, promoteVertical,
} from './appearance';
import { startAppearanceThemeProjection, type AppearanceThemeMode } from './controllers';
import { SettingsRegistry } from './definitions';
import { openSettingsDocument } from './document';

const context = { platform: 'windows' as const, deviceId: 'local-device' };
const themeKey = 'sarvoketra.settings.value.v1:device%3Alocal-device:appearance.theme.mode';

function setup(entries: Record<string, unknown> = {}) {
  const store = new MemoryStore();
  for (const [k, v] of Object.entries(entries)) store.values.set(k, v);
  const document = openSettingsDocument(store);
  return { store, document, theme: new AppearanceThemeCompatibilityAdapter(document) };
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
    const typography = new EditorTypographyCompatibilityAdapter(document);
    expect(await typography.read({ definition: APPEARANCE_THEME_DEFINITION, context })).toMatchObject({ ok: false, error: { code: 'invalid-context' } });
  });

  it('takes only its own definition, field by field, for reads, writes and removals', async () => {
    const { theme } = setup({ theme: 'light' });
    const copy = { ...APPEARANCE_THEME_DEFINITION, platforms: [...APPEARANCE_THEME_DEFINITION.platforms] };
    expect(await theme.read({ definition: copy, context })).toMatchObject({ ok: true, value: { status: 'value', value: 'light' } });
    const altered = [
      { ...APPEARANCE_THEME_DEFINITION, defaultValue: 'light' },
      { ...APPEARANCE_THEME_DEFINITION, searchKeywords: ['dark mode'] },
      { ...APPEARANCE_THEME_DEFINITION, validate: (v: unknown) => v as string },
    ];
    for (const definition of altered) {
      expect(await theme.read({ definition, context })).toMatchObject({ ok: false, error: { code: 'invalid-context', retryable: false } });
      expect(await theme.write({ definition, context, value: 'dark' })).toMatchObject({ ok: false, error: { code: 'invalid-context', retryable: false } });
      expect(await theme.remove({ definition, context })).toMatchObject({ ok: false, error: { code: 'invalid-context', retryable: false } });
    }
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

  const fontKey = themeKey.replace('appearance.theme.mode', 'editor.typography.fontSize');

  it('does not promote a font size of 40; the adapter reads it as corrupt', async () => {
    const { store, document } = setup({ editorFontSize: 40, editorLineHeight: 1.8 });
    await promoteEditorTypographyPreferences(document, context);
    expect(store.values.has(fontKey)).toBe(false);
    expect(store.values.get(fontKey.replace('fontSize', 'lineHeight'))).toEqual({ schemaVersion: 1, value: 1.8 });
    expect(store.values.get(TYPOGRAPHY_MARKER)).toBe(1);
    const typography = new EditorTypographyCompatibilityAdapter(document);
    expect(await typography.read({ definition: EDITOR_TYPOGRAPHY_DEFINITIONS[0], context })).toMatchObject({ ok: false, error: { code: 'corrupt-data' } });
  });

  it.each<[string, unknown, boolean]>([
    ['a deletion envelope', { schemaVersion: 1, deleted: true }, true],
    ['a valid value envelope', { schemaVersion: 1, value: 20 }, true],
    ['an envelope its validator refuses', { schemaVersion: 1, value: 40 }, false],
    ['a plain value in place of an envelope', 20, false],
  ])('checks an existing canonical entry before keeping it: %s', async (_name, entry, kept) => {
    const { store, document } = setup({ [fontKey]: entry, editorFontSize: 14 });
    const run = promoteEditorTypographyPreferences(document, context);
    if (kept) {
      await run;
      expect(store.values.get(fontKey)).toEqual(entry);
      expect(store.values.get(TYPOGRAPHY_MARKER)).toBe(1);
    } else {
      await expect(run).rejects.toThrow(new EditorTypographyPromotionError('corrupt-canonical'));
      await expect(promoteEditorTypographyPreferences(document, context)).rejects.toMatchObject({
        name: 'EditorTypographyPromotionError', code: 'corrupt-canonical', message: 'Editor typography promotion failed: corrupt-canonical',
      });
      expect(store.values.get(fontKey)).toEqual(entry);
      expect(store.values.has(TYPOGRAPHY_MARKER)).toBe(false);
    }
  });

  it('raises typed errors for a refused commit, an unreadable document and an unresolvable key', async () => {
    const { store, document } = setup({ theme: 'light' });
    store.save = async () => { throw new Error('disk full'); };
    await expect(promoteAppearanceThemePreference(document, context)).rejects.toMatchObject({
      name: 'AppearanceThemePromotionError', code: 'commit-failed', message: 'Appearance theme promotion failed: commit-failed',
    });
    const broken = { ...document, get: async () => { throw new Error('unreadable'); } } as typeof document;
    await expect(promoteAppearanceThemePreference(broken, context)).rejects.toThrow(new AppearanceThemePromotionError('read-failed'));
    await expect(promoteVertical(setup().document, APPEARANCE_MARKER, [APPEARANCE_THEME_DEFINITION], { platform: 'windows', deviceId: '' }))
      .rejects.toMatchObject({ code: 'invalid-context' });
  });
});

describe('failure texts', () => {
  it('names the preference that could not be stored', async () => {
    const { store, document, theme } = setup();
    store.save = async () => { throw new Error('disk full'); };
    const typography = new EditorTypographyCompatibilityAdapter(document);
    expect(await theme.write({ definition: APPEARANCE_THEME_DEFINITION, context, value: 'light' })).toEqual({
      ok: false, error: { code: 'write-failed', message: 'The appearance preference could not be stored.', retryable: true } });
    expect(await theme.remove({ definition: APPEARANCE_THEME_DEFINITION, context })).toEqual({
      ok: false, error: { code: 'remove-failed', message: 'The appearance preference could not be stored.', retryable: true } });
    expect(await typography.write({ definition: EDITOR_TYPOGRAPHY_DEFINITIONS[0], context, value: 40 })).toEqual({
      ok: false, error: { code: 'write-failed', message: 'The editor preference could not be stored.', retryable: false } });
  });
});

describe('theme projection', () => {
  // A colour-scheme query the test turns: `set` changes the system's preference.
  function system(matches: unknown) {
    const listeners = new Set<() => void>();
    const query = {
      matches,
      addEventListener: (_: 'change', l: () => void) => listeners.add(l),
      removeEventListener: (_: 'change', l: () => void) => listeners.delete(l),
    };
    return { query, listeners, set(m: unknown) { query.matches = m; for (const l of [...listeners]) l(); } };
  }
  function project(mode: AppearanceThemeMode, matches: unknown) {
    const os = system(matches);
    const applied: string[] = [];
    const errors: unknown[] = [];
    const stop = startAppearanceThemeProjection({ mode, createSystemQuery: () => os.query, applyResolvedTheme: (t) => applied.push(t), onProjectionError: (e) => errors.push(e) });
    return { os, applied, errors, stop };
  }

  it('follows the system only in "system" mode, applying each change of the resolved theme once', () => {
    const sys = project('system', true);
    sys.os.set(true);
    sys.os.set(false);
    sys.os.set(false);
    sys.os.set(true);
    expect(sys.applied).toEqual(['dark', 'light', 'dark']);
    sys.stop();
    sys.stop();
    sys.os.set(false);
    expect(sys.applied).toEqual(['dark', 'light', 'dark']);
    expect(sys.os.listeners.size).toBe(0);

    const dark = project('dark', false);
    dark.os.set(true);
    dark.os.set(false);
    expect(dark.applied).toEqual(['dark']);
    expect(dark.os.listeners.size).toBe(0);
  });

  it('reports a query with no boolean answer and an apply that throws', () => {
    const odd = project('system', undefined);
    expect(odd.applied).toEqual([]);
    expect(odd.errors).toHaveLength(1);
    odd.os.set(false);
    expect(odd.applied).toEqual(['light']);

    const errors: unknown[] = [];
    startAppearanceThemeProjection({ mode: 'light', createSystemQuery: () => system(false).query, applyResolvedTheme: () => { throw new Error('no root'); }, onProjectionError: (e) => errors.push(e) });
    expect(errors).toEqual([new Error('no root')]);
  });
});
