// Every layout a slide can name: 17 native layouts drawn by hand-written templates,
// and the design templates (./templates.data.ts) whose slots the slot renderer fills.
// The registry is built once at load; the catalog text describes it to the model.
import { TEMPLATE_ROWS } from './templates.data';

export type SlotType = 'title' | 'body' | 'label' | 'image' | 'group' | 'decoration' | 'table';

export interface SlotDef {
  type: SlotType;
  left: number;
  top: number;
  width: number;
  height: number;
  fontSize: number | null;
  placeholder?: string;
}

export interface LayoutDef {
  id: string;
  name: string;
  description: string;
  category: string;
  className: string;
  isSplit: boolean;
  splitRatio?: '50-50' | '60-40';
  slots: string[];
  slotDefs: Record<string, SlotDef>;
  useSlotRenderer?: true;
}

export interface TemplateRow {
  id: string;
  slide: number;
  category: string;
  isSplit: boolean;
  slots: ReadonlyArray<readonly [string, SlotType, number, number, number, number]>;
}

export const CATEGORY_ORDER = [
  'native', 'cover', 'title-body', 'section-divider', 'two-column', 'image-left', 'image-gallery', 'image-mixed', 'quote',
  'kpi-stats', 'agenda', 'timeline', 'team', 'chart', 'pricing', 'mockup', 'contact', 'multi-text',
] as const;

export const CATEGORY_NAMES: Record<string, string> = {
  native: 'Native', cover: 'Cover', 'title-body': 'Title + Body', 'section-divider': 'Section', 'two-column': 'Two Column',
  'image-left': 'Image Left', 'image-gallery': 'Gallery', 'image-mixed': 'Image Mix', quote: 'Quote', 'kpi-stats': 'KPI Stats',
  agenda: 'Agenda', timeline: 'Timeline', team: 'Team', chart: 'Chart', pricing: 'Pricing', mockup: 'Mockup', contact: 'Contact',
  'multi-text': 'Multi Text', split: 'Split', 'image-full': 'Full Image', 'title-only': 'Title Only', blank: 'Blank',
};

export const CATEGORY_BEST_FOR: Record<string, string> = {
  native: 'free-form markdown, maximum flexibility',
  cover: 'opening/closing slides, hero title with image',
  'title-body': 'standard content slides with heading + body text',
  'section-divider': 'section breaks, chapter transitions',
  'two-column': 'side-by-side comparisons, pros/cons',
  'image-left': 'image on left with text on right',
  'image-gallery': '2-4 image showcase, visual portfolio',
  'image-mixed': 'mixed image+text layouts, editorial feel',
  quote: 'testimonials, pull-quotes, key statements',
  'kpi-stats': 'metrics, KPIs, numbers that matter',
  agenda: 'agenda slides, table of contents, lists',
  timeline: 'chronological events, roadmaps, milestones',
  team: 'team bios, org chart, people showcase',
  chart: 'data visualization placeholder, chart slides',
  pricing: 'pricing tables, plan comparisons',
  mockup: 'device mockups, screenshot frames',
  contact: 'contact info, CTA, closing',
  'multi-text': 'multi-block text, complex content grids',
};

export const CATEGORY_NAME_KEYS: Record<string, string> = Object.fromEntries(
  CATEGORY_ORDER.map((c) => [c, `prism.layout_category_${c.replace(/-/g, '_')}`]),
);

// ---- native layouts ---------------------------------------------------------------------

type NativeRow = [id: string, name: string, description: string, split: false | '50-50' | '60-40', slots: Array<[SlotType, number | null]>];

const NATIVE_ROWS: NativeRow[] = [
  ['default', 'Default', 'Title + body, left-aligned, bottom-anchored. The workhorse layout for any content', false, [['title', 32], ['body', 16], ['image', null]]],
  ['title-hero', 'Title Hero', 'Large 54px title with gradient overlay on background image. Opening/closing slides', false, [['title', 44], ['body', 18]]],
  ['split', 'Split', '50/50 two-panel split. Title on left, body on right, bottom-anchored', '50-50', [['title', 32], ['body', 14], ['image', null]]],
  ['split-60-40', 'Split 60/40', '60/40 asymmetric split. Wider left panel for title, narrow right for body', '60-40', [['title', 32], ['body', 14], ['image', null]]],
  ['image-full', 'Full Image', 'Full-bleed background image with gradient overlay and text at bottom', false, [['title', 32], ['body', 16]]],
  ['two-column', 'Two Column', 'Title top, two equal columns below. Comparisons, pros/cons, side-by-side', false, [['title', 28], ['body', 14], ['body', 14]]],
  ['three-column', 'Three Column', 'Title top, three equal columns below. Triple comparison, feature breakdown', false, [['title', 28], ['body', 13], ['body', 13], ['body', 13]]],
  ['title-only', 'Title Only', 'Large 54px title anchored bottom-left. Section breaks, dramatic emphasis', false, [['title', 44]]],
  ['big-statement', 'Big Statement', 'Giant display statement with accent rule and radical whitespace. Manifestos, key declarations, dramatic transitions', false, [['title', 60], ['body', 16]]],
  ['cover-stack', 'Cover Stack', 'Layered opener: accent eyebrow (first body line) + big display title + subtitle, left-anchored. Opening slides, chapter covers', false, [['title', 60], ['body', 16]]],
  ['body-only', 'Body Only', 'Large 28px body text, left-aligned, no title. Key statements, transitions', false, [['body', 24]]],
  ['section-header', 'Section Header', 'Centered 54px title with subtitle. Chapter breaks, ceremony moments', false, [['title', 44], ['body', 18]]],
  ['image-right', 'Image Right', 'Text left (56%) + image right (44%) with shadow. Narrative + visual', false, [['title', 28], ['body', 16], ['image', null]]],
  ['image-left', 'Image Left', 'Image left (44%) + text right (56%) with shadow. Visual + narrative', false, [['image', null], ['title', 28], ['body', 16]]],
  ['image-caption', 'Image Caption', 'Large image (65% height) top, small title + caption below. Photo showcase', false, [['image', null], ['title', 18], ['body', 12]]],
  ['agenda', 'Agenda', 'Small title + large bold body list. Table of contents, agenda, outlines', false, [['title', 20], ['body', 22]]],
  ['quote-large', 'Quote Large', 'Giant quote mark + 32px quote text + attribution. Testimonials, key statements', false, [['title', 28], ['body', 14]]],
];

// Slot names: the type for the first slot of a type, then "_1", "_2", …; groups,
// decorations and tables share the name "element".
function slotName(type: SlotType, seen: Map<string, number>): string {
  const base = type === 'group' || type === 'decoration' || type === 'table' ? 'element' : type;
  const n = seen.get(base) ?? 0;
  seen.set(base, n + 1);
  return n === 0 ? base : `${base}_${n}`;
}

// The native rectangles: nothing draws from them; they keep the slot lists whole.
function nativeDef([id, name, description, split, slotRows]: NativeRow): LayoutDef {
  const seen = new Map<string, number>();
  const slots: string[] = [];
  const slotDefs: Record<string, SlotDef> = {};
  slotRows.forEach(([type, fontSize], i) => {
    const n = slotName(type, seen);
    slots.push(n);
    slotDefs[n] = { type, left: 5.21, top: 9.26 + i * 20, width: 89.58, height: 18, fontSize };
  });
  return { id, name, description, category: 'native', className: `layout-${id}`, isSplit: split !== false, ...(split ? { splitRatio: split } : {}), slots, slotDefs };
}

// ---- placeholders -----------------------------------------------------------------------

const WORDING: Record<string, { label: string; body: string }> = {
  'kpi-stats': { label: 'Metric', body: 'Description' },
  pricing: { label: 'Plan name', body: 'Plan details' },
  timeline: { label: 'Date / milestone', body: 'Details' },
  team: { label: 'Name / role', body: 'Bio' },
  quote: { label: 'Attribution', body: 'Quote text' },
  agenda: { label: 'Item', body: 'Description' },
  contact: { label: 'Contact info', body: 'Details' },
  chart: { label: 'Chart label', body: 'Data description' },
};

function basePlaceholder(type: SlotType, category: string): string | undefined {
  if (type === 'title') return 'Title';
  if (type === 'body') return WORDING[category]?.body ?? 'Body text';
  if (type === 'label') return WORDING[category]?.label ?? 'Label';
  if (type === 'image') return 'Image';
  return undefined;
}

function applyPlaceholders(def: LayoutDef): void {
  const counts = new Map<SlotType, number>();
  for (const n of def.slots) counts.set(def.slotDefs[n].type, (counts.get(def.slotDefs[n].type) ?? 0) + 1);
  const ordinal = new Map<SlotType, number>();
  for (const n of def.slots) {
    const slot = def.slotDefs[n];
    if (slot.type === 'group' || slot.type === 'decoration') continue;
    const k = (ordinal.get(slot.type) ?? 0) + 1;
    ordinal.set(slot.type, k);
    if (slot.placeholder !== undefined) continue;
    const base = basePlaceholder(slot.type, def.category);
    if (base === undefined) continue;
    slot.placeholder = slot.type !== 'title' && (counts.get(slot.type) ?? 0) > 1 && k > 1 ? `${base} ${k}` : base;
  }
}

function templateDef(row: TemplateRow): LayoutDef {
  const slots: string[] = [];
  const slotDefs: Record<string, SlotDef> = {};
  for (const [name, type, left, top, width, height] of row.slots) {
    slots.push(name);
    slotDefs[name] = { type, left, top, width, height, fontSize: null };
  }
  const cat = CATEGORY_NAMES[row.category] ?? row.category;
  const def: LayoutDef = {
    id: row.id,
    name: `${cat} #${row.slide}`,
    description: `${cat} variant ${row.slide}`,
    category: row.category,
    className: `layout-${row.category}`,
    isSplit: row.isSplit,
    slots,
    slotDefs,
    useSlotRenderer: true,
  };
  applyPlaceholders(def);
  return def;
}

export const LAYOUTS: Record<string, LayoutDef> = {};
for (const row of NATIVE_ROWS) LAYOUTS[row[0]] = nativeDef(row);
for (const row of [...TEMPLATE_ROWS].sort((a, b) => a.slide - b.slide)) LAYOUTS[row.id] = templateDef(row);

export const NATIVE_LAYOUT_IDS: readonly string[] = NATIVE_ROWS.map((r) => r[0]);

// ---- look-ups ---------------------------------------------------------------------------

export const getLayout = (id: string | null | undefined): LayoutDef => (id && Object.hasOwn(LAYOUTS, id) ? LAYOUTS[id] : LAYOUTS.default);

export function getLayoutCategories(): string[] {
  const present = new Set(Object.values(LAYOUTS).map((l) => l.category));
  const ordered: string[] = CATEGORY_ORDER.filter((c) => present.has(c));
  for (const c of present) if (!ordered.includes(c)) ordered.push(c);
  return ordered;
}

export const getLayoutsByCategory = (category: string) => Object.values(LAYOUTS).filter((l) => l.category === category);
export const getSlotBasedLayouts = () => Object.values(LAYOUTS).filter((l) => l.useSlotRenderer);
export const getLegacyLayouts = () => Object.values(LAYOUTS).filter((l) => !l.useSlotRenderer);

export function getCategoryCounts(): Record<string, number> {
  const out: Record<string, number> = {};
  for (const l of Object.values(LAYOUTS)) out[l.category] = (out[l.category] ?? 0) + 1;
  return out;
}

export function getCategoryName(category: string): string {
  return CATEGORY_NAMES[category] ?? category.replace(/-/g, ' ').replace(/\b\w/g, (c) => c.toUpperCase());
}

export function getLocalizedCategoryName(category: string, translate: (key: string) => string): string {
  const key = CATEGORY_NAME_KEYS[category];
  return key ? translate(key) : getCategoryName(category);
}

// A layout's name in the interface language: the native layouts by their own key, the
// design templates as their category's name and number.
export function getLocalizedLayoutName(layout: LayoutDef, translate: (key: string) => string): string {
  if (layout.category === 'native') {
    const key = `prism.studio.layout_${layout.id.replace(/-/g, '_')}`;
    const text = translate(key);
    return text === key.slice(key.lastIndexOf('.') + 1) ? layout.name : text;
  }
  const n = / #(\d+)$/.exec(layout.name);
  return n ? `${getLocalizedCategoryName(layout.category, translate)} #${n[1]}` : layout.name;
}

export function getLocalizedLayoutDescription(layout: LayoutDef, translate: (key: string, values?: Record<string, unknown>) => string): string {
  if (layout.category === 'native') {
    const key = `prism.studio.desc_${layout.id.replace(/-/g, '_')}`;
    const text = translate(key);
    return text === key.slice(key.lastIndexOf('.') + 1) ? layout.description : text;
  }
  const n = / #(\d+)$/.exec(layout.name);
  return n ? translate('prism.studio.layout_variant', { category: getLocalizedCategoryName(layout.category, translate), n: n[1] }) : layout.description;
}

export function getTextSlotPlaceholders(id: string): string[] {
  const def = getLayout(id);
  if (!def.useSlotRenderer) return [];
  return def.slots
    .map((n) => def.slotDefs[n])
    .filter((s) => s.type === 'title' || s.type === 'body' || s.type === 'label')
    .map((s) => s.placeholder ?? s.type);
}

// ---- the catalog the model is given -----------------------------------------------------

const SUMMARY_LETTER = (t: SlotType) => t[0].toUpperCase();

export function buildLayoutCatalog(): string {
  const native = getLegacyLayouts();
  const lines = [
    '## Native Layouts (free-form Markdown, no slot constraints)',
    'id | type | images | best_for',
    ...native.map((l) => `${l.id} | free-md | ${l.slots.some((n) => l.slotDefs[n].type === 'image') ? 1 : 0} | ${l.description}`),
    '',
    'Native layouts accept ANY Markdown. Write paragraphs, lists, tables, multiple headings freely.',
    '',
    '## Design Templates (slot-based, structured)',
    'id | slots | images | best_for',
  ];
  for (const category of CATEGORY_ORDER) {
    if (category === 'native') continue;
    const eligible = getLayoutsByCategory(category).filter(
      (l) => l.useSlotRenderer && !l.slots.some((n) => l.slotDefs[n].type === 'group' || l.slotDefs[n].type === 'decoration'),
    );
    if (eligible.length === 0) continue;
    const bestFor = CATEGORY_BEST_FOR[category];
    lines.push(`### ${CATEGORY_NAMES[category]} — ${bestFor}`);
    for (const l of eligible) {
      const types = l.slots.map((n) => l.slotDefs[n].type);
      lines.push(`${l.id} | ${types.map(SUMMARY_LETTER).join('')} | ${types.filter((t) => t === 'image').length} | ${bestFor}`);
    }
  }
  lines.push(
    '',
    '## RULES',
    `- Native ${native.length}: freely write any markdown content, no slot constraints. Rendering auto-adapts. Any length, any number of paragraphs.`,
    '- Design Templates: content MUST match slot structure (T=title, B=body, I=image, L=label). Extra content is truncated, missing content leaves blank.',
    '- For multi-image layouts (images > 1), write one <!-- image: desc --> per image slot',
    '- title-only: ONLY write a title, NO body text',
    '- image_count in slide_plan = how many <!-- image: --> comments to write',
    '- Mix both: use Native for narrative slides, Design Templates for data/showcase slides.',
  );
  return lines.join('\n');
}
