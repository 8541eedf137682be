// The eight export templates: page margins, paper sizes, the PDF style sheets
// and the DOCX style sets, all drawn from one small description per template.

export type TemplateId =
  | 'sovereign'
  | 'academica'
  | 'executive'
  | 'legal'
  | 'manuscript'
  | 'technical'
  | 'editorial'
  | 'cn-business';

export type PaperSize = 'a4' | 'us-letter' | 'a5' | 'b5';

export interface Margins {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

const CJK_SERIF = '"Noto Serif CJK SC", "Source Han Serif SC", "Songti SC", SimSun, "WenQuanYi Micro Hei"';
const CJK_SANS = '"Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", "WenQuanYi Micro Hei"';
const MONO = '"JetBrains Mono", "DejaVu Sans Mono", Consolas, monospace';

interface Look {
  name: string;
  margins: Margins;
  body: string; // first family, also the DOCX font
  heading: string;
  sans: boolean;
  sizePt: number;
  lineHeight: number;
  text: string; // hex colour without "#"
  accent: string;
  rule: string; // heading 1 bottom rule colour ("" for none)
  h1Pt: number;
  align: 'left' | 'justify';
  dropCap: boolean;
  extraCss: string;
}

const LOOKS: Record<TemplateId, Look> = {
  sovereign: {
    name: 'Sovereign', margins: { top: 30, right: 28, bottom: 25, left: 32 }, body: 'Georgia', heading: 'Georgia',
    sans: false, sizePt: 11, lineHeight: 1.6, text: '1A1A1A', accent: '8B6B2E', rule: '8B6B2E', h1Pt: 28, align: 'justify',
    dropCap: true, extraCss: 'h1{letter-spacing:.01em}blockquote{border-left-color:#8B6B2E}',
  },
  academica: {
    name: 'Academica', margins: { top: 25.4, right: 25.4, bottom: 25.4, left: 25.4 }, body: 'Times New Roman', heading: 'Times New Roman',
    sans: false, sizePt: 12, lineHeight: 1.5, text: '000000', accent: '1F3A5F', rule: '', h1Pt: 20, align: 'justify',
    dropCap: false, extraCss: 'h1,h2{text-align:center}h1{font-variant:small-caps}',
  },
  executive: {
    name: 'Executive', margins: { top: 25, right: 20, bottom: 20, left: 25 }, body: 'Helvetica Neue', heading: 'Helvetica Neue',
    sans: true, sizePt: 10.5, lineHeight: 1.5, text: '222222', accent: '0B5394', rule: '0B5394', h1Pt: 24, align: 'left',
    dropCap: false, extraCss: 'h2{color:#0B5394;text-transform:uppercase;letter-spacing:.06em;font-size:11pt}',
  },
  legal: {
    name: 'Legal', margins: { top: 25.4, right: 25.4, bottom: 25.4, left: 25.4 }, body: 'Times New Roman', heading: 'Times New Roman',
    sans: false, sizePt: 12, lineHeight: 2, text: '000000', accent: '000000', rule: '', h1Pt: 16, align: 'justify',
    dropCap: false, extraCss: 'h1{text-align:center;text-transform:uppercase}p{text-indent:2em}',
  },
  manuscript: {
    name: 'Manuscript', margins: { top: 25.4, right: 25.4, bottom: 25.4, left: 25.4 }, body: 'Courier New', heading: 'Courier New',
    sans: false, sizePt: 12, lineHeight: 2, text: '000000', accent: '000000', rule: '', h1Pt: 14, align: 'left',
    dropCap: false, extraCss: 'h1,h2,h3{font-weight:normal;text-align:center}p{text-indent:.5in;margin:0}',
  },
  technical: {
    name: 'Technical', margins: { top: 20, right: 20, bottom: 20, left: 25 }, body: 'Source Sans Pro', heading: 'Source Sans Pro',
    sans: true, sizePt: 10, lineHeight: 1.45, text: '1F2328', accent: '0969DA', rule: 'D0D7DE', h1Pt: 22, align: 'left',
    dropCap: false, extraCss: 'pre{border-left:3px solid #0969DA}h2{border-bottom:1px solid #D0D7DE;padding-bottom:.2em}',
  },
  editorial: {
    name: 'Editorial', margins: { top: 35, right: 30, bottom: 25, left: 30 }, body: 'Palatino Linotype', heading: 'Didot',
    sans: false, sizePt: 11, lineHeight: 1.65, text: '111111', accent: 'B3261E', rule: 'B3261E', h1Pt: 34, align: 'justify',
    dropCap: true, extraCss: 'h1{font-weight:normal;font-style:italic}h2{color:#B3261E}',
  },
  'cn-business': {
    name: 'CN Business', margins: { top: 25.4, right: 31.7, bottom: 25.4, left: 31.7 }, body: 'SimSun', heading: 'SimHei',
    sans: false, sizePt: 12, lineHeight: 1.75, text: '000000', accent: 'C00000', rule: 'C00000', h1Pt: 22, align: 'justify',
    dropCap: false, extraCss: 'h1{text-align:center}p{text-indent:2em}',
  },
};

export const TEMPLATE_IDS = Object.keys(LOOKS) as TemplateId[];

export function isTemplateId(id: string): id is TemplateId {
  return Object.prototype.hasOwnProperty.call(LOOKS, id);
}

export function templateName(id: TemplateId): string {
  return LOOKS[id].name;
}

export function unknownTemplateMessage(id: string): string {
  return `[Codex] Unknown template: ${JSON.stringify(id)}. Available: ${TEMPLATE_IDS.join(', ')}`;
}

export function templateMargins(id: string): Margins {
  return (isTemplateId(id) ? LOOKS[id] : LOOKS.sovereign).margins;
}

export const PAPER_SIZES: { id: PaperSize; name: string; css: string; widthMm: number; heightMm: number }[] = [
  { id: 'a4', name: 'A4', css: '210mm 297mm', widthMm: 210, heightMm: 297 },
  { id: 'us-letter', name: 'US Letter', css: '8.5in 11in', widthMm: 215.9, heightMm: 279.4 },
  { id: 'a5', name: 'A5', css: '148mm 210mm', widthMm: 148, heightMm: 210 },
  { id: 'b5', name: 'B5', css: '176mm 250mm', widthMm: 176, heightMm: 250 },
];

export function paper(id: string) {
  return PAPER_SIZES.find((p) => p.id === id) ?? PAPER_SIZES[0];
}

export function usesDropCap(id: TemplateId): boolean {
  return LOOKS[id].dropCap;
}

// ---- PDF -----------------------------------------------------------------------

export function templateCss(id: TemplateId): string {
  const l = LOOKS[id];
  const stack = (first: string) => `"${first}", ${l.sans ? `Arial, ${CJK_SANS}, sans-serif` : `"DejaVu Serif", ${CJK_SERIF}, serif`}`;
  const m = l.margins;
  return `
@page { margin: ${m.top}mm ${m.right}mm ${m.bottom}mm ${m.left}mm;
  @bottom-center { content: counter(page); font: 9pt ${stack(l.body)}; color: #${l.text}99; } }
@page :first { @bottom-center { content: none; } }
:root { --accent: #${l.accent}; }
body { font-family: ${stack(l.body)}; font-size: ${l.sizePt}pt; line-height: ${l.lineHeight}; color: #${l.text}; text-align: ${l.align}; }
:lang(zh-CN), :lang(ja), :lang(ko) { line-break: strict; }
h1, h2, h3, h4, h5, h6 { font-family: ${stack(l.heading)}; color: #${l.text}; line-height: 1.25; text-align: left; margin: 1.2em 0 .5em; }
h1 { font-size: ${l.h1Pt}pt; font-weight: bold; margin-top: 0; ${l.rule ? `border-bottom: 1.5pt solid #${l.rule}; padding-bottom: .25em;` : ''} }
h2 { font-size: ${Math.round(l.h1Pt * 0.64)}pt; } h3 { font-size: ${Math.round(l.h1Pt * 0.5)}pt; }
h4, h5, h6 { font-size: ${l.sizePt}pt; }
p { margin: 0 0 .7em; orphans: 3; widows: 3; }
a { color: var(--accent); text-decoration: none; }
code { font-family: ${MONO}; font-size: .88em; background: #f3f1ec; padding: .05em .3em; border-radius: 2px; }
pre { font-family: ${MONO}; font-size: 8.8pt; line-height: 1.45; background: #f6f5f1; padding: .8em 1em; border-radius: 3px; text-align: left; }
pre code { background: none; padding: 0; font-size: inherit; }
blockquote { margin: 1em 0; padding: .2em 1em; border-left: 3px solid #${l.accent}; color: #${l.text}cc; font-style: italic; }
table { font-size: .92em; margin: 1em 0; text-align: left; }
th, td { border: .5pt solid #bbb; padding: .35em .6em; vertical-align: top; }
th { background: #${l.accent}14; font-weight: bold; }
hr { border: none; border-top: .75pt solid #${l.accent}66; margin: 1.5em 0; }
figure, img { margin: .8em auto; display: block; }
.sv-drop-cap { float: left; font-family: ${stack(l.heading)}; font-size: 3.4em; line-height: .85; padding: .06em .08em 0 0; color: #${l.accent}; }
.sv-math { margin: .8em 0; text-align: center; }
.sv-math .katex, .sv-math .katex-display { display: block; text-align: center; }
.sv-math math { display: block math; margin: 0 auto; }
math { font-family: "DejaVu Math TeX Gyre", "Latin Modern Math", "STIX Two Math", math; }
.footnotes { font-size: .85em; border-top: .5pt solid #ccc; margin-top: 2em; }
${l.extraCss}`;
}

// ---- DOCX ----------------------------------------------------------------------

const twips = (mm: number) => Math.round((mm * 1440) / 25.4);

export interface DocxPage {
  width: number;
  height: number;
  margin: { top: number; right: number; bottom: number; left: number };
}

export interface DocxStyleSet {
  pageA4: DocxPage;
  pageLetter?: DocxPage;
  font: string;
  eastAsiaFont: string;
  monoFont: string;
  sizeHalfPoints: number;
  color: string;
  accent: string;
  line: number; // 240ths of a line
  after: number; // twips after a paragraph
  headings: { sizeHalfPoints: number; bold: boolean; color: string; rule?: string; font: string }[];
  header?: string; // the header text of pages after the first ("" for none)
  footerPageNumbers: boolean;
}

export function docxStyleSet(id: TemplateId): DocxStyleSet {
  const l = LOOKS[id];
  const m = l.margins;
  const a4: DocxPage = { width: 11906, height: 16838, margin: { top: twips(m.top), right: twips(m.right), bottom: twips(m.bottom), left: twips(m.left) } };
  const base: DocxStyleSet = {
    pageA4: a4,
    pageLetter: { width: 12240, height: 15840, margin: a4.margin },
    font: l.body,
    eastAsiaFont: l.sans || id === 'cn-business' ? 'Microsoft YaHei' : 'SimSun',
    monoFont: 'Consolas',
    sizeHalfPoints: Math.round(l.sizePt * 2),
    color: l.text,
    accent: l.accent,
    line: Math.round(l.lineHeight * 240),
    after: 160,
    headings: [1, 0.64, 0.5, 0.42, 0.38, 0.36].map((f, i) => ({
      sizeHalfPoints: Math.max(Math.round(l.sizePt * 2), Math.round(l.h1Pt * 2 * f)),
      bold: i < 4,
      color: i === 0 ? l.text : l.accent,
      rule: i === 0 && l.rule ? l.rule : undefined,
      font: l.heading,
    })),
    header: id === 'manuscript' || id === 'legal' ? '' : undefined,
    footerPageNumbers: true,
  };
  if (id === 'sovereign') {
    return {
      ...base,
      pageA4: { width: 11906, height: 16838, margin: { top: 1701, bottom: 1418, left: 1814, right: 1588 } },
      pageLetter: { width: 12240, height: 15840, margin: { top: 1728, bottom: 1440, left: 1800, right: 1584 } },
      sizeHalfPoints: 22,
      color: '1A1A1A',
      line: 385,
      after: 200,
      headings: base.headings.map((h, i) => (i === 0 ? { ...h, sizeHalfPoints: 56, bold: true, rule: 'B8860B', font: 'Georgia' } : h)),
    };
  }
  return base;
}

// DOCX page properties for a paper size: the template's own A4 or US Letter,
// A5 and B5 with the template's A4 margins.
export function docxPage(set: DocxStyleSet, paperSize: string): DocxPage {
  if (paperSize === 'us-letter' && set.pageLetter) return set.pageLetter;
  if (paperSize === 'a5') return { width: 8391, height: 11906, margin: set.pageA4.margin };
  if (paperSize === 'b5') return { width: 9978, height: 14173, margin: set.pageA4.margin };
  return set.pageA4;
}
