// The fourteen slide themes, their token set and the CSS variables every slide
// surface carries (generated designs refer to the variables, never to literal values).

export interface SlideTheme {
  id: string;
  name: string;
  colors: {
    slideBg: string;
    slideText: string;
    slideHeading: string;
    slideMuted: string;
    slideAccent: string;
    slideBgAlt: string;
    slideTextAlt: string;
  };
  chart_palette?: string[];
  fonts: { heading: string; body: string; display: string; mono: string };
  spacing: { slidePadding: string; titleGap: string; contentGap: string };
}

export const FONT_STACKS = {
  G: "'Cabinet Grotesk', 'Space Grotesk', 'PingFang SC', 'Microsoft YaHei', 'Noto Sans SC', 'Helvetica Neue', Arial, sans-serif",
  A: "'Archivo Black', 'PingFang SC', 'Microsoft YaHei', 'Noto Sans SC', 'Helvetica Neue', Arial, sans-serif",
  C: "'Cormorant Garamond', 'Songti SC', 'STSong', 'Noto Serif SC', Georgia, serif",
  P: "'Playfair Display', 'Songti SC', 'STSong', 'Noto Serif SC', Georgia, serif",
  I: "'Inter', 'PingFang SC', 'Microsoft YaHei', 'Noto Sans SC', 'Helvetica Neue', Arial, sans-serif",
  M: "'Manrope', 'PingFang SC', 'Microsoft YaHei', 'Noto Sans SC', 'Helvetica Neue', Arial, sans-serif",
} as const;
export const MONO_STACK = "'IBM Plex Mono', 'SF Mono', 'Menlo', monospace";

type Row = [id: string, name: string, colors: string, palette: string, fonts: string, spacing?: string];

// bg, text, heading, muted, accent, bg alt, text alt | palette | heading/body/display | padding, title gap, content gap
const ROWS: Row[] = [
  ['brutalist', 'Brutalist', '#0A0A0A #FFFFFF #FFFFFF #8A8A8A #CCFF00 #FFFFFF #0A0A0A', '#CCFF00 #FF2E88 #00E5FF #FFFFFF #FF7A00', 'GGA'],
  ['editorial', 'Editorial', '#FDFBF7 #2A2A2A #1A1A1A #6A6A62 #33474A #33474A #FFFFFF', '#33474A #1A1A1A #8A5A3C #5E6E70 #6B7040', 'GGC', '84px 20px 14px'],
  ['obsidian', 'Obsidian', '#0A0A0A #F5F0EB #F5F0EB #8F8578 #C69B3C #F5F0EB #0A0A0A', '#C69B3C #D8BE84 #EAE0C6 #A67C3C #B0A084', 'GGP'],
  ['concrete', 'Concrete', '#141414 #E4E0D8 #E4E0D8 #9A9388 #B4AA98 #E4E0D8 #141414', '#EAE6DE #C6BCAA #93897A #B0A48E #6E6A5E', 'GGG'],
  ['noir', 'Noir', '#000000 #FFFFFF #FFFFFF #808080 #FFFFFF #FFFFFF #000000', '#FFFFFF #B8B8B8 #7E7E7E #DADADA #9A9A9A', 'IIP'],
  ['ivory', 'Ivory', '#FAF8F5 #2C2420 #2C2420 #6B645B #7A5E3E #2C2420 #FAF8F5', '#7A5E3E #3E4A54 #4A6A62 #566030 #8A4A32', 'MMM'],
  ['glacier', 'Glacier', '#EDF1F4 #152431 #152431 #5C6B78 #2F6688 #152431 #EDF1F4', '#2F6688 #3E7A6E #4A5E86 #5A7A8E #35506A', 'MMM'],
  ['paper', 'Paper', '#FFFFFF #111111 #111111 #6B6B6B #111111 #111111 #FFFFFF', '#111111 #4A4A4A #7E7E7E #2E2E2E #616161', 'IIP'],
  ['dusk', 'Dusk', '#0F1B2D #EAECF5 #EAECF5 #8B96AD #7B78FF #F7F7FF #0F1B2D', '#7B78FF #4FD1C5 #38BDF8 #A78BFA #22D3EE', 'GGG'],
  ['terra', 'Terra', '#E8E1D8 #3A342E #3A342E #64594D #855436 #3A342E #E8E1D8', '#855436 #5E6B52 #455A66 #8A6E3A #6E4E52', 'MMC'],
  ['saffron', 'Saffron', '#FBF3E2 #3A2E12 #3A2E12 #736231 #8F6207 #3A2E12 #FBF3E2', '#8F6207 #9A4A2E #55592A #B0821E #5E3A18', 'MMC'],
  ['rosewood', 'Rosewood', '#241310 #F0E0D2 #F0E0D2 #AF9683 #C56A4A #F0E0D2 #241310', '#C56A4A #D4A574 #CE9184 #E2C6A2 #BA7E4E', 'MMC'],
  ['moss', 'Moss', '#EFF3ED #1C3527 #1C3527 #566A5E #3F6E4E #1C3527 #EFF3ED', '#3F6E4E #5A6E3A #2E6E80 #6E5E3A #2E5847', 'MMC'],
  ['graphite', 'Graphite', '#232629 #EFF1F2 #EFF1F2 #8B9298 #38BDF8 #EFF1F2 #232629', '#38BDF8 #34D399 #A78BFA #22D3EE #FBBF24', 'GGG'],
];

export const THEMES: Record<string, SlideTheme> = Object.fromEntries(
  ROWS.map(([id, name, colors, palette, fonts, spacing = '72px 16px 12px']) => {
    const [slideBg, slideText, slideHeading, slideMuted, slideAccent, slideBgAlt, slideTextAlt] = colors.split(' ');
    const [h, b, d] = [...fonts] as Array<keyof typeof FONT_STACKS>;
    const [slidePadding, titleGap, contentGap] = spacing.split(' ');
    const theme: SlideTheme = {
      id,
      name,
      colors: { slideBg, slideText, slideHeading, slideMuted, slideAccent, slideBgAlt, slideTextAlt },
      chart_palette: palette.split(' '),
      fonts: { heading: FONT_STACKS[h], body: FONT_STACKS[b], display: FONT_STACKS[d], mono: MONO_STACK },
      spacing: { slidePadding, titleGap, contentGap },
    };
    return [id, theme];
  }),
);

export const THEME_IDS: readonly string[] = ROWS.map((r) => r[0]);

const ALIASES: Record<string, string> = {
  void: 'noir',
  strategy: 'paper',
  'about-me': 'paper',
  brand: 'paper',
  business: 'paper',
  'business-re': 'paper',
  'fashion-shoot': 'concrete',
  moodboard: 'obsidian',
  'untitled-presentation': 'dusk',
};

export const resolveThemeAlias = (id: string | null | undefined): string => (id && Object.hasOwn(ALIASES, id) ? ALIASES[id] : (id ?? ''));

export function getTheme(id: string | null | undefined): SlideTheme {
  const resolved = resolveThemeAlias(id);
  return Object.hasOwn(THEMES, resolved) ? THEMES[resolved] : THEMES.obsidian;
}

// ---- colours ----------------------------------------------------------------------------

export function parseHex(color: string): [number, number, number] | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color.trim());
  if (!m) return null;
  const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
}

const hex = (rgb: number[]) => `#${rgb.map((c) => Math.max(0, Math.min(255, Math.round(c))).toString(16).padStart(2, '0')).join('').toUpperCase()}`;

// A colour moved towards white (t > 0) or black (t < 0) by |t|.
export function mixColor(color: string, t: number): string {
  const rgb = parseHex(color);
  if (!rgb) return color;
  const target = t >= 0 ? 255 : 0;
  return hex(rgb.map((c) => c + (target - c) * Math.abs(t)));
}

// WCAG relative luminance of a hex colour (0 for anything else).
export function relativeLuminance(color: string): number {
  const rgb = parseHex(color);
  if (!rgb) return 0;
  const [r, g, b] = rgb.map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// ---- tokens -----------------------------------------------------------------------------

export interface ThemeTokenSet {
  colors: {
    bg_primary: string;
    bg_surface: string;
    text_primary: string;
    text_secondary: string;
    accent: string;
    heading: string;
    text_alt: string;
    chart_palette: string[];
  };
  typography: {
    font_heading: string;
    font_body: string;
    font_display: string;
    scale_ratio: number;
    sizes: Record<'display' | 'h1' | 'h2' | 'h3' | 'body' | 'caption' | 'hero', string>;
    line_height_base: number;
    line_heights: Record<'display' | 'hero' | 'heading' | 'body' | 'caption', number>;
  };
  spacing: { scale: number[]; slide_padding: string };
  radius: { none: string; sm: string; md: string };
  spacing_rule: string;
}

export function themeTokenSet(id: string | null | undefined): ThemeTokenSet {
  const t = getTheme(id);
  const c = t.colors;
  const palette = t.chart_palette ?? [c.slideAccent, mixColor(c.slideAccent, 0.28), mixColor(c.slideAccent, -0.18), mixColor(c.slideAccent, 0.52), mixColor(c.slideAccent, -0.36)];
  const ratio = 1.5;
  return {
    colors: {
      bg_primary: c.slideBg,
      bg_surface: c.slideBgAlt,
      text_primary: c.slideText,
      text_secondary: c.slideMuted,
      accent: c.slideAccent,
      heading: c.slideHeading,
      text_alt: c.slideTextAlt,
      chart_palette: [...palette],
    },
    typography: {
      font_heading: t.fonts.heading,
      font_body: t.fonts.body,
      font_display: t.fonts.display || t.fonts.heading,
      scale_ratio: ratio,
      sizes: { display: '108px', h1: '72px', h2: '48px', h3: '36px', body: '27px', caption: '18px', hero: `${Math.round(108 * ratio)}px` },
      line_height_base: 4,
      line_heights: { display: 1.05, hero: 1.05, heading: 1.2, body: 1.5, caption: 1.4 },
    },
    spacing: { scale: [16, 24, 40, 48, 72, 96, 144], slide_padding: t.spacing.slidePadding },
    radius: { none: '0px', sm: '4px', md: '8px' },
    spacing_rule: 'internal_spacing < external_spacing',
  };
}

export function tokenCssVariables(tokens: ThemeTokenSet): Record<string, string> {
  const c = tokens.colors;
  const ty = tokens.typography;
  const vars: Record<string, string> = {
    '--prism-color-accent': c.accent,
    '--prism-color-bg-primary': c.bg_primary,
    '--prism-color-bg-surface': c.bg_surface,
    '--prism-color-heading': c.heading,
    '--prism-color-text-alt': c.text_alt,
    '--prism-color-text-primary': c.text_primary,
    '--prism-color-text-secondary': c.text_secondary,
  };
  c.chart_palette.forEach((p, i) => (vars[`--prism-color-chart-${i}`] = p));
  vars['--prism-font-body'] = ty.font_body;
  vars['--prism-font-heading'] = ty.font_heading;
  vars['--prism-font-display'] = ty.font_display;
  vars['--prism-line-height-base'] = String(ty.line_height_base);
  for (const [k, v] of Object.entries(ty.line_heights)) vars[`--prism-line-height-${k}`] = String(v);
  vars['--prism-type-scale-ratio'] = String(ty.scale_ratio);
  for (const [k, v] of Object.entries(ty.sizes)) vars[`--prism-size-${k}`] = v;
  for (const n of tokens.spacing.scale) vars[`--prism-space-${n}`] = `${n}px`;
  vars['--prism-space-slide-padding'] = tokens.spacing.slide_padding;
  for (const [k, v] of Object.entries(tokens.radius)) vars[`--prism-radius-${k}`] = v;
  return vars;
}

export const themeCssVariables = (id: string | null | undefined) => tokenCssVariables(themeTokenSet(id));
