// Small pictures of Vault media, made in the page and kept as data URLs for the
// life of the process (keyed by path and pixel size): images scaled down, a
// video's frame near its start cropped to a square, a PDF's first page. Only a
// few are made at a time, each after the page had a turn to paint, so a list of
// hits never holds up typing.
import { fileBytes, mediaKind, mediaType } from './files';
import { pdfjs } from './pdfjs';

import { vaultFs } from '../vault/vault-files';
export type ThumbnailKind = 'image' | 'video' | 'pdf';

// Files larger than this get the type icon: reading them whole for a small picture costs too much.
export const MAX_THUMBNAIL_SOURCE_BYTES = 64 * 1024 * 1024;
export const VIDEO_FRAME_TIMEOUT_MS = 8000;
const RUNNING_AT_ONCE = 2;

export function thumbnailKind(path: string): ThumbnailKind | null {
  const kind = mediaKind(path);
  return kind === 'image' || kind === 'video' || kind === 'pdf' ? kind : null;
}

// Device pixels for a picture `size` CSS pixels wide (the pixel ratio counted up to 2).
export const thumbnailPixels = (size: number, ratio: number) => Math.max(1, Math.round(size * Math.min(2, ratio > 0 ? ratio : 1)));

// Where a video's picture is taken: 0.1 s in, or half-way through a shorter one.
export function videoFrameTime(duration: number): number {
  return Number.isFinite(duration) && duration > 0 ? Math.min(0.1, duration / 2) : 0.1;
}

// The centred square of a `width` × `height` picture.
export function centreSquare(width: number, height: number): { x: number; y: number; side: number } {
  const side = Math.min(width, height);
  return { x: (width - side) / 2, y: (height - side) / 2, side };
}

// A picture no wider or taller than `px`, in proportion, never enlarged.
export function fitWithin(width: number, height: number, px: number): { width: number; height: number } {
  const scale = Math.min(1, px / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

function canvasOf(width: number, height: number): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('no 2d canvas');
  return [canvas, ctx];
}

function encode(canvas: HTMLCanvasElement, type: string, quality?: number): Promise<string> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => {
      if (!blob) return reject(new Error('the picture could not be encoded'));
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(reader.error ?? new Error('the picture could not be read'));
      reader.readAsDataURL(blob);
    }, type, quality);
  });
}

async function sourceBytes(path: string): Promise<Uint8Array> {
  const stat = await vaultFs.stat(path);
  if (stat.size > MAX_THUMBNAIL_SOURCE_BYTES) throw new Error(`${path} is too large for a thumbnail`);
  return fileBytes(path);
}

async function sourceUrl(path: string): Promise<string> {
  return URL.createObjectURL(new Blob([await sourceBytes(path)], { type: mediaType(path) }));
}

async function imageThumbnail(path: string, px: number): Promise<string> {
  const url = await sourceUrl(path);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    const size = fitWithin(img.naturalWidth || px, img.naturalHeight || px, px);
    const [canvas, ctx] = canvasOf(size.width, size.height);
    ctx.drawImage(img, 0, 0, size.width, size.height);
    const opaque = /\.(jpe?g|heic)$/i.test(path);
    return await encode(canvas, opaque ? 'image/jpeg' : 'image/png', 0.82);
  } finally {
    URL.revokeObjectURL(url);
  }
}

function once(target: EventTarget, name: string, ms: number): Promise<void> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { off(); reject(new Error(`no ${name} within ${ms} ms`)); }, ms);
    const fail = () => { off(); reject(new Error('the video could not be read')); };
    const done = () => { off(); resolve(); };
    const off = () => {
      clearTimeout(timer);
      target.removeEventListener(name, done);
      target.removeEventListener('error', fail);
    };
    target.addEventListener(name, done);
    target.addEventListener('error', fail);
  });
}

async function videoThumbnail(path: string, px: number): Promise<string> {
  const url = await sourceUrl(path);
  const video = document.createElement('video');
  try {
    const deadline = Date.now() + VIDEO_FRAME_TIMEOUT_MS;
    video.muted = true;
    video.preload = 'auto';
    video.playsInline = true;
    const meta = once(video, 'loadedmetadata', VIDEO_FRAME_TIMEOUT_MS);
    video.src = url;
    await meta;
    const seeked = once(video, 'seeked', Math.max(1, deadline - Date.now()));
    video.currentTime = videoFrameTime(video.duration);
    await seeked;
    const sq = centreSquare(video.videoWidth, video.videoHeight);
    if (!sq.side) throw new Error('the video has no picture');
    const [canvas, ctx] = canvasOf(px, px);
    ctx.drawImage(video, sq.x, sq.y, sq.side, sq.side, 0, 0, px, px);
    return await encode(canvas, 'image/jpeg', 0.82);
  } finally {
    video.removeAttribute('src');
    video.load();
    URL.revokeObjectURL(url);
  }
}

async function pdfThumbnail(path: string, px: number): Promise<string> {
  const [m, data] = await Promise.all([pdfjs(), sourceBytes(path)]);
  const task = m.getDocument({ data, isEvalSupported: false });
  try {
    const page = await (await task.promise).getPage(1);
    const viewport = page.getViewport({ scale: px / page.getViewport({ scale: 1 }).width });
    const [canvas, ctx] = canvasOf(Math.ceil(viewport.width), Math.ceil(viewport.height));
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    await page.render({ canvasContext: ctx, viewport }).promise;
    return await encode(canvas, 'image/png');
  } finally {
    void task.destroy();
  }
}

const MAKERS: Record<ThumbnailKind, (path: string, px: number) => Promise<string>> = {
  image: imageThumbnail,
  video: videoThumbnail,
  pdf: pdfThumbnail,
};

interface Entry { promise: Promise<string>; wanted: number; url?: string }
const made = new Map<string, Entry>();
const waiting: (() => void)[] = [];
let running = 0;

function next(): void {
  while (running < RUNNING_AT_ONCE && waiting.length) {
    running++;
    // a turn of the event loop first, so the page paints and takes keys in between
    setTimeout(waiting.shift()!, 0);
  }
}

// A thumbnail made already, for drawing it without a turn of loading.
export const madeThumbnail = (path: string, px: number): string | null => made.get(`${path}\n${px}`)?.url ?? null;

export interface ThumbnailRequest {
  promise: Promise<string>;
  release(): void; // the element it was for has gone
}

// The thumbnail of `path` `px` device pixels wide. One not started yet when every
// element that asked for it has released it is dropped.
export function requestThumbnail(path: string, kind: ThumbnailKind, px: number): ThumbnailRequest {
  const key = `${path}\n${px}`;
  let entry = made.get(key);
  if (!entry) {
    const e: Entry = { promise: Promise.resolve(''), wanted: 0 };
    e.promise = new Promise<string>((resolve, reject) => {
      waiting.push(() => {
        const finish = () => { running--; next(); };
        if (e.wanted === 0) {
          made.delete(key);
          finish();
          return reject(new DOMException('no longer wanted', 'AbortError'));
        }
        MAKERS[kind](path, px).then((url) => { e.url = url; resolve(url); }, (err: unknown) => { made.delete(key); reject(err); }).finally(finish);
      });
      next();
    });
    e.promise.catch(() => undefined);
    made.set(key, e);
    entry = e;
  }
  const mine = entry;
  mine.wanted++;
  let released = false;
  return {
    promise: mine.promise,
    release: () => {
      if (released) return;
      released = true;
      mine.wanted--;
    },
  };
}
