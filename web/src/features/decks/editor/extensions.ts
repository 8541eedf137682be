// Places where other parts of the studio hang their own pieces into the editor:
// sections of the Settings tab (exports, share links), and what the stage's present
// button and Ctrl/Cmd+Shift+F open. Registered once from their module; the editor
// reads them when it draws.
import type { ComponentType } from 'react';

export interface SettingsSection {
  id: string;
  // Sections are shown by ascending order (Aspect Ratio 10, Language 20, Info 90).
  order: number;
  component: ComponentType;
}

const sections = new Map<string, SettingsSection>();
const listeners = new Set<() => void>();

export function registerPrismSettingsSection(section: SettingsSection): () => void {
  sections.set(section.id, section);
  listeners.forEach((l) => l());
  return () => {
    sections.delete(section.id);
    listeners.forEach((l) => l());
  };
}

export function prismSettingsSections(): SettingsSection[] {
  return [...sections.values()].sort((a, b) => a.order - b.order);
}

export function onPrismSettingsSectionsChanged(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

// Present mode: the handler gets the slide to start from.
let presentHandler: ((slideIndex: number) => void) | null = null;

export function registerPresentHandler(fn: ((slideIndex: number) => void) | null): void {
  presentHandler = fn;
}

export function requestPresent(slideIndex: number): boolean {
  if (!presentHandler) {
    console.info('[Vized] Present mode is not available in this build');
    return false;
  }
  presentHandler(slideIndex);
  return true;
}

// Overlays drawn over the whole editor (present mode, export dialogs).
const overlays = new Map<string, ComponentType>();

export function registerPrismEditorOverlay(id: string, component: ComponentType): void {
  overlays.set(id, component);
  listeners.forEach((l) => l());
}

export function prismEditorOverlays(): [string, ComponentType][] {
  return [...overlays.entries()];
}
