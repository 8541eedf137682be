// The evidence a recall hit card shows: which layers found it, their raw scores, the
// confidence's weight and the query marked in the snippet.
import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { confidenceTone, hitLayers, markQuery, rawScoreLines } from './SearchResults';

describe('recall hit evidence', () => {
  it('counts the layers in display order and none for an empty routing path', () => {
    expect(hitLayers(['crystal', 'bm25'])).toEqual(['BM25', 'Crystal']);
    expect(hitLayers(['vec', 'bm25', 'crystal'])).toEqual(['BM25', 'Semantic', 'Crystal']);
    expect(hitLayers([])).toEqual([]);
    expect(hitLayers(undefined)).toEqual([]);
  });

  it('lists raw scores one per line, none for a missing or odd map', () => {
    expect(rawScoreLines({ bm25: 3.21, vec: 0.812345 })).toEqual(['bm25: 3.21', 'vec: 0.8123']);
    expect(rawScoreLines(null)).toEqual([]);
    expect(rawScoreLines([1, 2])).toEqual([]);
  });

  it.each([
    [0.85, false, 'strong'],
    [0.84, false, 'normal'],
    [0.4, false, 'normal'],
    [0.39, false, 'weak'],
    [0.1, true, 'normal'],
  ] as const)('weighs %d (media %s) as %s', (c, media, tone) => {
    expect(confidenceTone(c, media)).toBe(tone);
  });

  it('marks every case-insensitive occurrence of the trimmed query', () => {
    const html = renderToStaticMarkup(<>{markQuery('Rockets and rockets, ROCKETS!', ' rockets ')}</>);
    expect(html).toBe('<mark>Rockets</mark> and <mark>rockets</mark>, <mark>ROCKETS</mark>!');
    expect(renderToStaticMarkup(<>{markQuery('plain', '')}</>)).toBe('plain');
  });
});
