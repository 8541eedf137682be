import { describe, expect, it } from 'vitest';
import { indexPercent } from './IndexBar';

describe('the embedding index bar', () => {
  it.each([
    [0, 0, 0], [5, 0, 0], [0, 10, 0], [1, 3, 33], [999, 1000, 99], [1000, 1000, 100], [1200, 1000, 100], [1, 200, 0],
  ])('shows %i of %i as %i %%', (current, total, pct) => {
    expect(indexPercent(current, total)).toBe(pct);
  });
});
