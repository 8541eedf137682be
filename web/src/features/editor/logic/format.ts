// Text edits of the key bindings and the toolbar, as pure functions over a
// document and a selection; the editor applies them as one transaction.
export interface Sel {
  from: number;
  to: number;
}

export interface Edit {
  changes: { from: number; to: number; insert: string }[];
  selection: Sel;
}

// Wraps the selection; an empty one gets "text", selected.
export function wrap(doc: string, sel: Sel, prefix: string, suffix = prefix): Edit {
  const inner = sel.from === sel.to ? 'text' : doc.slice(sel.from, sel.to);
  return {
    changes: [{ from: sel.from, to: sel.to, insert: prefix + inner + suffix }],
    selection: { from: sel.from + prefix.length, to: sel.from + prefix.length + inner.length },
  };
}

// Toggles a line prefix on the cursor's line (e.g. "# ", "> ", "- [ ] ").
export function toggleLinePrefix(doc: string, pos: number, prefix: string): Edit {
  const start = doc.lastIndexOf('\n', pos - 1) + 1;
  const has = doc.startsWith(prefix, start);
  const delta = has ? -prefix.length : prefix.length;
  return {
    changes: [has ? { from: start, to: start + prefix.length, insert: '' } : { from: start, to: start, insert: prefix }],
    selection: { from: Math.max(start, pos + delta), to: Math.max(start, pos + delta) },
  };
}

// "- [ ] " ↔ "- [x] " (an upper-case "X" counts as checked), the indent kept.
export function toggleTask(line: string): string {
  const m = /^(\s*)- \[( |x|X)\] /.exec(line);
  if (!m) return line;
  return `${m[1]}- [${m[2] === ' ' ? 'x' : ' '}] ${line.slice(m[0].length)}`;
}

// "<!-- … -->" around the selection, or removed when already there.
export function toggleComment(doc: string, sel: Sel): Edit {
  let { from, to } = sel;
  if (from === to) {
    from = doc.lastIndexOf('\n', from - 1) + 1;
    const e = doc.indexOf('\n', to);
    to = e < 0 ? doc.length : e;
  }
  const text = doc.slice(from, to);
  const m = /^<!-- ([\s\S]*) -->$/.exec(text);
  const insert = m ? m[1] : `<!-- ${text} -->`;
  return { changes: [{ from, to, insert }], selection: { from, to: from + insert.length } };
}

// The word (letters, digits, "_") around a position.
export function wordAt(doc: string, pos: number): Sel {
  let from = pos;
  let to = pos;
  while (from > 0 && /[\p{L}\p{N}_]/u.test(doc[from - 1])) from--;
  while (to < doc.length && /[\p{L}\p{N}_]/u.test(doc[to])) to++;
  return { from, to };
}

// Enter on an empty item that ends a list leaves the list with the blank line the
// Markdown rules need after it ("- a\n- " becomes "- a\n\n"): without it a table or
// text typed next would still belong to the last item. False where Enter keeps its
// usual meaning: the item has text or is nested, the cursor is not at the line's end,
// or the list already ends in a blank line. `prev` is the line above (null on the first).
export function leavesList(line: string, prev: string | null, atLineEnd: boolean): boolean {
  if (!atLineEnd || prev === null || prev.trim() === '') return false;
  return /^(?:[-*+]|\d{1,9}[.)])(?: \[[ xX]\])?[ \t]*$/.test(line);
}
