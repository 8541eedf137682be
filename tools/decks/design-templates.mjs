#!/usr/bin/env node
// Designs the slot rectangles of the deck design templates and writes them as the
// one data file the layout registry loads:
//   node tools/decks/design-templates.mjs > web/src/features/decks/layouts/templates.data.ts
// Each template keeps its id, category, split flag and slot list; its rectangles come
// from a few rules per kind of template (a heading band, an image region, a grid of
// text cells), in percent of the slide. Three templates keep rectangles given by hand.

const LIST = {
  'title-body': '001 TB, 002 TB, 013 TB, 015 TB',
  'two-column': '003 TBBL, 045 DTDDLLLLBT, 046 LLLTD, 054 BBLLTBLL, 055 TBLBBLLLBLLLL, 061 BBBBTTTTTLBLLLL, 063 BBLLLBLBLBLBL, 070 BBTLBGLBGLBGLBGLBG, 071 BBBTTTTGGGGGGGGGGTBLLLLBBBBGG, 072 BBBGBLLLLLLLBBGGGGGBBLGT, 084 TBBBBGGGGGGGGGGGGGGGGGBGGGGGGGG, 085 TBBBBBBGGGGGGGGGGGGGGGGGGGGGGGGGGBGGGGGGGGGGG',
  cover: '004 LLB',
  'section-divider': '005 LB, 006 TI, 007 TI, 008 TLBI, 009 TI, 010 TLBI, 011 TLBI',
  'image-left': '012 BLI, 018 BLBLTII, 021 LI, 022 LI, 028 IILBITLITLLLI',
  'kpi-stats': '014 BLTBLTT, 016 BLTBLTBLTT, 017 TLLLLLTLTLTLT, 048 TTTLLLLL, 049 GBBBLLLBBTL, 050 BBLLLLLLBT, 051 BBLLLLLLBLLLBLLLB',
  'image-mixed': '019 BTBLLLTIII, 029 ITLITLITL, 103 IIITTTTLBLB',
  'image-gallery': '020 LLLLLLLLTIIII, 023 IITLILLIII, 024 IIIIIIILTLLILL, 025 IIIIIDILLLTLLTIII, 026 IIIILILILLLIII, 027 IIILIIITLIIITLIIIT, 030 IIIIII, 031 IIII, 032 III, 057 BBLLLLLLLLLLLIIIIIIII, 077 LXIIIIIIIIIIIIII, 083 BBBBGIGIGIGIGIGIGIGIGIGIGIGIGIGIGIGIGIGIGI, 101 LLLLLLLLLBIIIIIIII, 110 IBIBIBIIBIIIIII',
  agenda: '033 TTTTTTTTBBBT, 034 TBBTTBTTBTTBTTBTT, 035 LLLLLLTTTTTTBBBBBBBT, 036 LTLTLTLTLTTBBBB, 037 LTBTLTLTLTLTLT, 038 BBBBBBBBTTTTTTTLTTTTTTTTT, 039 TTTTTTTLTTTTTTTTT, 040 TLBLB, 041 TBTTTBTTBTTBTTBTTBTTBTTBTTBL',
  chart: '042 BDL, 043 BBD, 044 BBD, 058 TLX, 059 BTX, 062 TBLGGGGG',
  'multi-text': '047 BBLL',
  pricing: '052 BBBBLLLLTBL, 053 BBBLLLLLLBBBL, 056 BBBLLLLLLBBBL, 073 BLBLGLLLLGGGL, 074 GLLGBLLGBLLGLBLLG, 075 LBLLLBBLLLBBLLLBBLLLB, 076 LBLLLBBLLLBBLLLBG',
  contact: '060 TLBBBBBLLLL, 087 TTLTLTLI, 088 TTLTLTLI',
  timeline: '064 BBBBTLLLLLTTT, 065 TBBBBBLLLLTT, 066 LBTTLLLTTT, 067 TLLLLLLLLLLBBBBBBBBBB, 068 BLLBBBBBBBBBBBLLLLLLLLLLLTTLTBLTTLTBLT, 069 BBBLBLLLTBBBB',
  team: '078 BBTLTLTLTLIII, 079 LLLLLLTIII, 080 LLLLLLLLTIIII, 081 TLTTLTLIII, 082 LLTTLTLTLIIII, 086 BBBBLLLLLLLLLLLLTTTTLIIIIIIIIIIII',
  quote: '089 BTBI, 090 BTI, 091 BTLI, 092 BTL, 093 TBBBIII, 094 BTBTBTBTLIIII, 095 BLBLBBLBLBLBBIIII, 096 BTBTBTBTLIIII, 097 BLBLTBLBLIIII, 098 BBLBBBBBBBB, 099 BLBLTBLBBBBLBLBLBBB, 100 LBBBBIIII',
  mockup: '102 IITLBI, 104 IITLBI, 105 IIITLBIIIIII, 106 IITLB, 107 LTII, 108 IITLBI, 109 IITLB',
};
const SPLIT = new Set(['003', '045', '046', '054', '055', '061', '063', '070', '071', '072', '084', '085', '012', '018', '021', '022', '028']);
const GIVEN = {
  '001': [['title', 'title', 5.21, 9.28, 89.59, 4.46], ['body', 'body', 5.21, 22.22, 89.05, 17.44]],
  '003': [['title', 'title', 5.23, 9.26, 44.77, 4.46], ['body', 'body', 51.55, 9.26, 43.23, 10.78], ['body_1', 'body', 51.54, 60.21, 43.23, 5.34], ['label', 'label', 51.56, 52.4, 43.23, 2.47]],
  '058': [['title', 'title', 5.21, 15.72, 89.56, 4.46], ['label', 'label', 5.2, 9.26, 89.56, 2.47], ['element', 'table', 5.21, 33.33, 88.42, 56.12]],
};
const TYPE = { T: 'title', B: 'body', L: 'label', I: 'image', G: 'group', D: 'decoration', X: 'table' };
const SIDE_IMAGES = new Set(['section-divider', 'quote', 'contact', 'mockup', 'cover', 'title-body', 'kpi-stats', 'chart', 'agenda', 'timeline', 'multi-text', 'pricing']);

const L = 5.21, R = 94.79, TOP = 9.26, BOTTOM = 90.74;
const r2 = (v) => Math.round(v * 100) / 100;

function names(letters) {
  const seen = {};
  return [...letters].map((c) => {
    const type = TYPE[c];
    const base = 'GDX'.includes(c) ? 'element' : type;
    const n = (seen[base] = (seen[base] ?? -1) + 1);
    return { name: n === 0 ? base : `${base}_${n}`, type, letter: c };
  });
}

function columns(n, wide) {
  if (n <= 1) return 1;
  if (!wide) return n <= 3 ? 1 : n <= 10 ? 2 : 3;
  if (n <= 4) return n;
  if (n <= 8) return 4;
  return n <= 15 ? 5 : 6;
}

// Places items row by row in a region; cells keep a gap between them.
function grid(items, box, cols) {
  if (items.length === 0) return;
  const rows = Math.ceil(items.length / cols);
  const gx = cols > 1 ? Math.min(2.6, box.w * 0.06) : 0;
  const gy = rows > 1 ? Math.min(2.4, (box.h * 0.18) / (rows - 1)) : 0;
  const w = (box.w - gx * (cols - 1)) / cols;
  const h = (box.h - gy * (rows - 1)) / rows;
  items.forEach((it, i) => {
    const row = Math.floor(i / cols), col = i % cols;
    it.rect = [box.x + col * (w + gx), box.y + row * (h + gy), w, h];
  });
}

const imageCols = (n) => (n <= 4 ? n : Math.ceil(Math.sqrt(n * 1.8)));

function design(category, num, letters) {
  const slots = names(letters);
  const split = SPLIT.has(num);
  const head = slots.find((s) => s.type === 'title');
  const eyebrow = slots[0].type === 'label' && slots[1] && slots[1] === head ? slots[0] : null;
  const images = slots.filter((s) => s.type === 'image');
  const rest = slots.filter((s) => s !== head && s !== eyebrow && s.type !== 'image');
  const big = rest.filter((s) => s.letter === 'X' || s.letter === 'D');
  const headH = 7.4;
  const place = (s, x, y, w, h) => (s.rect = [x, y, w, h]);
  const header = (x, w) => {
    if (eyebrow) place(eyebrow, x, TOP - 3.7, w, 2.47);
    if (head) place(head, x, TOP, w, headH);
    return head ? TOP + headH + 4.6 : TOP;
  };
  if (split) {
    const left = { x: L, w: 42.2 }, right = { x: 51.56, w: R - 51.56 };
    if (category === 'image-left') {
      grid(images, { x: L, y: TOP, w: left.w, h: BOTTOM - TOP }, images.length <= 2 ? 1 : 2);
      const y = header(right.x, right.w);
      grid(rest, { x: right.x, y, w: right.w, h: BOTTOM - y }, columns(rest.length, false));
    } else {
      const y = header(left.x, left.w);
      const lead = rest.find((s) => s.type === 'body');
      const others = rest.filter((s) => s !== lead);
      if (lead) place(lead, left.x, y, left.w, Math.min(30, BOTTOM - y));
      grid(others, { x: right.x, y: TOP, w: right.w, h: BOTTOM - TOP }, columns(others.length, false));
    }
  } else if (images.length > 0 && (SIDE_IMAGES.has(category) && images.length <= 3 || rest.length === 0 && !head)) {
    if (rest.length === 0 && !head) {
      grid(images, { x: L, y: TOP, w: R - L, h: BOTTOM - TOP }, imageCols(images.length));
    } else {
      const x = 54;
      grid(images, { x, y: TOP, w: R - x, h: BOTTOM - TOP }, 1);
      const y = header(L, x - L - 4);
      grid(rest, { x: L, y, w: x - L - 4, h: BOTTOM - y }, columns(rest.length, false));
    }
  } else if (images.length > 0) {
    const y = header(L, R - L);
    if (rest.length === 0) {
      grid(images, { x: L, y, w: R - L, h: BOTTOM - y }, imageCols(images.length));
    } else {
      const split = y + (BOTTOM - y) * (category === 'team' ? 0.5 : 0.58);
      grid(images, { x: L, y, w: R - L, h: split - y - 2.4 }, Math.min(images.length, 8));
      grid(rest, { x: L, y: split, w: R - L, h: BOTTOM - split }, columns(rest.length, true));
    }
  } else if (big.length > 0) {
    const y = header(L, R - L);
    const text = rest.filter((s) => !big.includes(s));
    if (text.length === 0) {
      grid(big, { x: L, y, w: R - L, h: BOTTOM - y }, big.length);
    } else {
      grid(text, { x: L, y, w: 30, h: BOTTOM - y }, 1);
      grid(big, { x: L + 34, y, w: R - L - 34, h: BOTTOM - y }, big.length);
    }
  } else {
    const y = header(L, R - L);
    if (!head && rest.length <= 3) {
      // A cover without a title: the last body large, the labels above it.
      const body = rest[rest.length - 1];
      const labels = rest.slice(0, -1);
      labels.forEach((s, i) => place(s, L, 38 + i * 5, 60, 3));
      place(body, L, 38 + labels.length * 5 + 2, 80, 24);
    } else {
      grid(rest, { x: L, y, w: R - L, h: BOTTOM - y }, columns(rest.length, true));
    }
  }
  return slots.map((s) => [s.name, s.type, ...s.rect.map(r2)]);
}

const rows = [];
for (const [category, list] of Object.entries(LIST)) {
  for (const item of list.split(', ')) {
    const [num, letters] = item.split(' ');
    rows.push({ id: `${category}_${num}`, slide: Number(num), category, isSplit: SPLIT.has(num), slots: GIVEN[num] ?? design(category, num, letters) });
  }
}
rows.sort((a, b) => a.slide - b.slide);

const out = [
  '// The deck design templates: id, number, category, split flag and slots in drawing order,',
  '// each slot [name, type, left, top, width, height] in percent of the slide.',
  '// Written by tools/decks/design-templates.mjs; edit the rectangles there or here.',
  "import type { TemplateRow } from './registry';",
  '',
  'export const TEMPLATE_ROWS: readonly TemplateRow[] = [',
  ...rows.map((r) => `  { id: '${r.id}', slide: ${r.slide}, category: '${r.category}', isSplit: ${r.isSplit}, slots: [${r.slots.map((s) => `['${s[0]}', '${s[1]}', ${s.slice(2).join(', ')}]`).join(', ')}] },`),
  '];',
  '',
];
process.stdout.write(out.join('\n'));
