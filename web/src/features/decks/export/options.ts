// What the exports take from a deck's front matter, and the file names they propose.
import { fontScaleFactor, type Presentation } from '../format/deck';
import type { RenderOptions } from '../render/slide-html';

export interface DeckExportOptions {
  title: string;
  author: string;
  lang: string;
  titleFont: string;
  bodyFont: string;
  fontScale: number;
  header_leading: string;
  header_middle: string;
  header_trailing: string;
  footer_leading: string;
  footer_middle: string;
  footer_trailing: string;
  logoPath: string;
  logoSize: number;
}

export function deckExportOptions(p: Presentation): DeckExportOptions {
  const fm = p.frontmatter;
  const text = (k: string) => (typeof fm[k] === 'string' ? (fm[k] as string).trim() : '');
  const logo = Number(text('logo_size'));
  return {
    title: text('title'),
    author: text('author'),
    lang: text('lang'),
    titleFont: text('title_font'),
    bodyFont: text('body_font'),
    fontScale: fontScaleFactor(fm.font_scale),
    header_leading: text('header_leading'),
    header_middle: text('header_middle'),
    header_trailing: text('header_trailing'),
    footer_leading: text('footer_leading'),
    footer_middle: text('footer_middle'),
    footer_trailing: text('footer_trailing'),
    logoPath: text('logo_path'),
    logoSize: text('logo_size') !== '' && Number.isFinite(logo) && logo > 0 ? logo : 1,
  };
}

// The slide renderer's options for one slide of an export.
export function renderOptionsFor(o: DeckExportOptions, index: number, count: number): RenderOptions {
  return {
    titleFont: o.titleFont,
    bodyFont: o.bodyFont,
    fontScale: o.fontScale,
    header_leading: o.header_leading,
    header_middle: o.header_middle,
    header_trailing: o.header_trailing,
    footer_leading: o.footer_leading,
    footer_middle: o.footer_middle,
    footer_trailing: o.footer_trailing,
    logoSize: o.logoSize,
    slideIndex: index,
    slideCount: count,
  };
}

// Every character other than ASCII letters, digits and CJK ideographs becomes "_".
export const exportBaseName = (title: string, fallback: string) => (title || fallback).replace(/[^A-Za-z0-9\u4e00-\u9fff]/g, '_');
export const htmlExportName = (title: string) => `${exportBaseName(title, 'untitled')}_prism.html`;
export const pdfExportName = (title: string) => `${exportBaseName(title, 'Untitled')}.pdf`;
export const pptxExportName = (title: string) => `${exportBaseName(title, 'Untitled')}.pptx`;
