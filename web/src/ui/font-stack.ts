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

// Sets the interface's stacks on the document's root, pruned; answers the stacks it
// measured, each as written and as set.
export function pruneInterfaceFontStacks(
  root: HTMLElement = document.documentElement,
  installed: ((family: string) => boolean) | null = textMeasurer(),
  written: Readonly<Record<string, string>> = writtenFontStacks(root),
): FontStackMemo | null {
  if (!installed) return null;
  return setPrunedStacks(root, written, measuredOnce(installed));
}

// `installed` asking the machine once for each family.
function measuredOnce(installed: (family: string) => boolean): (family: string) => boolean {
  const known = new Map<string, boolean>();
  return (family) => {
    if (!known.has(family)) known.set(family, installed(family));
    return known.get(family)!;
  };
}

// Sets each stack (by property, as written) on the root without the families `has`
// says this machine cannot draw; answers what it set.
function setPrunedStacks(root: HTMLElement, stacks: Readonly<Record<string, string>>, has: (family: string) => boolean): FontStackMemo {
  const memo: FontStackMemo = {};
  for (const [property, value] of Object.entries(stacks)) {
    const pruned = prunedFontStack(value, has);
    setStack(root, property, value, pruned);
    memo[property] = { written: value, pruned };
  }
  return memo;
}

// What a measuring found, by property: the stack as written and as set.
export type FontStackMemo = Record<string, { written: string; pruned: string }>;

// The stacks this module set on a root, by property, with the value each replaced.
const replaced = new WeakMap<HTMLElement, Map<string, { written: string; set: string }>>();

// The stacks as the style sheets write them (in place of what this module set on the root).
export function writtenFontStacks(root: HTMLElement = document.documentElement): Record<string, string> {
  const out: Record<string, string> = {};
  const style = getComputedStyle(root);
  const mine = replaced.get(root);
  for (const property of FONT_STACK_PROPERTIES) {
    const own = mine?.get(property);
    const value = own && root.style.getPropertyValue(property) === own.set ? own.written : style.getPropertyValue(property).trim();
    if (value) out[property] = value;
  }
  return out;
}

function setStack(root: HTMLElement, property: string, written: string, pruned: string): void {
  let mine = replaced.get(root);
  if (!mine) replaced.set(root, (mine = new Map()));
  const own = mine.get(property);
  const ours = own !== undefined && root.style.getPropertyValue(property) === own.set;
  if (pruned === written) {
    if (ours) root.style.removeProperty(property);
    mine.delete(property);
    return;
  }
  if (!ours || own.set !== pruned) root.style.setProperty(property, pruned);
  mine.set(property, { written, set: root.style.getPropertyValue(property) });
}

// The measuring costs a font match for every family of every stack (tens of
// milliseconds), so its answer is kept in the page's storage: a start whose stacks
// are written as last time sets the remembered ones at once, and measures again once
// the first screen is drawn, so that a font installed or removed since shows then.
export const FONT_STACK_MEMO_KEY = 'sarvoketra.interface-font-stacks';

function readMemo(storage: Storage | null): FontStackMemo | null {
  try {
    const raw = storage?.getItem(FONT_STACK_MEMO_KEY);
    const v: unknown = raw ? JSON.parse(raw) : null;
    if (!v || typeof v !== 'object') return null;
    for (const e of Object.values(v as Record<string, unknown>)) {
      const entry = e as Record<string, unknown> | null;
      if (!entry || typeof entry.written !== 'string' || typeof entry.pruned !== 'string') return null;
    }
    return v as FontStackMemo;
  } catch {
    return null;
  }
}

function writeMemo(storage: Storage | null, memo: FontStackMemo): void {
  try {
    storage?.setItem(FONT_STACK_MEMO_KEY, JSON.stringify(memo));
  } catch {
    // storage full or refused: the next start measures again
  }
}

function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export interface FontStackStart {
  root?: HTMLElement;
  storage?: Storage | null;
  measurer?: () => ((family: string) => boolean) | null;
  // Settles when a measuring may run without holding up the first screen.
  later: Promise<void>;
  // Schedules the measuring where nothing was remembered (soon, before the first layout).
  soon?: (run: () => void) => void;
}

// The interface's stacks at start-up: the remembered ones when the style sheets write
// the stacks as they did then (measured again later), else measured soon.
export function startInterfaceFontStacks(o: FontStackStart): void {
  const root = o.root ?? document.documentElement;
  const storage = o.storage === undefined ? pageStorage() : o.storage;
  const measurer = o.measurer ?? textMeasurer;
  const written = writtenFontStacks(root);
  const measure = () => {
    const memo = pruneInterfaceFontStacks(root, measurer(), written);
    if (memo) writeMemo(storage, memo);
  };
  const memo = readMemo(storage);
  const same = memo !== null && Object.keys(written).length === Object.keys(memo).length &&
    Object.entries(written).every(([p, v]) => memo[p]?.written === v);
  if (same) {
    for (const [p, v] of Object.entries(written)) setStack(root, p, v, memo[p].pruned);
    void o.later.then(measure);
    return;
  }
  (o.soon ?? ((run) => setTimeout(run, 0)))(measure);
}

// Whether the page itself declares a face for `family` (an @font-face rule, loaded or
// not): such a family is drawn once its face has loaded, whatever the machine has.
function declaredFace(family: string): boolean {
  const fonts = typeof document !== 'undefined' ? document.fonts : undefined;
  if (!fonts || typeof fonts.forEach !== 'function') return false;
  const name = unquoted(family).toLowerCase();
  let found = false;
  fonts.forEach((face) => {
    if (!found && unquoted(face.family).toLowerCase() === name) found = true;
  });
  return found;
}

const unquoted = (family: string) => family.trim().replace(/^(["'])(.*)\1$/, '$2');

// The page's own measurer, each family measured once for every stack pruned later.
let pageMeasurer: ((family: string) => boolean) | null | undefined;
function measurer(): ((family: string) => boolean) | null {
  if (pageMeasurer === undefined) {
    const measure = textMeasurer();
    pageMeasurer = measure && measuredOnce(measure);
  }
  return pageMeasurer;
}

// The stacks already set, by root: a screen asks for its stacks each time it is built.
const settled = new WeakMap<HTMLElement, Set<string>>();

// Sets the stacks held in `properties` on the root, pruned; a feature calls this for
// its own stacks before it first lays out text in them. Each property is pruned once.
export function pruneFontStacks(
  properties: readonly string[],
  root: HTMLElement = document.documentElement,
  installed: ((family: string) => boolean) | null = measurer(),
): void {
  if (!installed) return;
  let done = settled.get(root);
  if (!done) settled.set(root, (done = new Set()));
  const style = getComputedStyle(root);
  const stacks: Record<string, string> = {};
  for (const property of properties) {
    const value = done.has(property) ? '' : style.getPropertyValue(property).trim();
    if (!value) continue;
    done.add(property);
    stacks[property] = value;
  }
  if (Object.keys(stacks).length > 0) setPrunedStacks(root, stacks, (family) => declaredFace(family) || installed(family));
}
