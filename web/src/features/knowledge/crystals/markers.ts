// Paragraph block markers ("^p" + number) that tie a crystal's citations to the
// lines of its source note, and the stamp a forged note carries.

const LIST_ITEM = /^\s*(?:\d+\.|[-*+])\s/;

// The text without markers: a line-final " ^p<n>" and a line that is only "^p<n>".
export function stripMarkers(text: string): string {
  return text.replace(/\r?\n\^p\d+(?=\r?\n|$)/g, '').replace(/ \^p\d+(?=\r?\n|$)/g, '');
}

// Numbers the note's lines (skipping empty lines and the block between the first two
// "---" lines) and marks those that `keep` accepts. `numbered` counts every numbered line.
function mark(text: string, keep: (n: number) => boolean): { text: string; numbered: number } {
  const lines = stripMarkers(text).split('\n');
  const rules = lines.map((l, i) => (l.trim() === '---' ? i : -1)).filter((i) => i >= 0);
  const [blockStart, blockEnd] = rules.length >= 2 ? [rules[0], rules[1]] : [-1, -1];
  const out: string[] = [];
  let n = 0;
  lines.forEach((line, i) => {
    const inBlock = i >= blockStart && i <= blockEnd && blockStart >= 0;
    const bare = line.replace(/\r$/, '');
    if (inBlock || bare.trim() === '') {
      out.push(line);
      return;
    }
    n += 1;
    if (!keep(n)) {
      out.push(line);
      return;
    }
    const cr = line.endsWith('\r') ? '\r' : '';
    if (LIST_ITEM.test(bare)) out.push(line, `^p${n}${cr}`);
    else out.push(`${bare} ^p${n}${cr}`);
  });
  return { text: out.join('\n'), numbered: n };
}

// The text as it is sent: every numbered line marked (the unmarked text when no line is numbered).
export function preMarkParagraphs(text: string): string {
  const r = mark(text, () => true);
  return r.numbered > 0 ? r.text : text;
}

// Every N that the crystal cites as "^p" + N.
export function citedMarkers(crystal: string): Set<number> {
  return new Set([...crystal.matchAll(/\^p(\d+)/g)].map((m) => Number(m[1])));
}

// The source with markers only on the cited lines.
export function keepCitedMarkers(source: string, cited: Set<number>): string {
  return mark(source, (n) => cited.has(n)).text;
}

export function crystallizedStamp(date: Date, crystalRelNoExt: string): string {
  return `\n\n---\n> ⬡ Crystallized on ${date.toISOString().slice(0, 10)} into [[${crystalRelNoExt}]]`;
}
