// Pixel sizes read from image headers (PNG, JPEG, GIF, BMP, WebP, SVG). Answers
// null for anything it cannot read; never throws.
export interface PixelSize {
  width: number;
  height: number;
}

const ok = (width: number, height: number): PixelSize | null =>
  Number.isFinite(width) && Number.isFinite(height) && width > 0 && height > 0 && width <= 1e6 && height <= 1e6
    ? { width, height }
    : null;

function be16(b: Uint8Array, i: number): number {
  return (b[i] << 8) | b[i + 1];
}
function be32(b: Uint8Array, i: number): number {
  return ((b[i] << 24) >>> 0) + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
}
function le16(b: Uint8Array, i: number): number {
  return b[i] | (b[i + 1] << 8);
}
function le24(b: Uint8Array, i: number): number {
  return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16);
}
function le32s(b: Uint8Array, i: number): number {
  return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24);
}
const ascii = (b: Uint8Array, i: number, n: number) => String.fromCharCode(...b.subarray(i, i + n));

function png(b: Uint8Array): PixelSize | null {
  if (b.length < 24 || ascii(b, 12, 4) !== 'IHDR') return null;
  return ok(be32(b, 16), be32(b, 20));
}

function jpeg(b: Uint8Array): PixelSize | null {
  let i = 2;
  while (i + 9 < b.length) {
    if (b[i] !== 0xff) return null;
    const marker = b[i + 1];
    if (marker === 0xff) {
      i += 1;
      continue;
    }
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      i += 2;
      continue;
    }
    const len = be16(b, i + 2);
    if (len < 2) return null;
    // Start-of-frame markers, except DHT (c4), JPG (c8) and DAC (cc).
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return ok(be16(b, i + 7), be16(b, i + 5));
    }
    i += 2 + len;
  }
  return null;
}

function gif(b: Uint8Array): PixelSize | null {
  return b.length >= 10 ? ok(le16(b, 6), le16(b, 8)) : null;
}

function bmp(b: Uint8Array): PixelSize | null {
  if (b.length < 26) return null;
  const header = le32s(b, 14);
  if (header === 12) return ok(le16(b, 18), le16(b, 20));
  return ok(le32s(b, 18), Math.abs(le32s(b, 22)));
}

function webp(b: Uint8Array): PixelSize | null {
  if (b.length < 30 || ascii(b, 8, 4) !== 'WEBP') return null;
  const chunk = ascii(b, 12, 4);
  if (chunk === 'VP8X') return ok(le24(b, 24) + 1, le24(b, 27) + 1);
  if (chunk === 'VP8L') {
    if (b[20] !== 0x2f) return null;
    const bits = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24);
    return ok((bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1);
  }
  if (chunk === 'VP8 ') {
    if (b[23] !== 0x9d || b[24] !== 0x01 || b[25] !== 0x2a) return null;
    return ok(le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff);
  }
  return null;
}

function svgLength(v: string | undefined): number | null {
  if (!v) return null;
  const m = /^\s*([0-9]*\.?[0-9]+)\s*(px)?\s*$/.exec(v);
  return m ? Number(m[1]) : null;
}

function svg(b: Uint8Array): PixelSize | null {
  const text = new TextDecoder('utf-8', { fatal: false }).decode(b.subarray(0, 65536));
  const tag = /<svg\b[^>]*>/i.exec(text);
  if (!tag) return null;
  const attr = (name: string) => new RegExp(`\\s${name}\\s*=\\s*["']([^"']*)["']`, 'i').exec(tag[0])?.[1];
  const w = svgLength(attr('width'));
  const h = svgLength(attr('height'));
  const box = attr('viewBox')?.trim().split(/[\s,]+/).map(Number);
  const bw = box && box.length === 4 ? box[2] : null;
  const bh = box && box.length === 4 ? box[3] : null;
  if (w && h) return ok(w, h);
  if (bw && bh) {
    if (w) return ok(w, (w * bh) / bw);
    if (h) return ok((h * bw) / bh, h);
    return ok(bw, bh);
  }
  return ok(300, 150);
}

export function imageSize(bytes: Uint8Array, mime: string): PixelSize | null {
  try {
    if (bytes.length >= 8 && bytes[0] === 0x89 && ascii(bytes, 1, 3) === 'PNG') return png(bytes);
    if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8) return jpeg(bytes);
    if (bytes.length >= 6 && ascii(bytes, 0, 4) === 'GIF8') return gif(bytes);
    if (bytes.length >= 2 && ascii(bytes, 0, 2) === 'BM') return bmp(bytes);
    if (bytes.length >= 12 && ascii(bytes, 0, 4) === 'RIFF') return webp(bytes);
    if (mime === 'image/svg+xml') return svg(bytes);
  } catch {
    return null;
  }
  return null;
}

// The MIME type that the bytes themselves declare, or null.
export function sniffMime(bytes: Uint8Array): string | null {
  if (bytes.length >= 8 && bytes[0] === 0x89 && ascii(bytes, 1, 3) === 'PNG') return 'image/png';
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8) return 'image/jpeg';
  if (bytes.length >= 6 && ascii(bytes, 0, 4) === 'GIF8') return 'image/gif';
  if (bytes.length >= 2 && ascii(bytes, 0, 2) === 'BM') return 'image/bmp';
  if (bytes.length >= 12 && ascii(bytes, 0, 4) === 'RIFF' && ascii(bytes, 8, 4) === 'WEBP') return 'image/webp';
  return null;
}
