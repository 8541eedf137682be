import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { repairBlobText, assetDeckId, assetExtension, assetFileName, chatDeckId, drawerPhotoDeckId } from './assets';
import { getSlideIndexAtPosition, newDeckTemplate, parsePresentation, resolveOutputLang } from './deck';
import {
  _replaceSlideImage,
  addSlideAfter,
  deleteSlide,
  duplicateSlide,
  moveSlide,
  removeFrontmatterKey,
  removeSlideComment,
  removeSlideVideo,
  setFrontmatterKey,
  setSlideComment,
  setSlideVideo,
  setSpeakerNotes,
} from './edits';
import {
  decodeRenderSidecar,
  findRuntimeNakedValues,
  findSlotRange,
  fnv1a,
  mergeSidecar,
  patchGenerativeText,
  slideContentHash,
  slideStructureHash,
  splitSlideTextBlocks,
  type RenderSidecar,
} from './sidecar';

const deck = (fm: string, ...slides: string[]) => `---\n${fm}\n---\n\n${slides.join('\n\n---\n\n')}\n`;
const texts = (t: string) => parsePresentation(t).slides.map((s) => s.rawMarkdown);

describe('parsing', () => {
  it('reads the front matter: quotes, booleans, later keys, lines without a colon', () => {
    const p = parsePresentation(deck('title: "A: b"\ntheme: \'paper\'\nslide_numbers: false\nnote without colon\nlang: en\nlang: de\ncount: 3', '# One'));
    expect(p.frontmatter).toMatchObject({ title: 'A: b', theme: 'paper', slide_numbers: false, lang: 'de', count: '3', type: 'presentation', aspect_ratio: '16:9' });
  });

  it.each([
    ['no front matter: defaults, all of it is body', '# A\n\ntext\n\n---\n\n# B', 'Untitled', ['# A\n\ntext', '# B']],
    ['only a front matter', '---\ntitle: A\n---\n', 'A', []],
    ['empty text', '', 'Untitled', []],
    ['white space only', ' \n\t\n', 'Untitled', []],
    ['a "--- " line does not separate', '---\ntitle: T\n---\n# A\n--- \n# B', 'T', ['# A\n--- \n# B']],
    ['nor does "----"', '---\ntitle: T\n---\n# A\n----\n# B', 'T', ['# A\n----\n# B']],
    ['nor CR LF', '---\ntitle: T\n---\n# A\r\n---\r\n# B', 'T', ['# A\r\n---\r\n# B']],
    ['empty slides are dropped', '---\ntitle: T\n---\n\n---\n\n# A\n\n---\n   \n---\n# B', 'T', ['# A', '# B']],
  ])('%s', (_name, text, title, slides) => {
    const p = parsePresentation(text);
    expect(p.frontmatter.title).toBe(title);
    expect(p.slides.map((s) => s.rawMarkdown)).toEqual(slides);
    expect(p.rawContent).toBe(text);
  });

  it('reads the slide comments into the slide record', () => {
    const [s] = parsePresentation(
      deck(
        'title: T',
        '<!-- layout: split -->\n<!-- image: a.png -->\n<!--image:b.png-->\n<!-- bg: #112233 -->\n<!-- image-fit: contain -->\n<!-- image-align: left top -->\n<!-- notes: first\nsecond\nthird -->\n<!-- image-title:   -->\n# Hello world\n\nBody line\n- item',
      ),
    ).slides;
    expect(s).toMatchObject({
      index: 0,
      layout: 'split',
      image: 'b.png',
      imageUrls: ['a.png', 'b.png'],
      bgColor: '#112233',
      imageFit: 'contain',
      imageAlign: 'left top',
      speakerNotes: 'first\nsecond\nthird',
      title: 'Hello world',
      bodyMarkdown: 'Body line\n- item',
    });
    expect(s).not.toHaveProperty('imageTitle');
  });

  it('falls back to "note" and to the default layout; "##" is no title', () => {
    const [s] = parsePresentation(deck('x: 1', '<!-- note: n -->\n## Sub\ntext')).slides;
    expect(s).toMatchObject({ layout: 'default', speakerNotes: 'n', title: '', bodyMarkdown: '## Sub\ntext' });
  });

  it('reads the older video history list without letting its keys reach the deck', () => {
    const p = parsePresentation('---\ntitle: Deck\nyoutube_history:\n  - id: "abcdefghijk"\n    title: Old talk\n    added: 2024-01-02\n  - id: zyxwvutsrqp\nlang: fr\n---\n# A');
    expect(p.frontmatter.title).toBe('Deck');
    expect(p.frontmatter.lang).toBe('fr');
    expect(p.frontmatter.youtube_history).toEqual([{ id: 'abcdefghijk', title: 'Old talk', added: '2024-01-02' }, { id: 'zyxwvutsrqp' }]);
    expect(parsePresentation('---\nyoutube_history:\n---\n# A').frontmatter).not.toHaveProperty('youtube_history');
  });

  it('the new-deck template parses into its two slides', () => {
    const text = newDeckTemplate('noir', new Date('2025-01-02T03:04:05.000Z'));
    const p = parsePresentation(text);
    expect(text.endsWith('Content here...\n')).toBe(true);
    expect(p.frontmatter).toMatchObject({ title: 'Untitled', theme: 'noir', aspect_ratio: '16:9', author: '', slide_numbers: true, created_at: '2025-01-02T03:04:05.000Z' });
    expect(p.slides.map((s) => [s.layout, s.title, s.bodyMarkdown])).toEqual([['title-hero', 'Title', 'Subtitle'], ['default', 'Slide 2', 'Content here...']]);
  });

  it('finds the slide at a cursor offset, counting empty slides', () => {
    const text = '---\ntitle: T\n---\n\n---\n\n# B\n\n---\n\n# C';
    expect(getSlideIndexAtPosition(text, 5)).toBe(0);
    expect(getSlideIndexAtPosition(text, text.indexOf('# B'))).toBe(1);
    expect(getSlideIndexAtPosition(text, text.indexOf('# C'))).toBe(2);
    expect(getSlideIndexAtPosition('', 0)).toBe(0);
    expect(getSlideIndexAtPosition('# A\n---\n# B', 9)).toBe(1);
  });

  it('resolves the output language', () => {
    expect([resolveOutputLang('de', 'ja'), resolveOutputLang('auto', 'ja'), resolveOutputLang('', 'auto'), resolveOutputLang(null, null)]).toEqual(['de', 'ja', 'en', 'en']);
  });

  it('never throws and keeps every slide index in order (property)', () => {
    const piece = fc.constantFrom('---', '\n', '\n---\n', '<!--', '-->', '<!-- image: x -->', '# T', ':', '"', ' ', 'a', '\r\n', 'youtube_history:', '- id: x');
    fc.assert(
      fc.property(fc.array(fc.oneof(piece, fc.string()), { maxLength: 40 }).map((a) => a.join('')), fc.nat(400), (text, at) => {
        const p = parsePresentation(text);
        expect(p.slides.map((s) => s.index)).toEqual(p.slides.map((_, i) => i));
        getSlideIndexAtPosition(text, at);
      }),
      { numRuns: 600 },
    );
  });
});

describe('text edits', () => {
  const base = deck('title: "A"\ntheme: paper', '<!-- layout: split -->\n# One\n\nbody', '# Two', '<!-- layout: agenda -->\n<!-- image: a.png -->\n<!-- image-prompt: p -->\n# Three');

  it.each([
    ['sets a key, keeping its white space', (t: string) => setFrontmatterKey(t, 'theme', 'noir'), /theme: noir\n/],
    ['appends a new key at the end of the front matter', (t: string) => setFrontmatterKey(t, 'font_scale', 'xl'), /theme: paper\nfont_scale: xl\n---/],
    ['removes a key with its LF', (t: string) => removeFrontmatterKey(t, 'theme'), /^---\ntitle: "A"\n---/],
  ])('%s', (_n, edit, want) => {
    const out = edit(base);
    expect(out).toMatch(want);
    expect(texts(out)).toEqual(texts(base));
  });

  it('edits the comments of one slide', () => {
    expect(texts(setSlideComment(base, 0, 'layout', 'default'))[0]).toBe('<!-- layout: default -->\n# One\n\nbody');
    expect(texts(setSlideComment(base, 1, 'bg', '#000'))[1]).toBe('<!-- bg: #000 -->\n# Two');
    expect(texts(removeSlideComment(base, 2, 'image'))[2]).toBe('<!-- layout: agenda -->\n<!-- image-prompt: p -->\n# Three');
    expect(texts(setSpeakerNotes(base, 1, 'say\nthis --> now'))[1]).toBe('# Two\n<!-- notes: say\nthis — > now -->');
    const noted = setSpeakerNotes(setSpeakerNotes(base, 1, 'a\nb'), 1, 'c');
    expect(parsePresentation(noted).slides[1].speakerNotes).toBe('c');
  });

  it('puts images and videos after the layout comment, else first', () => {
    expect(texts(_replaceSlideImage(base, 2, 'b.png'))[2]).toContain('<!-- image: b.png -->\n<!-- image-prompt');
    expect(texts(_replaceSlideImage(base, 0, 'c.png'))[0]).toBe('<!-- layout: split -->\n<!-- image: c.png -->\n# One\n\nbody');
    expect(texts(_replaceSlideImage(base, 1, 'c.png'))[1]).toBe('<!-- image: c.png -->\n# Two');
    const video = setSlideVideo(base, 2, 'https://youtu.be/abcdefghijk');
    expect(texts(video)[2]).toBe('<!-- layout: agenda -->\n<!-- video: https://youtu.be/abcdefghijk -->\n# Three');
    expect(texts(removeSlideVideo(video, 2))[2]).toBe('<!-- layout: agenda -->\n# Three');
    expect(texts(_replaceSlideImage('# A\n---\n# B', 1, 'x.png'))).toEqual(['# A', '<!-- image: x.png -->\n# B']);
  });

  it('adds, moves, copies and deletes whole slides', () => {
    expect(texts(addSlideAfter(base, 0, 'quote-large'))[1]).toBe('<!-- layout: quote-large -->\n\n# New Slide\n\nContent goes here.');
    expect(texts(addSlideAfter(base, 99)).length).toBe(4);
    expect(texts(addSlideAfter('---\ntitle: A\n---\n', 0))).toEqual(['<!-- layout: default -->\n\n# New Slide\n\nContent goes here.']);
    expect(texts(moveSlide(base, 2, 0)).map((t) => t.split('\n').pop())).toEqual(['# Three', 'body', '# Two']);
    expect(texts(duplicateSlide(base, 1))).toEqual([texts(base)[0], '# Two', '# Two', texts(base)[2]]);
    expect(texts(deleteSlide(base, 0))).toEqual(texts(base).slice(1));
  });

  it.each([
    ['setFrontmatterKey', (t: string) => setFrontmatterKey(t, 'theme', 'x')],
    ['removeFrontmatterKey', (t: string) => removeFrontmatterKey(t, 'title')],
    ['setSlideComment', (t: string) => setSlideComment(t, 0, 'layout', 'x')],
    ['removeSlideComment', (t: string) => removeSlideComment(t, 0, 'layout')],
    ['setSpeakerNotes', (t: string) => setSpeakerNotes(t, 0, 'x')],
    ['addSlideAfter', (t: string) => addSlideAfter(t, 0)],
  ])('%s needs a front matter', (_n, edit) => {
    const text = '<!-- layout: split -->\n# A\n---\n# B';
    expect(edit(text)).toBe(text);
  });

  it('leaves the text alone when the slide or key is missing', () => {
    expect(setSlideComment(base, 9, 'bg', '#000')).toBe(base);
    expect(removeSlideComment(base, 1, 'bg')).toBe(base);
    expect(removeFrontmatterKey(base, 'nope')).toBe(base);
    expect(removeSlideVideo(base, -1)).toBe(base);
  });

  it('an edit of one slide or of the front matter leaves every other slide as it was (property)', () => {
    const word = fc.stringMatching(/^[a-z #*-]{0,12}$/);
    const slideText = fc.array(fc.oneof(word, fc.constantFrom('<!-- layout: split -->', '<!-- image: a.png -->', '<!-- notes: a\nb -->', '<!-- video: v -->', '# Title', '- item')), { minLength: 1, maxLength: 5 }).map((l) => l.join('\n'));
    const value = fc.oneof(fc.string(), fc.constantFrom('-->', '\n---\n', 'a\n---\nb', '<!--', '---'));
    const edits: Array<(t: string, i: number, v: string) => string> = [
      (t, i, v) => setSlideComment(t, i, 'bg', v),
      (t, i, v) => setSlideComment(t, i, 'layout', v),
      (t, i) => removeSlideComment(t, i, 'layout'),
      (t, i, v) => setSpeakerNotes(t, i, v),
      (t, i, v) => _replaceSlideImage(t, i, v),
      (t, i, v) => setSlideVideo(t, i, v),
      (t, i) => removeSlideVideo(t, i),
    ];
    fc.assert(
      fc.property(fc.array(slideText, { minLength: 1, maxLength: 5 }), fc.nat(6), fc.nat(4), value, (slides, e, at, v) => {
        const text = deck('title: T\ntheme: paper', ...slides);
        const before = texts(text);
        const i = at % before.length;
        const after = texts(edits[e](text, i, v));
        // The edited slide may vanish only when the edit emptied it.
        const others = after.length === before.length ? after.filter((_, k) => k !== i) : after;
        expect(others).toEqual(before.filter((_, k) => k !== i));
        expect(texts(setFrontmatterKey(text, 'title', v))).toEqual(before);
        expect(texts(removeFrontmatterKey(text, 'theme'))).toEqual(before);
      }),
      // An empty piece before the last slide, whose only content the edit removes.
      { numRuns: 1500, examples: [[['<!-- layout: split -->', '---\n<!-- video: v -->'], 6, 3, ''], [['<!-- layout: split -->', '', '<!-- layout: split -->'], 2, 3, '-->']] },
    );
  });
});

describe('hashes, sidecar and slots', () => {
  const slide = (layout: string, title: string, bodyMarkdown: string) => ({ layout, title, bodyMarkdown });

  it('has the known hash values', () => {
    expect(fnv1a('')).toBe('ztntfp');
    expect(slideContentHash(slide('default', 'Hello', 'World'))).toBe('90paly');
    expect(slideStructureHash(slide('default', 'x', 'one\ntwo'))).toBe('6tj4fn');
    expect(splitSlideTextBlocks('- a\n\n  * b\n+ c\n1. d\n**bold**\n3.14 pi')).toEqual(['a', 'b', 'c', 'd', '**bold**', '3.14 pi']);
  });

  const html = '<div><h1 data-prism-slot="title">Old</h1><p data-prism-slot = \'body:0\'>a<b>x</b></p><div data-prism-slot="body:1"><div>in</div>b</div></div>';

  it('finds slot ranges across nested elements of the same name', () => {
    const r = findSlotRange(html, 'body:1')!;
    expect(html.slice(r.open, r.close)).toBe('<div>in</div>b');
    expect(findSlotRange(html, 'body:2')).toBeNull();
    expect(html.slice(findSlotRange(html, 'body:0')!.open, findSlotRange(html, 'body:0')!.close)).toBe('a<b>x</b>');
  });

  it.each([
    ['patches every slot, escaping the text', { title: 'New <T>', bodyMarkdown: '- a & b\n- b' }, 3],
    ['counts only slots that changed', { title: 'Old', bodyMarkdown: 'a<b>x</b>\n<div>in</div>b' }, 2],
  ])('%s', (_n, s, patched) => {
    const out = patchGenerativeText(html, s)!;
    expect(out.patched).toBe(patched);
    expect(out.html).toContain('data-prism-slot="title">' + s.title.replace('<', '&lt;').replace('>', '&gt;') + '</h1>');
  });

  it.each([
    ['a wanted slot is missing', { title: 'T', bodyMarkdown: 'a\nb\nc' }],
    ['body slots outnumber the blocks', { title: 'T', bodyMarkdown: 'a' }],
    ['nothing is wanted', { title: '', bodyMarkdown: '' }],
  ])('refuses to patch when %s', (_n, s) => {
    expect(patchGenerativeText(html, s)).toBeNull();
    expect(patchGenerativeText('<p>no slots</p>', { title: 'T', bodyMarkdown: '' })).toBeNull();
  });

  const sidecar = (version: 1 | 2, slides: RenderSidecar['slides']): RenderSidecar => ({ version, deckPath: 'd.md', updatedAt: '', slides });
  const twoSlides = parsePresentation(deck('title: T', '# First\n\nalpha', '# Second\n\nbeta\ngamma'));

  it('merges a version 2 sidecar by content hash, patching a slide whose text changed', () => {
    const [a, b] = twoSlides.slides;
    const design = '<section><h1 data-prism-slot="title">Second</h1><p data-prism-slot="body:0">beta</p><p data-prism-slot="body:1">gamma</p></section>';
    const sc = sidecar(2, {
      [slideContentHash(a)]: { hash: slideContentHash(a), renderPath: 'generative', html: '' },
      other: { hash: 'other', structureHash: slideStructureHash(b), renderPath: 'generative', html: design },
    });
    const merged = mergeSidecar(parsePresentation(deck('title: T', '# First\n\nalpha', '# Renamed\n\nbeta\ngamma')), sc);
    expect(merged.slides[0]).toMatchObject({ renderPath: 'generative' });
    expect(merged.slides[0].generativeHtml).toBeUndefined();
    expect(merged.slides[1]).toMatchObject({ renderPath: 'generative', isTextPatched: true });
    expect(merged.slides[1].generativeHtml).toContain('>Renamed</h1>');
    // One more bullet line changes the structure: the native layout again.
    const grown = mergeSidecar(parsePresentation(deck('title: T', '# First\n\nalpha', '# Renamed\n\nbeta\ngamma\ndelta')), sc);
    expect(grown.slides[1].renderPath).toBeUndefined();
  });

  it('an edit parses and merges only the slide it changed; the others stay the same objects', () => {
    const slides = (...titles: string[]) => deck('title: T', ...titles.map((t) => `# ${t}\n\nbody ${t}`));
    const before = parsePresentation(slides('A', 'B', 'C', 'D'));
    const sc = sidecar(2, { [slideContentHash(before.slides[1])]: { hash: slideContentHash(before.slides[1]), renderPath: 'generative', html: '<p>b</p>' } });
    const m1 = mergeSidecar(before, sc);
    const after = parsePresentation(slides('A', 'B', 'C2', 'D'));
    expect(after.slides.map((s, i) => s === before.slides[i])).toEqual([true, true, false, true]);
    expect(after.slides[2]).toMatchObject({ index: 2, title: 'C2' });
    const m2 = mergeSidecar(after, sc);
    expect(m2.slides.map((s, i) => s === m1.slides[i])).toEqual([true, true, false, true]);
    expect(m2.slides[1].generativeHtml).toBe('<p>b</p>');
    // A slide moved to another place is its own parse there; another sidecar merges anew.
    const moved = parsePresentation(slides('B', 'A', 'C2', 'D'));
    expect(moved.slides.map((s) => s.index)).toEqual([0, 1, 2, 3]);
    expect(moved.slides[0]).not.toBe(before.slides[1]);
    expect(mergeSidecar(moved, sc).slides[0].generativeHtml).toBe('<p>b</p>');
    const sc2 = sidecar(2, { [slideContentHash(after.slides[2])]: { hash: slideContentHash(after.slides[2]), renderPath: 'generative', html: '<p>c</p>' } });
    const m3 = mergeSidecar(after, sc2);
    expect(m3.slides[2].generativeHtml).toBe('<p>c</p>');
    expect(m3.slides[1].generativeHtml).toBeUndefined();
  });

  it('applies a version 1 entry to its slide number whatever the text; other paths are copied', () => {
    const merged = mergeSidecar(twoSlides, sidecar(1, { '2': { renderPath: 'generative', html: '<p>x</p>' }, '1': { renderPath: 'native', html: '' } }));
    expect(merged.slides[1].generativeHtml).toBe('<p>x</p>');
    expect(merged.slides[0].renderPath).toBe('native');
    expect(mergeSidecar(twoSlides, sidecar(2, {}))).toBe(twoSlides);
  });

  it.each([
    ['version 3', { version: 3, slides: {} }, false],
    ['no slides', { version: 2 }, false],
    ['an unknown top-level key', { version: 2, slides: {}, extra: 1 }, false],
    ['an unknown entry key', { version: 2, slides: { a: { renderPath: 'generative', html: '', script: 'x' } } }, false],
    ['an ill-typed gate', { version: 2, slides: { a: { renderPath: 'generative', html: '', gate: { repairRounds: '1', fixes: null } } } }, false],
    ['version 1', { version: 1, deckPath: 'd', updatedAt: 't', slides: { '1': { index: 1, renderPath: 'generative', html: '<p/>' } } }, true],
    ['version 2 with a gate', { version: 2, slides: { h: { hash: 'h', structureHash: 's', index: 1, renderPath: 'generative', html: '', source: 'generative', updatedAt: 't', gate: { repairRounds: 1, fixes: [{ gate: 2, page: 1, element: 'h1', issue: 'i', fix: 'f', severity: 'warn', corrected: '24px' }] } } } }, true],
  ])('decodes a sidecar with %s', (_n, value, ok) => {
    expect(decodeRenderSidecar(JSON.stringify(value)) !== null).toBe(ok);
  });
  it('decodes no text that is not JSON', () => expect(decodeRenderSidecar('{')).toBeNull());

  it('reports naked design values in order', () => {
    expect(
      findRuntimeNakedValues('<p style="color:#fff;background:rgba( 1,2,3,.5);margin:0px;padding:12px;font-family:Arial;top:-1.5px"><b style="font-family: var(--prism-font-body)">#abcdefgh</b></p>'),
    ).toEqual([
      { kind: 'color', value: '#fff' },
      { kind: 'rgb', value: 'rgba(' },
      { kind: 'px', value: '12px' },
      { kind: 'px', value: '-1.5px' },
      { kind: 'font-family', value: 'Arial' },
    ]);
  });
});

describe('Vized folder names', () => {
  it('makes deck ids and asset names', () => {
    expect(assetDeckId('My Deck (v2).MD')).toBe('My_Deck__v2_');
    expect(assetDeckId('中文 デッキ.md')).toBe('中文____');
    expect(assetDeckId('中文 デッキ.md', true)).toBe('中文_デッキ');
    expect(assetDeckId('x'.repeat(50) + '.md')).toHaveLength(40);
    expect(assetDeckId(null)).toBe('unknown');
    expect([drawerPhotoDeckId('Q3 review: growth & costs, north and south'), drawerPhotoDeckId('')]).toEqual(['Q3_review__growth___costs__nor', 'deck']);
    expect(chatDeckId('a b'.repeat(30))).toHaveLength(90);
    expect(assetFileName(2, 'd', 'unsplash', new Date('2025-01-02T03:04:05.678Z'), 'jpg')).toBe('slide_2_d_unsplash_2025-01-02T03-04-05-678Z.jpg');
    expect(['https://x/a/photo.JPG?w=1', 'https://x/a/b', 'https://x/a.webp', 'https://x/y.png.txt'].map(assetExtension)).toEqual(['jpg', 'png', 'webp', 'txt']);
  });

  it('repairs blob image comments with each slide\'s newest asset', () => {
    const text = deck('title: T', '# One\n<!-- image: blob:app://main/1 -->', '<!-- image: blob:app://main/2 -->\n<!-- image: blob:x -->\n# Two', '# Three');
    const names = [
      'slide_2_My_Deck_2025-01-01T00-00-00-000Z.png',
      'slide_2_My_Deck_2025-03-01T00-00-00-000Z.jpg',
      'slide_3_My_Deck_2025-03-01T00-00-00-000Z.jpg',
      'slide_2_Other_2026-03-01T00-00-00-000Z.jpg',
      'notes.txt',
    ];
    const { repaired, count } = repairBlobText(text, '/v', 'My Deck.md', names);
    expect(count).toBe(1);
    const slides = texts(repaired);
    expect(slides[0]).toBe('# One\n<!-- image: blob:app://main/1 -->');
    expect(slides[1]).toBe('<!-- image: /v/SARVOKETRA_Prism/assets/slide_2_My_Deck_2025-03-01T00-00-00-000Z.jpg -->\n'.repeat(2) + '# Two');
    expect(slides[2]).toBe('# Three');
    expect(repairBlobText('# A <!-- image: blob:x -->', '/v', 'My Deck.md', names)).toEqual({ repaired: '# A <!-- image: blob:x -->', count: 0 });
  });
});
