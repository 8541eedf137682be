import { describe, expect, it } from 'vitest';
import { centreSquare, fitWithin, thumbnailKind, thumbnailPixels, videoFrameTime } from './thumbnails';

describe('thumbnails', () => {
  it.each([
    ['/v/a.PNG', 'image'], ['/v/b.jpeg', 'image'], ['/v/c.svg', 'image'], ['/v/d.mp4', 'video'], ['/v/e.webm', 'video'],
    ['/v/f.pdf', 'pdf'], ['/v/g.mp3', null], ['/v/h.md', null], ['/v/pdf', null], ['/v/dir.png/notes.md', null],
  ])('%s gets a %s thumbnail', (path, kind) => expect(thumbnailKind(path)).toBe(kind));

  it.each([
    [34, 1, 34], [34, 2, 68], [34, 3, 68], [320, 1.5, 480], [320, 0, 320], [320, Number.NaN, 320],
  ])('%i px at pixel ratio %d is made %i device pixels wide', (size, ratio, px) => expect(thumbnailPixels(size, ratio)).toBe(px));

  it.each([
    [60, 0.1], [0.1, 0.05], [0.3, 0.1], [Number.NaN, 0.1], [Number.POSITIVE_INFINITY, 0.1], [0, 0.1],
  ])('a %d s video is pictured at %d s', (duration, at) => expect(videoFrameTime(duration)).toBeCloseTo(at, 10));

  it.each([
    [1920, 1080, { x: 420, y: 0, side: 1080 }], [720, 1280, { x: 0, y: 280, side: 720 }], [64, 64, { x: 0, y: 0, side: 64 }],
  ])('the square of a %i × %i frame', (w, h, want) => expect(centreSquare(w, h)).toEqual(want));

  it.each([
    [4000, 3000, 68, { width: 68, height: 51 }], [3000, 4000, 640, { width: 480, height: 640 }],
    [20, 10, 640, { width: 20, height: 10 }], [5000, 1, 68, { width: 68, height: 1 }],
  ])('a %i × %i image scaled within %i px', (w, h, px, want) => expect(fitWithin(w, h, px)).toEqual(want));
});
