// Values the Edit tab writes.

// A background field: empty removes the comment, "#" with 3 or 6 hex digits sets it,
// anything else is ignored (null).
export function backgroundValue(v: string): string | 'remove' | null {
  const t = v.trim();
  if (t === '') return 'remove';
  return /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i.test(t) ? t : null;
}

// A font choice as a CSS family list with its generic fallback.
export const fontValue = (name: string, generic: string) => `"${name}", ${generic}`;
