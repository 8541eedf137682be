// @vitest-environment jsdom
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import xssTable from '../../../../test-support/xss-table.json';
import { cleanSlideCss, sanitizeSlideHtml } from '../../../platform/render/slide';
import { parseSlide, type Slide } from '../format/deck';
import { getLayout, LAYOUTS } from '../layouts/registry';
import { closePartialHtml, generativeSlideDropsImage, renderSlideHtml } from './slide-html';
import { getTheme, resolveThemeAlias, themeCssVariables, themeTokenSet, THEME_IDS, mixColor } from './themes';
import { configureVideoHosts, extractVideoId, videoEmbedUrl, videoThumbnailUrl, videoWatchUrl } from './video';

const slide = (text: string, extra: Partial<Slide> = {}): Slide => ({ ...parseSlide(text, 0), ...extra });
const dom = (html: string) => {
  const t = document.createElement('template');
  t.innerHTML = html;
  return t.content;
};

describe('themes', () => {
  it('has fourteen themes; aliases and unknown ids fall back', () => {
    expect(THEME_IDS).toHaveLength(14);
    expect(getTheme('business').id).toBe('paper');
    expect(getTheme('void').id).toBe('noir');
    expect(getTheme('nonexistent').id).toBe('obsidian');
    expect(getTheme('constructor').id).toBe('obsidian');
    expect(resolveThemeAlias('moodboard')).toBe('obsidian');
    expect(getTheme('editorial').spacing).toEqual({ slidePadding: '84px', titleGap: '20px', contentGap: '14px' });
  });

  it('builds the token set and its CSS variables', () => {
    const tokens = themeTokenSet('dusk');
    expect(tokens.colors).toMatchObject({ bg_primary: '#0F1B2D', bg_surface: '#F7F7FF', text_secondary: '#8B96AD', chart_palette: ['#7B78FF', '#4FD1C5', '#38BDF8', '#A78BFA', '#22D3EE'] });
    expect(tokens.typography.sizes.hero).toBe('162px');
    const vars = themeCssVariables('brutalist');
    expect(vars).toMatchObject({
      '--prism-color-accent': '#CCFF00',
      '--prism-color-chart-4': '#FF7A00',
      '--prism-size-h1': '72px',
      '--prism-space-144': '144px',
      '--prism-space-slide-padding': '72px',
      '--prism-line-height-display': '1.05',
      '--prism-radius-md': '8px',
    });
    expect(vars['--prism-font-display']).toMatch(/^'Archivo Black'/);
    expect(mixColor('#000000', 0.5)).toBe('#808080');
    expect(mixColor('#FFFFFF', -0.18)).toBe('#D1D1D1');
  });
});

describe('video links', () => {
  it.each([
    ['https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=3', 'dQw4w9WgXcQ'],
    ['https://youtu.be/dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['https://www.youtube.com/embed/dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['https://youtube.com/shorts/dQw4w9WgXcQ?x=1', 'dQw4w9WgXcQ'],
    ['https://evil.example/watch?v=dQw4w9WgXcQ', null],
    ['javascript:alert(1)//youtu.be/dQw4w9WgXcQ', null],
    ['https://youtu.be/short', null],
  ])('%s', (link, id) => expect(extractVideoId(link)).toBe(id));
  it('takes its hosts from the setting, keeping the defaults for anything malformed', () => {
    configureVideoHosts({ short: ['v.example'], embed: 'play.example', image: 'img.example', watch: 'not a list' });
    expect(extractVideoId('https://v.example/abcdefghijk')).toBe('abcdefghijk');
    expect(extractVideoId('https://youtu.be/abcdefghijk')).toBeNull();
    expect(extractVideoId('https://www.youtube.com/watch?v=abcdefghijk')).toBe('abcdefghijk');
    expect(videoEmbedUrl('abcdefghijk')).toMatch(/^https:\/\/play\.example\/embed\//);
    configureVideoHosts(null);
    expect(extractVideoId('https://youtu.be/abcdefghijk')).toBe('abcdefghijk');
  });
  it('builds the service addresses', () => {
    expect(videoEmbedUrl('abcdefghijk')).toBe('https://www.youtube-nocookie.com/embed/abcdefghijk?rel=0&modestbranding=1&enablejsapi=1');
    expect(videoThumbnailUrl('abcdefghijk')).toMatch(/\/vi\/abcdefghijk\/hqdefault\.jpg$/);
    expect(videoWatchUrl('abcdefghijk')).toBe('https://www.youtube.com/watch?v=abcdefghijk');
  });
});

describe('renderSlideHtml', () => {
  it('splits a two-column slide with five blocks three and two', () => {
    const html = renderSlideHtml(slide('<!-- layout: two-column -->\n# T\n\na\n\nb\n\nc\n\nd\n\ne'), 'paper');
    const cols = Array.from(dom(html).querySelectorAll('.prism-column')).map((c) => c.textContent);
    expect(cols).toEqual(['abc', 'de']);
  });

  it('shows no eyebrow on a cover-stack slide with one block', () => {
    const one = dom(renderSlideHtml(slide('<!-- layout: cover-stack -->\n# Big\n\nOnly subtitle'), 'noir'));
    expect(one.querySelector('.prism-eyebrow')).toBeNull();
    expect(one.querySelector('.prism-body')!.textContent).toBe('Only subtitle');
    const two = dom(renderSlideHtml(slide('<!-- layout: cover-stack -->\n# Big\n\n**Chapter** `1`\n\nSub'), 'noir'));
    expect(two.querySelector('.prism-eyebrow')!.textContent).toBe('Chapter 1');
  });

  it('scales design sizes by the font scale in fixed mode and clamps in responsive mode', () => {
    const fixed = dom(renderSlideHtml(slide('<!-- layout: title-only -->\n# Hello'), 'paper', { fontScale: 1.3 }));
    expect((fixed.querySelector('.prism-title') as HTMLElement).style.fontSize).toBe('140px');
    const resp = dom(renderSlideHtml(slide('<!-- layout: title-only -->\n# Hello'), 'paper', { mode: 'responsive', fontScale: 1.3 }));
    expect((resp.querySelector('.prism-title') as HTMLElement).style.fontSize).toBe('clamp(36px, 4.5vw, 83px)');
    expect(resp.querySelector('section.slide')).not.toBeNull();
  });

  it('lays the default slide body across the row, or beside its image', () => {
    const plain = dom(renderSlideHtml(slide('# T\n\nbody'), 'paper'));
    expect((plain.querySelector('.prism-body') as HTMLElement).style.flex).toMatch(/^1/);
    const withImage = dom(renderSlideHtml(slide('<!-- image: a.png -->\n# T\n\nbody'), 'paper', { imageUrl: 'blob:app://main/1' }));
    expect((withImage.querySelector('.prism-body') as HTMLElement).style.width).toBe('55%');
    expect(withImage.querySelector('.prism-image')).not.toBeNull();
  });

  it('fills the first title slot of a template with the first block when the slide has no title', () => {
    const html = renderSlideHtml(slide('<!-- layout: title-body_001 -->\nFirst block\n\nSecond block'), 'paper');
    const slots = dom(html).querySelectorAll('[data-slot]');
    expect(slots[0].textContent).toBe('First block');
    expect(slots[1].textContent).toBe('Second block');
  });

  it('shows placeholders in empty text slots with their indices, and marks autoshrink', () => {
    const html = renderSlideHtml(slide('<!-- layout: team_078 -->\n# Team'), 'paper');
    const empty = Array.from(dom(html).querySelectorAll('[data-slot-idx]')).map((e) => [e.getAttribute('data-slot-idx'), e.getAttribute('data-slot-ph')]);
    expect(empty.slice(0, 3)).toEqual([['0', 'Bio'], ['1', 'Bio 2'], ['3', 'Name / role']]);
    expect(dom(html).querySelector('[data-slot="title"]')!.getAttribute('data-autoshrink')).toBe('true');
  });

  it('shows header markup as text', () => {
    const html = renderSlideHtml(slide('# T'), 'paper', { header_leading: 'custom:<b>x</b>', footer_trailing: 'slide_no', slideIndex: 4 });
    const d = dom(html);
    expect(d.querySelector('.prism-header')!.textContent).toBe('<b>x</b>');
    expect(d.querySelector('.prism-header b')).toBeNull();
    expect(d.querySelector('.prism-footer')!.textContent).toBe('5');
    expect(renderSlideHtml(slide('# T'), 'paper', { header_leading: 'empty' })).not.toContain('prism-header');
  });

  it('renders themes by alias', () => {
    expect(renderSlideHtml(slide('# T'), 'business')).toContain('background-color:#FFFFFF');
    expect(renderSlideHtml(slide('# T'), 'nonexistent')).toContain('background-color:#0A0A0A');
  });

  it('fills the image slots of a generated design and keeps its remote addresses out', () => {
    const s = slide('# T', {
      renderPath: 'generative',
      imageFit: 'contain',
      generativeHtml: '<div><img data-prism-image-slot="0" src="https://evil.example/x.png"><img data-prism-image-slot="1"><a href="https://evil.example">x</a><div style="background:url(https://evil.example/b.png)">b</div></div>',
    });
    const d = dom(renderSlideHtml(s, 'paper', { imageUrl: 'blob:app://main/a', imageUrls: ['blob:app://main/a', 'https://images.example/b.png'] }));
    const imgs = Array.from(d.querySelectorAll('img')).map((i) => i.getAttribute('src'));
    expect(imgs).toEqual(['blob:app://main/a', 'https://images.example/b.png']);
    expect(d.querySelector('img')!.getAttribute('style')).toContain('object-fit:contain');
    expect(d.querySelector('a')!.hasAttribute('href')).toBe(false);
    expect(d.querySelector('.prism-generative')!.innerHTML).not.toContain('evil.example');
    expect(generativeSlideDropsImage({ ...s, image: 'a.png', generativeHtml: '<p>x</p>' })).toBe(true);
    expect(generativeSlideDropsImage({ ...s, image: 'a.png' })).toBe(false);
    expect(renderSlideHtml(slide('# T', { renderPath: 'generative' }), 'paper')).toContain('正在生成…');
  });

  it('puts the image title on the video panel of a split slide', () => {
    const d = dom(renderSlideHtml(slide('<!-- layout: split -->\n<!-- video: https://youtu.be/abcdefghijk -->\n<!-- image-title: Launch film -->\n# T'), 'paper'));
    expect(d.querySelector('.prism-video .prism-image-title')!.textContent).toBe('Launch film');
  });

  it('adds the video player after the clean-up in responsive mode only', () => {
    const s = slide('<!-- layout: split -->\n<!-- video: https://youtu.be/abcdefghijk -->\n# T');
    expect(renderSlideHtml(s, 'paper', { mode: 'responsive' })).toContain('<iframe src="https://www.youtube-nocookie.com/embed/abcdefghijk?rel=0&amp;modestbranding=1&amp;enablejsapi=1"');
    const fixed = renderSlideHtml(s, 'paper');
    expect(fixed).not.toContain('<iframe');
    expect(fixed).toContain('hqdefault.jpg');
  });

  it('draws every layout in every theme without failing', { timeout: 120_000 }, () => {
    const cases = [...Object.keys(LAYOUTS), 'blank', 'nope'].map((id, i) => [id, THEME_IDS[i % THEME_IDS.length]]);
    for (const [id, theme] of cases) {
      const html = renderSlideHtml(slide(`<!-- layout: ${id} -->\n# Title\n\nOne\n\nTwo`), theme);
      expect(html.startsWith('<div class="slide')).toBe(true);
    }
    expect(getLayout('nope').id).toBe('default');
  });
});

describe('closePartialHtml', () => {
  it.each([
    ['an unfinished tag', '<div><p>Hello</p><sp', '<div><p>Hello</p>'],
    ['an open style with a rule', '<style>.a{color:red}.b{col', '<style>.a{color:red}</style>'],
    ['an open style without a rule', '<p>x</p><style>.a{col', '<p>x</p><style></style>'],
    ['a closed style', '<style>.a{}</style><p>x', '<style>.a{}</style><p>x'],
  ])('%s', (_n, partial, want) => expect(closePartialHtml(partial)).toBe(want));
});

describe('the strict slide clean-up', () => {
  it.each([
    ['<a href="javascript:alert(1)">x</a>', (d: DocumentFragment) => !d.querySelector('a')!.hasAttribute('href')],
    ['<iframe srcdoc="<script>parent.x=1</script>"></iframe>', (d: DocumentFragment) => !d.querySelector('iframe')],
    ['<meta http-equiv="refresh" content="0;url=https://evil.example">', (d: DocumentFragment) => !d.querySelector('meta')],
    ['<object data="x.swf"></object><embed src="x">', (d: DocumentFragment) => !d.querySelector('object,embed')],
    ['<svg><a href="https://evil.example"><text>x</text></a><use href="#ok"/></svg>', (d: DocumentFragment) => d.querySelector('svg a')?.hasAttribute('href') === false],
    ['<div style="background:url(javascript:alert(1))">x</div>', (d: DocumentFragment) => !d.querySelector('div')!.getAttribute('style')?.includes('javascript')],
    ['<style>@import "https://evil.example/x.css"; body{color:red}</style>', (d: DocumentFragment) => !d.querySelector('style')!.textContent!.includes('@import')],
    ['<div style="background:u\\72l(https://evil.example)">x</div>', (d: DocumentFragment) => !d.querySelector('div')!.hasAttribute('style')],
    ['<form action="https://evil.example"><input></form>', (d: DocumentFragment) => !d.querySelector('form')],
    ['<base href="https://evil.example/">', (d: DocumentFragment) => !d.querySelector('base')],
    ['<img src="blob:app://main/x" srcset="javascript:1 1x">', (d: DocumentFragment) => d.querySelector('img')!.getAttribute('src') === 'blob:app://main/x' && !d.querySelector('img')!.hasAttribute('srcset')],
  ])('%s', (html, ok) => {
    expect(ok(dom(sanitizeSlideHtml(html)))).toBe(true);
  });

  it('keeps no remote address in cloud-made HTML, CSS included', () => {
    expect(cleanSlideCss('background:url(https://x/y.png)', 'cloud')).toBe('background:none');
    expect(cleanSlideCss('background:url("data:image/png;base64,AA")', 'cloud')).toContain('data:image/png');
    expect(cleanSlideCss('background:url(https://x/y.png)', 'deck')).toContain('https://x/y.png');
    const d = dom(sanitizeSlideHtml('<img src="https://x/y.png"><a href="https://x">l</a><a href="#s">s</a>', 'cloud'));
    expect(d.querySelector('img')!.hasAttribute('src')).toBe(false);
    expect(d.querySelectorAll('a')[0].hasAttribute('href')).toBe(false);
    expect(d.querySelectorAll('a')[1].getAttribute('href')).toBe('#s');
  });

  const hostile = [
    ...(xssTable as string[]),
    '<svg><script href="data:text/javascript,alert(1)"></script></svg>',
    '<a href="  jav&#x09;ascript:alert(1)">x</a>',
    '<img src=x onerror=alert(1)>',
    '<div onmouseover="alert(1)">x</div>',
    '<iframe src="https://evil.example"></iframe>',
    '<embed src="https://evil.example/x">',
    '<frameset><frame src="javascript:alert(1)"></frameset>',
    '<math><maction actiontype="statusline" xlink:href="javascript:alert(1)">x</maction></math>',
    '<svg><animate attributeName="href" values="javascript:alert(1)"/><a><text>t</text></a></svg>',
    '<div style="background-image:url(&quot;javascript:alert(1)&quot;)">x</div>',
    '<!-- layout: x --><script>alert(1)</script>',
    '`<script>` in code',
  ];

  function assertInert(html: string) {
    const d = dom(html);
    for (const el of Array.from(d.querySelectorAll('*'))) {
      expect(['script', 'iframe', 'frame', 'object', 'embed', 'form', 'meta', 'link', 'base']).not.toContain(el.tagName.toLowerCase());
      for (const a of Array.from(el.attributes)) {
        expect(a.name.startsWith('on'), `${el.tagName} ${a.name}`).toBe(false);
        const carriesUrl = /^(?:href|xlink:href|src|srcset|action|formaction|data|poster|background|style)$/.test(a.name);
        expect(carriesUrl && /(?:javascript|vbscript|data:text)/i.test(a.value.replace(/[\u0000-\u0020]/g, '')), `${el.tagName} ${a.name}=${a.value}`).toBe(false);
        if (a.name === 'style') expect(/url\(\s*['"]?(?!blob:|data:image\/|https?:)/i.test(a.value.replace(/url\(\s*['"]?\s*['"]?\s*\)/g, '')), a.value).toBe(false);
      }
    }
  }

  it('slides built from hostile fragments carry nothing that runs (property)', () => {
    const ids = [...Object.keys(LAYOUTS), 'blank'];
    fc.assert(
      fc.property(
        fc.constantFrom(...ids),
        fc.constantFrom(...THEME_IDS),
        fc.array(fc.constantFrom(...hostile), { minLength: 1, maxLength: 4 }),
        fc.constantFrom('title', 'body', 'generated', 'header', 'image'),
        fc.boolean(),
        (layout, theme, parts, where, responsive) => {
          const frag = parts.join('\n\n');
          const text = where === 'title' ? `<!-- layout: ${layout} -->\n# ${frag.replace(/\n/g, ' ')}\n\nx` : `<!-- layout: ${layout} -->\n# T\n\n${frag}`;
          const s = slide(text, where === 'generated' ? { renderPath: 'generative', generativeHtml: frag } : where === 'image' ? { image: frag, imageTitle: frag, imageAlt: frag } : {});
          const html = renderSlideHtml(s, theme, {
            mode: responsive ? 'responsive' : 'fixed',
            header_leading: where === 'header' ? `custom:${frag}` : undefined,
            imageUrl: where === 'image' ? frag : undefined,
            bgImageUrl: where === 'image' ? `javascript:alert(1)` : undefined,
          });
          assertInert(html);
        },
      ),
      { numRuns: 200 },
    );
    // Each run cleans several whole slides; a loaded machine needs the time.
  }, 120_000);
});
