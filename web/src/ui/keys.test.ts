import { describe, expect, it } from 'vitest';
import { keyHint } from './keys';

describe('keyboard hints', () => {
  it.each([
    ['Go Back (Cmd+Alt+←)', 'Go Back (Ctrl+Alt+←)'],
    ['⌘P', 'Ctrl+P'],
    ['⌘⇧K', 'Ctrl+Shift+K'],
    ['⌥↑', 'Alt+↑'],
    ['↵ Open', 'Enter Open'],
  ])('%s reads %s away from macOS', (written, shown) => {
    expect(keyHint(written, false)).toBe(shown);
    expect(keyHint(written, true)).toBe(written);
  });
});
