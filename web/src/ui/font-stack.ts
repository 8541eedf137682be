// The interface's font stacks, kept to the families this machine has. WebKit looks
// up every family of a stack again for each size and weight the page draws, and a
// family that is not installed costs a full font match each time: with the stacks as
// written, the first layout of the workspace spent most of its time on such misses.
// A family that is not installed is never drawn, so leaving it out changes nothing
// on the screen.

// The generic families every engine resolves; every other name, the newer keywords
// (system-ui, ui-monospace, -apple-system, ...) included, is looked up.
const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy']);

// The CSS properties that hold the interface's stacks.
export const FONT_STACK_PROPERTIES = ['--font', '--mono'] as const;

// The entries of a CSS font-family value as written (quotes kept), in order.
export function fontFamilies(value: string): string[] {
  const out: string[] = [];
  let current = '';
  let quote: string | null = null;
  for (const ch of value) {
    if (quote) {
      if (ch === quote) quote = null;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
    } else if (ch === ',') {
      out.push(current.trim());
      current = '';
      continue;
    }
    current += ch;
  }
  out.push(current.trim());
  return out.filter((f) => f.length > 0);
}

const isGeneric = (family: string) => GENERIC.has(family.toLowerCase());

// The stack without the entries `installed` says this machine cannot draw; the
// stack as it was when nothing of it would be left.
export function prunedFontStack(value: string, installed: (family: string) => boolean): string {
  const families = fontFamilies(value);
  const kept = families.filter((f) => isGeneric(f) || installed(f));
  if (kept.length === 0 || kept.length === families.length) return value;
  return kept.join(', ');
}

// Whether the machine draws `family` (a family-name entry as written in CSS): text
// set in it, with a generic family behind, measures differently from the generic
// family alone (two generic families, so that a face that happens to share one's
// widths is still seen). Null where the page cannot measure text.
export function textMeasurer(): ((family: string) => boolean) | null {
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    ctx = document.createElement('canvas').getContext('2d');
  } catch {
    ctx = null;
  }
  if (!ctx || typeof ctx.measureText !== 'function') return null;
  const c = ctx;
  const sample = 'mmmmmmmmmwwwwwlli1|WQ@#';
  const widths = new Map<string, number>();
  // A font the canvas refuses leaves its font as it was: that entry counts as drawn.
  const width = (font: string) => {
    if (!widths.has(font)) {
      c.font = '1px serif';
      const before = c.font;
      c.font = font;
      widths.set(font, c.font === before ? Number.NaN : c.measureText(sample).width);
    }
    return widths.get(font)!;
  };
  return (family) =>
    ['monospace', 'serif'].some((base) => {
      const w = width(`72px ${family}, ${base}`);
      return Number.isNaN(w) || w !== width(`72px ${base}`);
    });
}

// Sets the interface's stacks on the document's root, pruned; called once, before the
// first screen is laid out.
export function pruneInterfaceFontStacks(
  root: HTMLElement = document.documentElement,
  installed: ((family: string) => boolean) | null = textMeasurer(),
): void {
  if (!installed) return;
  const known = new Map<string, boolean>();
  const has = (family: string) => {
    if (!known.has(family)) known.set(family, installed(family));
    return known.get(family)!;
  };
  const style = getComputedStyle(root);
  for (const property of FONT_STACK_PROPERTIES) {
    const value = style.getPropertyValue(property).trim();
    if (!value) continue;
    const pruned = prunedFontStack(value, has);
    if (pruned !== value) root.style.setProperty(property, pruned);
  }
}
