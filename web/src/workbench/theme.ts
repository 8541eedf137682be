// Follows the appearance mode: "dark", "light", or "system" through the
// colour-scheme media query, on the document element.
import { useAppStore, type ResolvedTheme } from './workspace';

function apply(resolved: ResolvedTheme): void {
  const el = document.documentElement;
  el.dataset.theme = resolved;
  el.classList.toggle('dark', resolved === 'dark');
  el.classList.toggle('light', resolved === 'light');
  useAppStore.getState().setResolvedTheme(resolved);
}

export function followTheme(): () => void {
  const media = window.matchMedia('(prefers-color-scheme: dark)');
  const update = () => {
    const theme = useAppStore.getState().theme;
    apply(theme === 'system' ? (media.matches ? 'dark' : 'light') : theme);
  };
  update();
  media.addEventListener('change', update);
  const off = useAppStore.subscribe((s) => s.theme, update);
  return () => {
    media.removeEventListener('change', update);
    off();
  };
}
