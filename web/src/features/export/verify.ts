// Checks of a produced file before the export reports it saved.
import { DocumentExportError, MESSAGES } from './request';

export const MAX_ARTIFACT_BYTES = 268_435_456;
export const MAX_PDF_PAGES = 10_000;

const latin1 = (b: Uint8Array, from = 0, to = b.length) => {
  let s = '';
  for (let i = from; i < to; i += 0x8000) s += String.fromCharCode(...b.subarray(i, Math.min(to, i + 0x8000)));
  return s;
};

function checkSize(bytes: Uint8Array): void {
  if (bytes.length < 1 || bytes.length > MAX_ARTIFACT_BYTES) throw new DocumentExportError('AdapterError', MESSAGES.artifactSize);
}

// The page count of the page tree: the /Count of the root /Pages node (the
// largest one, since the root holds every page), else the number of /Page objects.
export function pdfPageCount(bytes: Uint8Array): number | null {
  const text = latin1(bytes);
  let best = 0;
  for (const m of text.matchAll(/\/Type\s*\/Pages\b/g)) {
    // The dictionary around the match: back to its "<<", forward to its ">>".
    const open = text.lastIndexOf('<<', m.index!);
    const close = text.indexOf('>>', m.index!);
    if (open < 0 || close < 0) continue;
    const dict = text.slice(open, close);
    const c = /\/Count\s+(\d+)/.exec(dict);
    if (c) best = Math.max(best, Number(c[1]));
  }
  if (best > 0) return best;
  const pages = text.match(/\/Type\s*\/Page(?![A-Za-z])/g)?.length ?? 0;
  return pages > 0 ? pages : null;
}

export function validatePdfArtifact(bytes: Uint8Array): number {
  checkSize(bytes);
  const head = latin1(bytes, 0, Math.min(5, bytes.length));
  const tail = latin1(bytes, Math.max(0, bytes.length - 2048));
  if (head !== '%PDF-' || !tail.includes('%%EOF')) throw new DocumentExportError('AdapterError', MESSAGES.pdfSignature);
  const pages = pdfPageCount(bytes);
  if (pages === null || pages < 1 || pages > MAX_PDF_PAGES) throw new DocumentExportError('AdapterError', MESSAGES.pdfPages);
  return pages;
}

export function validateDocx(bytes: Uint8Array): void {
  checkSize(bytes);
  if (bytes.length < 22 || bytes[0] !== 0x50 || bytes[1] !== 0x4b) throw new DocumentExportError('AdapterError', MESSAGES.docxZip);
  // The central directory at the end names every part.
  const tail = latin1(bytes, Math.max(0, bytes.length - 4 * 1024 * 1024));
  if (!tail.includes('PK\x05\x06')) throw new DocumentExportError('AdapterError', MESSAGES.docxZip);
  if (!tail.includes('[Content_Types].xml') || !tail.includes('word/document.xml')) {
    throw new DocumentExportError('AdapterError', MESSAGES.docxParts);
  }
}
