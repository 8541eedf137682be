// The editor's typography in this window: font size, line height and spell check.
// The settings entry and the settings file put it here; every editor reads it.
import { create } from 'zustand';
import { subscribeWithSelector } from 'zustand/middleware';

export interface EditorTypography {
  editorFontSize: number;
  editorLineHeight: number;
  editorSpellCheck: boolean;
}

export const DEFAULT_TYPOGRAPHY: EditorTypography = { editorFontSize: 17, editorLineHeight: 1.5, editorSpellCheck: false };

interface EditorTypographyState extends EditorTypography {
  setTypography(partial: Partial<EditorTypography>): void;
}

export const useEditorTypography = create<EditorTypographyState>()(
  subscribeWithSelector((set) => ({
    ...DEFAULT_TYPOGRAPHY,
    setTypography: (partial) => set(partial),
  })),
);
