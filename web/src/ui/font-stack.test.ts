import { describe, expect, it } from 'vitest';
import { fontFamilies, prunedFontStack, pruneInterfaceFontStacks, textMeasurer } from './font-stack';

const STACK = `'Inter', 'Cantarell', 'Noto Sans', system-ui, -apple-system, 'Segoe UI', sans-serif`;

describe('font stacks kept to the installed families', () => {
  it('reads the entries of a font-family value as written, commas inside quotes included', () => {
    expect(fontFamilies(STACK)).toEqual([`'Inter'`, `'Cantarell'`, `'Noto Sans'`, 'system-ui', '-apple-system', `'Segoe UI'`, 'sans-serif']);
    expect(fontFamilies(` "A, B" ,serif,, `)).toEqual(['"A, B"', 'serif']);
  });

  it.each([
    ['nothing installed: the generic family alone', [], 'sans-serif'],
    ['an installed family keeps its place', [`'Noto Sans'`], `'Noto Sans', sans-serif`],
    ['keywords are looked up like names', ['system-ui', `'Inter'`], `'Inter', system-ui, sans-serif`],
    ['all installed: the value unchanged', fontFamilies(STACK), STACK],
  ])('%s', (_, installed: string[], expected) => {
    expect(prunedFontStack(STACK, (f) => installed.includes(f))).toBe(expected);
  });

  it('leaves a stack alone when nothing of it would be left', () => {
    expect(prunedFontStack(`'Missing One', "Missing Two"`, () => false)).toBe(`'Missing One', "Missing Two"`);
  });

  // A stand-in 2D context: text is set in the first installed family of the font,
  // and a font the canvas refuses leaves the previous one in place.
  function fakeCanvas(installed: Record<string, number>, refused: string[] = []) {
    let font = '10px sans-serif';
    const ctx = {
      get font() { return font; },
      set font(v: string) { if (!refused.some((r) => v.includes(r))) font = v; },
      measureText: () => {
        const first = fontFamilies(font.replace(/^\S+\s/, '')).find((f) => f in installed);
        return { width: first ? installed[first] : 0 };
      },
    };
    return { getContext: () => ctx } as unknown as HTMLCanvasElement;
  }

  it('measures a family against two generic families and counts a refused font as drawn', () => {
    const realCreate = document.createElement.bind(document);
    const withCanvas = (canvas: HTMLCanvasElement) => {
      document.createElement = ((tag: string) => (tag === 'canvas' ? canvas : realCreate(tag))) as typeof document.createElement;
      try {
        return textMeasurer()!;
      } finally {
        document.createElement = realCreate;
      }
    };
    const has = withCanvas(fakeCanvas({ '"Wide"': 50, monospace: 40, serif: 30, '"SameAsMono"': 40 }, ['"Odd"']));
    expect(has('"Wide"')).toBe(true);
    expect(has('"Missing"')).toBe(false);
    // Shares the monospace widths, told apart against serif.
    expect(has('"SameAsMono"')).toBe(true);
    expect(has('"Odd"')).toBe(true);
  });

  it('sets the pruned stacks on the root and leaves the page alone where text cannot be measured', () => {
    const root = document.body.appendChild(document.createElement('div'));
    root.style.setProperty('--font', STACK);
    root.style.setProperty('--mono', `'JetBrains Mono', 'DejaVu Sans Mono', ui-monospace, monospace`);
    pruneInterfaceFontStacks(root, (f) => f === `'DejaVu Sans Mono'`);
    expect(root.style.getPropertyValue('--font')).toBe('sans-serif');
    expect(root.style.getPropertyValue('--mono')).toBe(`'DejaVu Sans Mono', monospace`);
    const untouched = document.body.appendChild(document.createElement('div'));
    untouched.style.setProperty('--font', STACK);
    pruneInterfaceFontStacks(untouched, null);
    expect(untouched.style.getPropertyValue('--font')).toBe(STACK);
  });
});
