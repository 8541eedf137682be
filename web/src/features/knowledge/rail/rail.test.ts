import { describe, expect, it } from 'vitest';
import type { NarrativePoint } from '../../../workbench';
import { nearestPoint, railDensity, railPosition, railShown, stepUserPoint, stripMarkdown, viewportPosition } from './logic';

const convo = (roles: string): NarrativePoint[] =>
  [...roles].map((r, i) => ({ ordinal: i + 1, role: r === 'u' ? 'user' : 'assistant', text: `m${i + 1}`, steps: r === 's' ? 2 : 0 }));

describe('narrative rail', () => {
  it('shows from four questions on', () => {
    expect(railShown(convo('uauaua'))).toBe(false);
    expect(railShown(convo('uauauaua'))).toBe(true);
    expect(railShown(convo('aaaaaaaaau'))).toBe(false);
  });

  it.each([
    // height, messages, density: the pixels between two messages decide
    [400, 51, 'full'], // 8 px
    [400, 52, 'merged'], // 7.8 px
    [400, 101, 'merged'], // 4 px
    [400, 102, 'questions'], // 3.96 px
    [400, 1, 'full'],
    [0, 10, 'questions'],
  ] as const)('is %s px for %i messages: %s', (h, n, d) => {
    expect(railDensity(h, n)).toBe(d);
  });

  it('places points from 2 % to 98 %, one message in the middle, and the viewport mark on the same scale', () => {
    expect(railPosition(1, 9)).toBe(2);
    expect(railPosition(9, 9)).toBe(98);
    expect(railPosition(5, 9)).toBe(50);
    expect(railPosition(1, 1)).toBe(50);
    expect(viewportPosition(0, 1000, 200)).toBe(2);
    expect(viewportPosition(800, 1000, 200)).toBe(98);
    expect(viewportPosition(0, 100, 200)).toBe(50);
  });

  it('previews the nearest shown point; sparse rails keep only the questions', () => {
    const points = convo('uauauaua');
    expect(nearestPoint(points, 'full', 16)?.ordinal).toBe(2); // 2 + 96/7 ≈ 15.7
    expect(nearestPoint(points, 'questions', 14)?.ordinal).toBe(1);
    expect(nearestPoint(points, 'questions', 98)?.ordinal).toBe(7);
  });

  it('steps between user messages with the arrow keys and stops at the ends', () => {
    const points = convo('uaauau');
    expect(stepUserPoint(points, null, 1)?.ordinal).toBe(1);
    expect(stepUserPoint(points, null, -1)?.ordinal).toBe(6);
    expect(stepUserPoint(points, 1, 1)?.ordinal).toBe(4);
    expect(stepUserPoint(points, 4, -1)?.ordinal).toBe(1);
    expect(stepUserPoint(points, 1, -1)?.ordinal).toBe(1);
    expect(stepUserPoint(points, 6, 1)?.ordinal).toBe(6);
  });

  it('strips Markdown from the preview and cuts it to 180 characters', () => {
    expect(stripMarkdown('## Plan\n- **bold** and `code` in [a link](https://x.y) and [[Note|alias]]\n> quoted')).toBe('Plan bold and code in a link and alias quoted');
    const long = stripMarkdown('word '.repeat(100));
    expect(long.length).toBeLessThanOrEqual(180);
    expect(long.endsWith('…')).toBe(true);
  });
});
