// A podcast script as blocks: speakers with their text, section dividers, or raw
// paragraphs when no speaker line is found; and the decorative waveform.

export type ScriptBlock =
  | { speaker: string; text: string }
  | { isSectionDivider: true; sectionLabel?: string }
  | { text: string; isRawParagraph: true };

const RULE = /^\s*(?:-{3,}|—{3,}|[-—]{3,})\s*$/;
const EM_LABEL = /^\s*—\s*(.*?)\s*—\s*$/;
const HEADING = /^\s*#{1,3}\s+(.*?)\s*#*\s*$/;
const BOLD_SPEAKER = /^\s*\*\*(.+?)\*\*\s*[:：]\s*(.*)$/;
const BRACKET_SPEAKER = /^\s*\[([^\]]+)\]\s*[:：]?\s*(.*)$/;
const PLAIN_SPEAKER = /^([A-Z][A-Za-z0-9 ]{0,20}):\s(.*)$/;

function afterFrontMatter(text: string): string {
  const lines = text.split(/\r?\n/);
  if (lines[0]?.trim() !== '---') return text;
  const end = lines.findIndex((l, i) => i > 0 && l.trim() === '---');
  return end < 0 ? '' : lines.slice(end + 1).join('\n');
}

export function parseScript(text: string | null | undefined): ScriptBlock[] {
  if (!text) return [];
  const body = afterFrontMatter(text);
  const blocks: ScriptBlock[] = [];
  let cur: { speaker: string; text: string } | null = null;
  const close = () => {
    if (cur) blocks.push(cur);
    cur = null;
  };
  for (const line of body.split(/\r?\n/)) {
    if (RULE.test(line)) {
      close();
      blocks.push({ isSectionDivider: true });
      continue;
    }
    const em = EM_LABEL.exec(line);
    if (em && line.trim().length > 1) {
      close();
      blocks.push(em[1] ? { isSectionDivider: true, sectionLabel: em[1] } : { isSectionDivider: true });
      continue;
    }
    const h = HEADING.exec(line);
    if (h) {
      close();
      blocks.push({ isSectionDivider: true, sectionLabel: h[1] });
      continue;
    }
    const sp = BOLD_SPEAKER.exec(line) ?? BRACKET_SPEAKER.exec(line) ?? PLAIN_SPEAKER.exec(line);
    if (sp) {
      close();
      cur = { speaker: sp[1].trim(), text: sp[2].trim() };
      continue;
    }
    const t = line.trim();
    if (t && cur) cur.text = cur.text ? `${cur.text} ${t}` : t;
  }
  close();
  if (blocks.length === 0) {
    return body.split(/\n\s*\n/).map((p) => p.trim()).filter((p) => p !== '').map((p) => ({ text: p, isRawParagraph: true as const }));
  }
  return blocks;
}

// `count` bar heights in (0, 1], the same for the same seed.
export function generateWaveform(count: number, seed: number): number[] {
  let s = (seed >>> 0) || 1;
  const next = () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
  return Array.from({ length: count }, (_, i) => {
    const envelope = 0.55 + 0.45 * Math.sin((i / Math.max(1, count)) * Math.PI);
    return Math.max(0.08, Math.min(1, envelope * (0.35 + 0.65 * next())));
  });
}

// The block that holds `fraction` of the text, by the share of each text block's length.
export function highlightedBlock(blocks: readonly ScriptBlock[], fraction: number): number {
  const lengths = blocks.map((b) => ('text' in b ? Math.max(1, b.text.length) : 0));
  const total = lengths.reduce((a, b) => a + b, 0);
  if (total === 0) return -1;
  let acc = 0;
  const at = Math.max(0, Math.min(1, fraction)) * total;
  for (let i = 0; i < blocks.length; i++) {
    if (lengths[i] === 0) continue;
    acc += lengths[i];
    if (at <= acc) return i;
  }
  return lengths.map((l, i) => (l > 0 ? i : -1)).filter((i) => i >= 0).at(-1) ?? -1;
}
