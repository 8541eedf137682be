// Controllers that apply a stored preference to the interface: they read the
// preference from a runtime or window client's snapshot, hand it to the apply
// function at start and on every snapshot change, and write through the client.
import { APPEARANCE_THEME_DEFINITION, EDITOR_TYPOGRAPHY_DEFINITIONS } from './appearance';
import type { SettingWriteResult, SettingsRuntimeEvent } from './runtime';
import type { SettingsSnapshot } from './snapshot';
import type { SettingValue } from './values';

// The reading and writing surface shared by the runtime and the window client.
export interface SettingsClientSurface {
  getSnapshot(): SettingsSnapshot;
  subscribe(listener: (event: SettingsRuntimeEvent) => void): () => void;
  setPreference(id: string, value: unknown): Promise<SettingWriteResult>;
}

export type AppearanceThemeMode = 'dark' | 'light' | 'system';

export function validateAppearanceThemeMode(v: unknown): AppearanceThemeMode {
  return APPEARANCE_THEME_DEFINITION.validate!(v as SettingValue) as AppearanceThemeMode;
}

export function resolveAppearanceTheme(mode: AppearanceThemeMode, prefersDark: boolean): 'dark' | 'light' {
  return mode === 'system' ? (prefersDark ? 'dark' : 'light') : mode;
}

// The system's colour-scheme query as the theme projection uses it (a MediaQueryList).
export interface SystemThemeQuery {
  readonly matches: unknown;
  addEventListener(type: 'change', listener: () => void): void;
  removeEventListener(type: 'change', listener: () => void): void;
}

export interface AppearanceThemeProjectionOptions {
  mode: AppearanceThemeMode;
  createSystemQuery: () => SystemThemeQuery;
  applyResolvedTheme: (theme: 'dark' | 'light') => void;
  onProjectionError?: (error: unknown) => void;
}

// Applies the theme a mode resolves to: "dark" and "light" once; "system" now and on
// each change of the system's preference that resolves differently. The answer stops
// listening (once).
export function startAppearanceThemeProjection(o: AppearanceThemeProjectionOptions): () => void {
  const report = (e: unknown) => {
    try {
      o.onProjectionError?.(e);
    } catch {
      // a failing handler changes nothing
    }
  };
  let last: 'dark' | 'light' | undefined;
  const apply = (theme: 'dark' | 'light') => {
    if (theme === last) return;
    try {
      o.applyResolvedTheme(theme);
      last = theme;
    } catch (e) {
      report(e);
    }
  };
  if (o.mode !== 'system') {
    apply(resolveAppearanceTheme(o.mode, false));
    return () => {};
  }
  let query: SystemThemeQuery;
  try {
    query = o.createSystemQuery();
  } catch (e) {
    report(e);
    return () => {};
  }
  const project = () => {
    const dark = query.matches;
    if (typeof dark !== 'boolean') report(new Error('The system colour-scheme query gave no answer.'));
    else apply(resolveAppearanceTheme('system', dark));
  };
  project();
  query.addEventListener('change', project);
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    query.removeEventListener('change', project);
  };
}

const publicValue = (s: SettingsSnapshot, id: string): SettingValue | undefined => {
  const p = s.values[id];
  return p && p.type === 'value' ? p.value : undefined;
};

export function readAppearanceThemePreference(s: SettingsSnapshot): AppearanceThemeMode | undefined {
  const v = publicValue(s, APPEARANCE_THEME_DEFINITION.id);
  return v === 'dark' || v === 'light' || v === 'system' ? v : undefined;
}

export interface EditorTypographyPreferences {
  readonly editorFontSize: number;
  readonly editorLineHeight: number;
  readonly editorSpellCheck: boolean;
}

export function readEditorTypographyPreferences(s: SettingsSnapshot): EditorTypographyPreferences | undefined {
  const [size, height, spell] = EDITOR_TYPOGRAPHY_DEFINITIONS.map((d) => publicValue(s, d.id));
  if (typeof size !== 'number' || typeof height !== 'number' || typeof spell !== 'boolean') return undefined;
  return { editorFontSize: size, editorLineHeight: height, editorSpellCheck: spell };
}

// One preference read from the snapshot and applied, again on every change.
class ProjectionController<T> {
  private off?: () => void;
  constructor(
    protected readonly client: SettingsClientSurface,
    private readonly read: (s: SettingsSnapshot) => T | undefined,
    private readonly apply: (value: T) => void,
    private readonly onProjectionError?: (error: unknown) => void,
  ) {}

  start(): void {
    if (this.off) return;
    this.project();
    this.off = this.client.subscribe(() => this.project());
  }

  close(): void {
    this.off?.();
    this.off = undefined;
  }

  private project(): void {
    try {
      const v = this.read(this.client.getSnapshot());
      if (v === undefined) throw new Error('The setting is missing from the snapshot.');
      this.apply(v);
    } catch (e) {
      try {
        this.onProjectionError?.(e);
      } catch {
        // a failing handler changes nothing
      }
    }
  }
}

export interface PreferenceControllerOptions<T> {
  client: SettingsClientSurface;
  applyPreference: (value: T) => void;
  onProjectionError?: (error: unknown) => void;
}

export class AppearanceThemeController extends ProjectionController<AppearanceThemeMode> {
  constructor(o: PreferenceControllerOptions<AppearanceThemeMode>) {
    super(o.client, readAppearanceThemePreference, o.applyPreference, o.onProjectionError);
  }
  setMode(mode: AppearanceThemeMode): Promise<SettingWriteResult> {
    return this.client.setPreference(APPEARANCE_THEME_DEFINITION.id, mode);
  }
}

export class EditorTypographyController extends ProjectionController<EditorTypographyPreferences> {
  constructor(o: PreferenceControllerOptions<EditorTypographyPreferences>) {
    super(o.client, readEditorTypographyPreferences, o.applyPreference, o.onProjectionError);
  }
  setFontSize(v: number): Promise<SettingWriteResult> {
    return this.client.setPreference(EDITOR_TYPOGRAPHY_DEFINITIONS[0].id, v);
  }
  setLineHeight(v: number): Promise<SettingWriteResult> {
    return this.client.setPreference(EDITOR_TYPOGRAPHY_DEFINITIONS[1].id, v);
  }
  setSpellCheck(v: boolean): Promise<SettingWriteResult> {
    return this.client.setPreference(EDITOR_TYPOGRAPHY_DEFINITIONS[2].id, v);
  }
}
