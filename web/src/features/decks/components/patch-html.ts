// A surface's HTML written again after a change: the element's children are made what
// `innerHTML = html` would make them, but every node that is already the same (the same
// element with the same attributes, the same text) is kept. A small change of a slide
// then restyles, lays out and repaints only the nodes it changed, and an image already
// shown is not decoded again.

// Elements whose state is not all in their markup (a canvas's pixels, a frame's page, a
// field's value) are never kept: they are made new, as innerHTML would make them.
const FRESH = new Set(['CANVAS', 'IFRAME', 'VIDEO', 'AUDIO', 'INPUT', 'TEXTAREA', 'SELECT', 'OBJECT', 'EMBED']);

// The new HTML is parsed in a document of its own, where nothing loads or runs; the
// nodes taken from it are adopted into the page as they are put in.
let inert: Document | null = null;

export function patchHtml(el: Element, html: string): void {
  if (!el.firstChild) {
    el.innerHTML = html;
    return;
  }
  inert ??= document.implementation.createHTMLDocument('');
  const next = inert.createElementNS(el.namespaceURI, el.localName);
  next.innerHTML = html;
  patchChildren(el, next);
}

function same(a: Node, b: Node): boolean {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== Node.ELEMENT_NODE) return true;
  const x = a as Element;
  const y = b as Element;
  return x.localName === y.localName && x.namespaceURI === y.namespaceURI && !FRESH.has(x.tagName.toUpperCase());
}

function patchAttributes(a: Element, b: Element): void {
  for (const attr of Array.from(a.attributes)) {
    if (!b.hasAttributeNS(attr.namespaceURI, attr.localName)) a.removeAttributeNS(attr.namespaceURI, attr.localName);
  }
  for (const attr of Array.from(b.attributes)) {
    if (a.getAttributeNS(attr.namespaceURI, attr.localName) !== attr.value) a.setAttributeNS(attr.namespaceURI, attr.name, attr.value);
  }
}

function patchChildren(into: Node, from: Node): void {
  let old = into.firstChild;
  let nu = from.firstChild;
  while (nu) {
    const following = nu.nextSibling;
    if (old && same(old, nu)) {
      if (old.nodeType === Node.ELEMENT_NODE) {
        patchAttributes(old as Element, nu as Element);
        patchChildren(old, nu);
      } else if (old.nodeValue !== nu.nodeValue) {
        old.nodeValue = nu.nodeValue;
      }
      old = old.nextSibling;
    } else if (old) {
      const after = old.nextSibling;
      into.replaceChild(nu, old);
      old = after;
    } else {
      into.appendChild(nu);
    }
    nu = following;
  }
  while (old) {
    const after = old.nextSibling;
    into.removeChild(old);
    old = after;
  }
}
