// Follows the appearance mode: "dark", "light", or "system" through the
// colour-scheme media query, on the document element.
import { startAppearanceThemeProjection } from '../platform/settings';
import { useAppStore, type ResolvedTheme } from './workspace';

function apply(resolved: ResolvedTheme): void {
  const el = document.documentElement;
  el.dataset.theme = resolved;
  el.classList.toggle('dark', resolved === 'dark');
  el.classList.toggle('light', resolved === 'light');
  useAppStore.getState().setResolvedTheme(resolved);
}

export function followTheme(): () => void {
  const project = () => startAppearanceThemeProjection({
    mode: useAppStore.getState().theme,
    createSystemQuery: () => window.matchMedia('(prefers-color-scheme: dark)'),
    applyResolvedTheme: apply,
    onProjectionError: (e) => console.warn('[Theme] The theme could not be applied:', e),
  });
  let stop = project();
  const off = useAppStore.subscribe((s) => s.theme, () => {
    stop();
    stop = project();
  });
  return () => {
    stop();
    off();
  };
}
