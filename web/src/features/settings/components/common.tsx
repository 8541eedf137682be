// The shared pieces of the settings sections.
import type { ReactNode } from 'react';
import { useCurrentUiLocale } from '../../../platform/i18n';
import { getSettingsCenterCopy, type SettingsCenterCopy } from '../copy';

export function useSettingsCopy(): SettingsCenterCopy {
  return getSettingsCenterCopy(useCurrentUiLocale());
}

export function SectionTitle({ children, id }: { children: ReactNode; id?: string }) {
  return <h3 className="settings__title" id={id}>{children}</h3>;
}

export function FieldLabel({ children }: { children: ReactNode }) {
  return <span className="field__label settings__label">{children}</span>;
}
