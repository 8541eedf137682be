// @vitest-environment jsdom
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { patchHtml } from './patch-html';

// The tree as innerHTML makes it, attributes in name order (their order does not count).
const shape = (n: Node): string => {
  if (n.nodeType !== Node.ELEMENT_NODE) return `${n.nodeType}:${JSON.stringify(n.nodeValue)}`;
  const e = n as Element;
  const attrs = Array.from(e.attributes, (a) => `${a.namespaceURI ?? ''}|${a.name}=${a.value}`).sort();
  return `<${e.namespaceURI}|${e.localName} ${attrs.join(' ')}>${Array.from(e.childNodes, shape).join('')}</>`;
};
const fresh = (html: string) => {
  const el = document.createElement('div');
  el.innerHTML = html;
  return shape(el);
};

// Small HTML trees of the kinds a slide holds.
const text = fc.constantFrom('', 'Title', 'Body text', 'a & b', ' ');
const attrs = fc.array(fc.tuple(fc.constantFrom('class', 'style', 'data-slot', 'title'), fc.constantFrom('x', 'y', 'left:1px', '')), { maxLength: 2 });
const open = (tag: string, a: [string, string][]) => `<${tag}${[...new Map(a)].map(([k, v]) => ` ${k}="${v}"`).join('')}>`;
const { tree } = fc.letrec((tie) => ({
  tree: fc.oneof(
    { depthSize: 'small' },
    text,
    fc.tuple(fc.constantFrom('div', 'span', 'p', 'h1', 'strong'), attrs, fc.array(tie('tree'), { maxLength: 3 })).map(([t, a, kids]) => `${open(t, a)}${(kids as string[]).join('')}</${t}>`),
    fc.tuple(fc.constantFrom('img', 'canvas', 'br'), attrs).map(([t, a]) => (t === 'canvas' ? `${open(t, a)}</canvas>` : open(t, a))),
    fc.constantFrom('<svg viewBox="0 0 4 4"><circle r="1"></circle></svg>', '<style>.a{color:red}</style>', '<!-- note -->'),
  ),
}));
const html = fc.array(tree, { maxLength: 4 }).map((parts) => parts.join(''));

describe('writing a surface again', () => {
  it('gives the children innerHTML would give, from any HTML to any other', () => {
    fc.assert(
      fc.property(html, html, (before, after) => {
        const el = document.createElement('div');
        el.innerHTML = before;
        patchHtml(el, after);
        expect(shape(el)).toBe(fresh(after));
      }),
      { numRuns: 400 },
    );
  });

  it('keeps the nodes that did not change, and makes a canvas new', () => {
    const slide = (title: string) => `<div class="slide"><h1 class="t">${title}</h1><div class="img" style="background-image:url(a.png)"></div><canvas data-chart="1"></canvas><p>Body</p></div>`;
    const el = document.createElement('div');
    patchHtml(el, slide('Old title'));
    const [h1, img, canvas, p] = ['h1', '.img', 'canvas', 'p'].map((s) => el.querySelector(s));
    const titleText = h1!.firstChild;
    patchHtml(el, slide('New title'));
    expect(shape(el)).toBe(fresh(slide('New title')));
    expect(el.querySelector('h1')).toBe(h1);
    expect(el.querySelector('h1')!.firstChild).toBe(titleText);
    expect(el.querySelector('.img')).toBe(img);
    expect(el.querySelector('p')).toBe(p);
    expect(el.querySelector('canvas')).not.toBe(canvas);
    // An attribute changed in place (a style set by the page since) goes back to the markup's.
    (el.querySelector('.img') as HTMLElement).style.opacity = '0.5';
    el.querySelector('h1')!.setAttribute('data-extra', '1');
    patchHtml(el, slide('New title'));
    expect(shape(el)).toBe(fresh(slide('New title')));
    expect(el.querySelector('.img')).toBe(img);
  });
});
