import { describe, expect, it, vi } from 'vitest';
import {
  FONT_STACK_MEMO_KEY, fontFamilies, prunedFontStack, pruneFontStacks, pruneInterfaceFontStacks, startInterfaceFontStacks, textMeasurer,
} from './font-stack';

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

  describe('at start-up, the stacks remembered from the last start', () => {
    const MONO = `'JetBrains Mono', 'DejaVu Sans Mono', ui-monospace, monospace`;
    function page(memo?: unknown) {
      const root = document.body.appendChild(document.createElement('div'));
      root.style.setProperty('--font', STACK);
      root.style.setProperty('--mono', MONO);
      const items = new Map<string, string>();
      if (memo !== undefined) items.set(FONT_STACK_MEMO_KEY, typeof memo === 'string' ? memo : JSON.stringify(memo));
      const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) } as Storage;
      let installed = [`'DejaVu Sans Mono'`];
      let measured = 0;
      const measurer = () => {
        measured++;
        const now = installed;
        return (f: string) => now.includes(f);
      };
      let soon: (() => void) | null = null;
      let release = () => undefined as void;
      const later = new Promise<void>((r) => (release = r));
      const start = () => startInterfaceFontStacks({ root, storage, measurer, later, soon: (run) => (soon = run) });
      const stored = () => JSON.parse(items.get(FONT_STACK_MEMO_KEY) ?? 'null');
      const font = () => root.style.getPropertyValue('--font');
      return {
        root, start, stored, font, release,
        install: (f: string[]) => (installed = f),
        measured: () => measured,
        runSoon: () => soon?.(),
        scheduled: () => soon !== null,
      };
    }

    it('measures soon where nothing is remembered and remembers what it set', () => {
      const p = page();
      p.start();
      expect(p.measured()).toBe(0);
      p.runSoon();
      expect(p.font()).toBe('sans-serif');
      expect(p.root.style.getPropertyValue('--mono')).toBe(`'DejaVu Sans Mono', monospace`);
      expect(p.stored()).toEqual({
        '--font': { written: STACK, pruned: 'sans-serif' },
        '--mono': { written: MONO, pruned: `'DejaVu Sans Mono', monospace` },
      });
    });

    it('sets the remembered stacks at once, and measures again after the first screen', async () => {
      const first = page();
      first.start();
      first.runSoon();
      const p = page(first.stored());
      p.start();
      expect(p.scheduled()).toBe(false);
      expect(p.measured()).toBe(0);
      expect(p.font()).toBe('sans-serif');
      // A font installed since shows once measured again, and is remembered.
      p.install([`'DejaVu Sans Mono'`, `'Noto Sans'`]);
      p.release();
      await Promise.resolve();
      await Promise.resolve();
      expect(p.measured()).toBe(1);
      expect(p.font()).toBe(`'Noto Sans', sans-serif`);
      expect(p.stored()['--font']).toEqual({ written: STACK, pruned: `'Noto Sans', sans-serif` });
    });

    it.each([
      ['stacks written otherwise since', { '--font': { written: `'Inter', sans-serif`, pruned: 'sans-serif' }, '--mono': { written: MONO, pruned: 'monospace' } }],
      ['a stack missing', { '--font': { written: STACK, pruned: 'sans-serif' } }],
      ['an entry of the wrong shape', { '--font': { written: STACK }, '--mono': { written: MONO, pruned: 'monospace' } }],
      ['not JSON', '{"--font":'],
    ])('measures soon where the memo does not fit: %s', (_, memo) => {
      const p = page(memo);
      p.start();
      expect(p.font()).toBe(STACK);
      expect(p.scheduled()).toBe(true);
      p.runSoon();
      expect(p.font()).toBe('sans-serif');
    });
  });
});

describe('a screen\'s own font stacks', () => {
  it('prunes a screen\'s own stacks once, keeps families the page bundles, and waits for a stack not yet styled', () => {
    const root = document.body.appendChild(document.createElement('div'));
    root.style.setProperty('--script-mono', `'IBM Plex Mono', ui-monospace, monospace`);
    root.style.setProperty('--script-numeral', 'Georgia, serif');
    // The bundled face has not loaded, so the machine alone would not draw it.
    const faces = [{ family: '"IBM Plex Mono"' }, { family: 'Space Grotesk' }];
    vi.stubGlobal('document', Object.assign(Object.create(document), { fonts: { forEach: (f: (face: { family: string }) => void) => faces.forEach(f) } }));
    const asked: string[] = [];
    const installed = (f: string) => (asked.push(f), false);
    try {
      pruneFontStacks(['--script-mono', '--script-numeral', '--editor-font'], root, installed);
      expect(root.style.getPropertyValue('--script-mono')).toBe(`'IBM Plex Mono', monospace`);
      expect(root.style.getPropertyValue('--script-numeral')).toBe('serif');
      expect(asked).toEqual(['ui-monospace', 'Georgia']);

      // Built again: the stacks already set are not read or measured again; one that
      // had no value yet (its style sheet not loaded) is pruned once it has one.
      root.style.setProperty('--script-numeral', 'Georgia, serif');
      root.style.setProperty('--editor-font', `'Noto Serif', serif`);
      pruneFontStacks(['--script-mono', '--script-numeral', '--editor-font'], root, installed);
      expect(root.style.getPropertyValue('--script-numeral')).toBe('Georgia, serif');
      expect(root.style.getPropertyValue('--editor-font')).toBe('serif');
      expect(asked).toEqual(['ui-monospace', 'Georgia', `'Noto Serif'`]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
