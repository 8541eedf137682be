import { describe, expect, it } from 'vitest';
import { captureAnalysis, captureTags } from './capture-lookup';

describe('the capture behind a gallery tile', () => {
  it.each([
    // front matter, body, tags
    [{ tags: ['harbour', '#boats', ' ', 'harbour'] }, '#ignored #too', ['harbour', 'boats']],
    [{ tags: 'single' }, '', ['single']],
    [{}, '# Title\n\n#inbox #standin\n\nText with #inline tag.', ['inbox', 'standin', 'inline']],
    [{ tags: [] }, 'no tags here, and not a # heading', []],
    [{}, Array.from({ length: 20 }, (_, i) => `#t${i}`).join(' '), Array.from({ length: 12 }, (_, i) => `t${i}`)],
  ])('takes the tags of %j / %j', (front, body, tags) => {
    expect(captureTags(front, body)).toEqual(tags);
  });

  it('analyses the body without image embeds and tag lines', () => {
    const body = '# Capture of harbour\n\n![[Rived Evor/Assets/harbour.png]]\n#inbox #standin\n\n**Summary**: Boats at dusk. ![alt](x.png)\n';
    expect(captureAnalysis(body)).toBe('# Capture of harbour\n\n**Summary**: Boats at dusk.');
  });
});
