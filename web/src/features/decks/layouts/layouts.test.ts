import { describe, expect, it } from 'vitest';
import {
  buildLayoutCatalog,
  CATEGORY_ORDER,
  getCategoryCounts,
  getCategoryName,
  getLayout,
  getLayoutCategories,
  getLegacyLayouts,
  getLocalizedCategoryName,
  getSlotBasedLayouts,
  getTextSlotPlaceholders,
  LAYOUTS,
} from './registry';

describe('layout registry', () => {
  it('holds 17 native layouts and 110 templates numbered 1 to 110', () => {
    expect(getLegacyLayouts()).toHaveLength(17);
    const templates = getSlotBasedLayouts();
    expect(templates.map((l) => Number(l.id.slice(-3)))).toEqual(Array.from({ length: 110 }, (_, i) => i + 1));
    expect(Object.keys(LAYOUTS)).toHaveLength(127);
    expect(templates.every((l) => l.className === `layout-${l.category}` && l.useSlotRenderer)).toBe(true);
  });

  it('names and describes templates from their category', () => {
    expect(getLayout('kpi-stats_049')).toMatchObject({ name: 'KPI Stats #49', description: 'KPI Stats variant 49', isSplit: false });
    expect(getLayout('split-60-40')).toMatchObject({ isSplit: true, splitRatio: '60-40', className: 'layout-split-60-40' });
  });

  it.each([['nonexistent'], [''], ['blank'], ['__proto__']])('gives the default layout for %j', (id) => {
    expect(getLayout(id).id).toBe('default');
  });

  it('keeps the given rectangles and split flags, and every slot inside the slide', () => {
    expect(getLayout('two-column_003').slotDefs).toMatchObject({
      title: { type: 'title', left: 5.23, top: 9.26, width: 44.77, height: 4.46, fontSize: null },
      label: { type: 'label', left: 51.56, top: 52.4, width: 43.23, height: 2.47 },
    });
    expect(getLayout('chart_058').slotDefs.element).toMatchObject({ type: 'table', left: 5.21, top: 33.33, width: 88.42, height: 56.12 });
    expect(getLayout('title-body_001').slotDefs).toMatchObject({ title: { left: 5.21, top: 9.28, width: 89.59, height: 4.46 }, body: { left: 5.21, top: 22.22, width: 89.05, height: 17.44 } });
    const split = getSlotBasedLayouts().filter((l) => l.isSplit).map((l) => l.id.slice(-3));
    expect(split).toEqual(['003', '012', '018', '021', '022', '028', '045', '046', '054', '055', '061', '063', '070', '071', '072', '084', '085']);
    for (const l of getSlotBasedLayouts()) {
      for (const n of l.slots) {
        const s = l.slotDefs[n];
        expect(s.left >= 0 && s.top >= 0 && s.left + s.width <= 100.5 && s.top + s.height <= 100.5 && s.width > 0 && s.height > 0, `${l.id} ${n}`).toBe(true);
      }
    }
  });

  it('gives team_078 its placeholders', () => {
    const l = getLayout('team_078');
    const ph = (type: string) => l.slots.filter((n) => l.slotDefs[n].type === type).map((n) => l.slotDefs[n].placeholder);
    expect(ph('body')).toEqual(['Bio', 'Bio 2']);
    expect(ph('label')).toEqual(['Name / role', 'Name / role 2', 'Name / role 3', 'Name / role 4']);
    expect(ph('title')).toEqual(['Title', 'Title', 'Title', 'Title']);
    expect(ph('image')).toEqual(['Image', 'Image 2', 'Image 3']);
    expect(getTextSlotPlaceholders('team_078')).toEqual(['Bio', 'Bio 2', 'Title', 'Name / role', 'Title', 'Name / role 2', 'Title', 'Name / role 3', 'Title', 'Name / role 4']);
    expect(getTextSlotPlaceholders('default')).toEqual([]);
    expect(getLayout('chart_058').slotDefs.element.placeholder).toBeUndefined();
    expect(getLayout('kpi-stats_049').slotDefs.element.placeholder).toBeUndefined();
  });

  it('lists categories in order, with counts and names', () => {
    expect(getLayoutCategories()).toEqual([...CATEGORY_ORDER]);
    expect(getCategoryCounts()).toMatchObject({ native: 17, 'image-gallery': 14, 'multi-text': 1, cover: 1 });
    expect([getCategoryName('kpi-stats'), getCategoryName('image-full'), getCategoryName('brand-new-thing')]).toEqual(['KPI Stats', 'Full Image', 'Brand New Thing']);
    expect(getLocalizedCategoryName('kpi-stats', (k) => `<${k}>`)).toBe('<prism.layout_category_kpi_stats>');
    expect(getLocalizedCategoryName('split', (k) => `<${k}>`)).toBe('Split');
  });
});

describe('layout catalog', () => {
  const catalog = buildLayoutCatalog();
  const lines = catalog.split('\n');

  it('has 17 native lines and 93 template lines under 17 headings', () => {
    expect(lines.filter((l) => / \| free-md \| /.test(l))).toHaveLength(17);
    expect(lines.filter((l) => /^[a-z-]+_\d{3} \| /.test(l))).toHaveLength(93);
    expect(lines.filter((l) => l.startsWith('### '))).toHaveLength(17);
    expect(catalog).not.toMatch(/kpi-stats_049|chart_042|image-gallery_025/);
  });

  it('writes the lines as the model reads them', () => {
    expect(lines.slice(0, 3)).toEqual([
      '## Native Layouts (free-form Markdown, no slot constraints)',
      'id | type | images | best_for',
      'default | free-md | 1 | Title + body, left-aligned, bottom-anchored. The workhorse layout for any content',
    ]);
    expect(lines).toContain('title-hero | free-md | 0 | Large 54px title with gradient overlay on background image. Opening/closing slides');
    expect(lines).toContain('### Team — team bios, org chart, people showcase');
    expect(lines).toContain('team_078 | BBTLTLTLTLIII | 3 | team bios, org chart, people showcase');
    expect(lines).toContain('two-column_003 | TBBL | 0 | side-by-side comparisons, pros/cons');
    expect(lines).toContain('chart_058 | TLT | 0 | data visualization placeholder, chart slides');
    expect(lines).toContain('- Native 17: freely write any markdown content, no slot constraints. Rendering auto-adapts. Any length, any number of paragraphs.');
    expect(lines[lines.length - 1]).toBe('- Mix both: use Native for narrative slides, Design Templates for data/showcase slides.');
    expect(buildLayoutCatalog()).toBe(catalog);
  });
});
