// The note as a Word document: one walk of the Markdown syntax tree into the
// DOCX writer's paragraphs, with the template's style set.
import {
  AlignmentType,
  BorderStyle,
  Document,
  ExternalHyperlink,
  Footer,
  Header,
  ImageRun,
  LevelFormat,
  Math as OfficeMath,
  Packer,
  PageNumber,
  Paragraph,
  ShadingType,
  Table,
  TableCell,
  TableRow,
  TextRun,
  WidthType,
  type ParagraphChild,
} from 'docx';
import { dataUriToBytes, type EmbeddedImage } from './images';
import { texToOfficeMath } from './omml';
import { parseMarkdown, type MdNode } from './request';
import { docxPage, docxStyleSet, isTemplateId, unknownTemplateMessage, type DocxStyleSet } from './templates';

export const DOCX_MIME = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';

export interface DocxOptions {
  templateId: string;
  markdown: string;
  imageMap: Map<string, EmbeddedImage>;
  paperSize: string;
  title: string;
  author: string;
  date: string;
}

interface Marks {
  bold?: boolean;
  italics?: boolean;
  strike?: boolean;
  code?: boolean;
  link?: string;
}

const DOCX_IMAGE_TYPES: Record<string, 'png' | 'jpg' | 'gif' | 'bmp'> = {
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/gif': 'gif',
  'image/bmp': 'bmp',
};

export function docxImageType(mime: string): 'png' | 'jpg' | 'gif' | 'bmp' | null {
  return DOCX_IMAGE_TYPES[mime] ?? null;
}

class Walker {
  private readonly footnoteOrder: string[] = [];
  private readonly footnoteDefs = new Map<string, MdNode>();
  private listInstance = 0;
  private readonly maxImageWidthPx: number;

  constructor(
    private readonly set: DocxStyleSet,
    private readonly imageMap: Map<string, EmbeddedImage>,
    textWidthTwips: number,
  ) {
    this.maxImageWidthPx = Math.floor(textWidthTwips / 15);
  }

  blocks(nodes: MdNode[], ctx: { quote?: boolean; listLevel?: number; list?: { ordered: boolean; instance: number } } = {}): (Paragraph | Table)[] {
    const out: (Paragraph | Table)[] = [];
    for (const n of nodes) out.push(...this.block(n, ctx));
    return out;
  }

  private block(n: MdNode, ctx: { quote?: boolean; listLevel?: number; list?: { ordered: boolean; instance: number } }): (Paragraph | Table)[] {
    const quote = ctx.quote ? { indent: { left: 720 }, border: { left: { style: BorderStyle.SINGLE, size: 12, color: this.set.accent, space: 12 } } } : {};
    switch (n.type) {
      case 'heading': {
        const depth = Math.min(6, Math.max(1, Number(n.depth) || 1));
        return [new Paragraph({ style: `Heading${depth}`, children: this.inlines(n.children ?? [], {}) })];
      }
      case 'paragraph':
        return [new Paragraph({ ...quote, children: this.inlines(n.children ?? [], ctx.quote ? { italics: true } : {}) })];
      case 'blockquote':
        return this.blocks(n.children ?? [], { ...ctx, quote: true });
      case 'code': {
        const lines = String(n.value ?? '').split('\n');
        return [
          new Paragraph({
            style: 'SvCode',
            children: lines.map((line, i) => new TextRun({ text: line, break: i > 0 ? 1 : undefined })),
          }),
        ];
      }
      case 'math': {
        const tex = String(n.value ?? '');
        const math = texToOfficeMath(tex, true);
        return [new Paragraph({ alignment: AlignmentType.CENTER, children: [math ? new OfficeMath({ children: math }) : this.run(tex, { code: true })] })];
      }
      case 'list': {
        const ordered = Boolean(n.ordered);
        const level = ctx.listLevel === undefined ? 0 : ctx.listLevel + 1;
        const list = { ordered, instance: ordered ? ++this.listInstance : 0 };
        const out: (Paragraph | Table)[] = [];
        for (const item of n.children ?? []) {
          const [first, ...rest] = item.children ?? [];
          const check = typeof item.checked === 'boolean' ? (item.checked ? '☑ ' : '☐ ') : '';
          const firstRuns = first && first.type === 'paragraph' ? this.inlines(first.children ?? [], {}) : [];
          out.push(
            new Paragraph({
              numbering: { reference: ordered ? 'sv-numbers' : 'sv-bullets', level: Math.min(level, 8), ...(ordered ? { instance: list.instance } : {}) },
              children: [...(check ? [new TextRun(check)] : []), ...firstRuns],
            }),
          );
          const more = first && first.type !== 'paragraph' ? [first, ...rest] : rest;
          out.push(...this.blocks(more, { ...ctx, listLevel: level, list }));
        }
        return out;
      }
      case 'table': {
        const rows = (n.children ?? []).map(
          (row, r) =>
            new TableRow({
              tableHeader: r === 0,
              children: (row.children ?? []).map(
                (cell) =>
                  new TableCell({
                    shading: r === 0 ? { type: ShadingType.CLEAR, color: 'auto', fill: 'EFEBE3' } : undefined,
                    children: [new Paragraph({ children: this.inlines(cell.children ?? [], r === 0 ? { bold: true } : {}) })],
                  }),
              ),
            }),
        );
        return rows.length ? [new Table({ rows, width: { size: 100, type: WidthType.PERCENTAGE } }), new Paragraph({})] : [];
      }
      case 'thematicBreak':
        return [new Paragraph({ border: { bottom: { style: BorderStyle.SINGLE, size: 6, color: this.set.accent, space: 1 } }, children: [] })];
      case 'footnoteDefinition':
        this.footnoteDefs.set(String(n.identifier), n);
        return [];
      case 'html':
        return [new Paragraph({ children: [new TextRun(String(n.value ?? ''))] })];
      default:
        return n.children ? this.blocks(n.children, ctx) : [];
    }
  }

  inlines(nodes: MdNode[], marks: Marks): ParagraphChild[] {
    const out: ParagraphChild[] = [];
    for (const n of nodes) {
      switch (n.type) {
        case 'text':
          out.push(this.run(String(n.value ?? '').replace(/\n/g, ' '), marks));
          break;
        case 'strong':
          out.push(...this.inlines(n.children ?? [], { ...marks, bold: true }));
          break;
        case 'emphasis':
          out.push(...this.inlines(n.children ?? [], { ...marks, italics: true }));
          break;
        case 'delete':
          out.push(...this.inlines(n.children ?? [], { ...marks, strike: true }));
          break;
        case 'inlineCode':
          out.push(this.run(String(n.value ?? ''), { ...marks, code: true }));
          break;
        case 'inlineMath': {
          const tex = String(n.value ?? '');
          const math = texToOfficeMath(tex, false);
          out.push(math ? new OfficeMath({ children: math }) : this.run(tex, { ...marks, code: true }));
          break;
        }
        case 'break':
          out.push(new TextRun({ text: '', break: 1 }));
          break;
        case 'link': {
          const url = String(n.url ?? '');
          const children = this.inlines(n.children ?? [], { ...marks, link: url }) as TextRun[];
          out.push(/^(?:https?:|mailto:)/i.test(url) ? new ExternalHyperlink({ link: url, children }) : children[0] ?? this.run('', marks));
          if (!/^(?:https?:|mailto:)/i.test(url)) out.push(...children.slice(1));
          break;
        }
        case 'image': {
          const img = this.imageMap.get(String(n.url ?? '')) ?? this.decoded(String(n.url ?? ''));
          const type = img && docxImageType(img.mime);
          if (img && type) {
            const scale = Math.min(1, this.maxImageWidthPx / img.width);
            out.push(
              new ImageRun({
                type,
                data: img.bytes,
                transformation: { width: Math.max(1, Math.round(img.width * scale)), height: Math.max(1, Math.round(img.height * scale)) },
                altText: { name: String(n.alt ?? ''), description: String(n.alt ?? ''), title: String(n.alt ?? '') },
              }),
            );
          } else {
            out.push(this.run(String(n.alt ?? ''), { ...marks, italics: true }));
          }
          break;
        }
        case 'footnoteReference': {
          const id = String(n.identifier);
          if (!this.footnoteOrder.includes(id)) this.footnoteOrder.push(id);
          out.push(new TextRun({ text: String(this.footnoteOrder.indexOf(id) + 1), superScript: true }));
          break;
        }
        case 'html':
          out.push(this.run(String(n.value ?? ''), marks));
          break;
        default:
          if (n.children) out.push(...this.inlines(n.children, marks));
          else if (typeof n.value === 'string') out.push(this.run(n.value, marks));
      }
    }
    return out;
  }

  private decoded(uri: string): EmbeddedImage | null {
    const d = dataUriToBytes(uri);
    return d ? { ...d, width: 400, height: 300 } : null;
  }

  private run(text: string, m: Marks): TextRun {
    return new TextRun({
      text,
      bold: m.bold,
      italics: m.italics,
      strike: m.strike,
      style: m.link ? 'Hyperlink' : undefined,
      font: m.code ? this.set.monoFont : undefined,
      shading: m.code ? { type: ShadingType.CLEAR, color: 'auto', fill: 'F3F1EC' } : undefined,
    });
  }

  // The footnotes, in the order they are first referred to, as a closing list.
  footnotes(): Paragraph[] {
    const ids = [...this.footnoteOrder, ...[...this.footnoteDefs.keys()].filter((k) => !this.footnoteOrder.includes(k))];
    if (ids.length === 0) return [];
    const out: Paragraph[] = [new Paragraph({ border: { top: { style: BorderStyle.SINGLE, size: 4, color: 'BBBBBB', space: 4 } }, children: [] })];
    ids.forEach((id, i) => {
      const def = this.footnoteDefs.get(id);
      const body = (def?.children ?? []).flatMap((c) => (c.type === 'paragraph' ? this.inlines(c.children ?? [], {}) : []));
      out.push(new Paragraph({ style: 'SvFootnote', children: [new TextRun({ text: `${i + 1}`, superScript: true }), new TextRun(' '), ...body] }));
    });
    return out;
  }
}

const levels = (ordered: boolean) =>
  Array.from({ length: 9 }, (_, level) => ({
    level,
    format: ordered ? [LevelFormat.DECIMAL, LevelFormat.LOWER_LETTER, LevelFormat.LOWER_ROMAN][level % 3] : LevelFormat.BULLET,
    text: ordered ? `%${level + 1}.` : ['•', '◦', '▪'][level % 3],
    alignment: AlignmentType.LEFT,
    style: { paragraph: { indent: { left: 720 * (level + 1), hanging: 360 } } },
  }));

export async function renderToDocx(options: DocxOptions): Promise<Uint8Array> {
  if (!isTemplateId(options.templateId)) throw new Error(unknownTemplateMessage(options.templateId));
  const set = docxStyleSet(options.templateId);
  const page = docxPage(set, options.paperSize);
  const walker = new Walker(set, options.imageMap, page.width - page.margin.left - page.margin.right);
  const tree = parseMarkdown(options.markdown);
  const body = [...walker.blocks(tree.children ?? []), ...walker.footnotes()];
  const run = (text: string, size = 18) => new TextRun({ text, size, color: '888888' });
  const doc = new Document({
    creator: options.author,
    title: options.title,
    description: options.date,
    styles: {
      default: {
        document: {
          run: { font: { ascii: set.font, hAnsi: set.font, eastAsia: set.eastAsiaFont, cs: set.font }, size: set.sizeHalfPoints, color: set.color },
          paragraph: { spacing: { line: set.line, after: set.after } },
        },
      },
      paragraphStyles: [
        ...set.headings.map((h, i) => ({
          id: `Heading${i + 1}`,
          name: `Heading ${i + 1}`,
          basedOn: 'Normal',
          next: 'Normal',
          quickFormat: true,
          run: { font: { ascii: h.font, hAnsi: h.font, eastAsia: set.eastAsiaFont }, size: h.sizeHalfPoints, bold: h.bold, color: h.color },
          paragraph: {
            keepNext: true,
            spacing: { before: i === 0 ? 0 : 240, after: 120, line: 276 },
            border: h.rule ? { bottom: { style: BorderStyle.SINGLE, size: 8, color: h.rule, space: 4 } } : undefined,
          },
        })),
        {
          id: 'SvCode',
          name: 'Code Block',
          basedOn: 'Normal',
          run: { font: set.monoFont, size: Math.max(16, set.sizeHalfPoints - 4) },
          paragraph: { spacing: { line: 260, after: set.after }, shading: { type: ShadingType.CLEAR, color: 'auto', fill: 'F6F5F1' }, keepLines: true },
        },
        { id: 'SvFootnote', name: 'Footnote Text', basedOn: 'Normal', run: { size: Math.max(16, set.sizeHalfPoints - 4) } },
      ],
    },
    numbering: {
      config: [
        { reference: 'sv-bullets', levels: levels(false) },
        { reference: 'sv-numbers', levels: levels(true) },
      ],
    },
    sections: [
      {
        properties: { titlePage: true, page: { size: { width: page.width, height: page.height }, margin: page.margin } },
        headers: {
          first: new Header({ children: [new Paragraph({ children: [] })] }),
          default: new Header({ children: [new Paragraph({ alignment: AlignmentType.RIGHT, children: set.header === '' ? [] : [run(options.title)] })] }),
        },
        footers: {
          first: new Footer({ children: [new Paragraph({ children: [] })] }),
          default: new Footer({
            children: [new Paragraph({ alignment: AlignmentType.CENTER, children: set.footerPageNumbers ? [new TextRun({ children: [PageNumber.CURRENT], size: 18, color: '888888' })] : [] })],
          }),
        },
        children: body,
      },
    ],
  });
  return new Uint8Array(await Packer.toArrayBuffer(doc));
}
