// Keyboard hints are written with the command symbols; away from macOS they show
// the Ctrl forms ("⌘⇧K" → "Ctrl+Shift+K", "Cmd+Alt+←" → "Ctrl+Alt+←", "↵" → "Enter").
export const isMacPlatform = (platform = typeof navigator === 'undefined' ? '' : navigator.platform) => /Mac|iPhone|iPad/.test(platform);

export function keyHint(text: string, mac = isMacPlatform()): string {
  if (mac) return text;
  return text
    .replace(/⌘⇧/g, 'Ctrl+Shift+')
    .replace(/⌘⌥/g, 'Ctrl+Alt+')
    .replace(/⌘/g, 'Ctrl+')
    .replace(/⌥/g, 'Alt+')
    .replace(/⇧/g, 'Shift+')
    .replace(/\bCmd\+/g, 'Ctrl+')
    .replace(/↵|⏎/g, 'Enter');
}
