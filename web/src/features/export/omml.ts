// TeX as Office math: KaTeX writes the formula as MathML, and its elements map onto
// the DOCX writer's math components (runs, fractions, scripts, radicals, n-ary sums
// and integrals, limits). A formula with an element that has no such counterpart
// answers null, and the document shows its TeX as a code run instead: TeX is never
// written inside an Office math element, where Word would show the backslashes.
import katex from 'katex';
import {
  MathFraction,
  MathIntegral,
  MathLimitLower,
  MathLimitUpper,
  MathRadical,
  MathRun,
  MathSubScript,
  MathSubSuperScript,
  MathSum,
  MathSuperScript,
  type MathComponent,
} from 'docx';

class Unconvertible extends Error {}

// The n-ary operators the writer has (a sum and a single integral); others keep their
// limits as plain scripts around the sign.
const SUMS = new Set(['∑']);
const INTEGRALS = new Set(['∫']);
// Wrappers that only style or space their content.
const TRANSPARENT = new Set(['mrow', 'mstyle', 'mpadded', 'semantics', 'math', 'mphantom']);

function elements(node: Element): Element[] {
  return Array.from(node.children);
}

function text(el: Element): string {
  return (el.textContent ?? '').replace(/\u2061|\u2062|\u2063/g, '');
}

// The n-ary operator an element stands for (∑ with its limits written over and under it, or as scripts).
function naryOf(el: Element): { op: string; sub: Element | null; sup: Element | null } | null {
  const tag = el.localName;
  const kids = elements(el);
  const base = tag === 'mo' ? el : ['munderover', 'msubsup', 'munder', 'msub', 'mover', 'msup'].includes(tag) ? kids[0] : null;
  if (!base || base.localName !== 'mo') return null;
  const op = text(base).trim();
  if (!SUMS.has(op) && !INTEGRALS.has(op)) return null;
  if (tag === 'mo') return { op, sub: null, sup: null };
  if (tag === 'munderover' || tag === 'msubsup') return { op, sub: kids[1] ?? null, sup: kids[2] ?? null };
  if (tag === 'munder' || tag === 'msub') return { op, sub: kids[1] ?? null, sup: null };
  return { op, sub: null, sup: kids[1] ?? null };
}

function list(nodes: readonly Element[]): MathComponent[] {
  const out: MathComponent[] = [];
  for (let i = 0; i < nodes.length; i++) {
    const nary = naryOf(nodes[i]);
    if (nary) {
      // The operator takes what follows it in the same row as its body.
      const body = list(nodes.slice(i + 1));
      const opts = {
        children: body,
        ...(nary.sub ? { subScript: one(nary.sub) } : {}),
        ...(nary.sup ? { superScript: one(nary.sup) } : {}),
      };
      out.push(SUMS.has(nary.op) ? new MathSum(opts) : new MathIntegral(opts));
      break;
    }
    out.push(...one(nodes[i]));
  }
  return out;
}

function one(el: Element): MathComponent[] {
  const kids = elements(el);
  const arg = (k: number) => {
    if (!kids[k]) throw new Unconvertible(el.localName);
    return one(kids[k]);
  };
  switch (el.localName) {
    case 'mi':
    case 'mn':
    case 'mo':
    case 'mtext':
    case 'ms': {
      const t = text(el);
      return t ? [new MathRun(t)] : [];
    }
    case 'mspace':
      return [];
    case 'mfrac':
      return [new MathFraction({ numerator: arg(0), denominator: arg(1) })];
    case 'msqrt':
      return [new MathRadical({ children: list(kids) })];
    case 'mroot':
      return [new MathRadical({ children: arg(0), degree: arg(1) })];
    case 'msup':
      return [new MathSuperScript({ children: arg(0), superScript: arg(1) })];
    case 'msub':
      return [new MathSubScript({ children: arg(0), subScript: arg(1) })];
    case 'msubsup':
      return [new MathSubSuperScript({ children: arg(0), subScript: arg(1), superScript: arg(2) })];
    case 'mover':
      return [new MathLimitUpper({ children: arg(0), limit: arg(1) })];
    case 'munder':
      return [new MathLimitLower({ children: arg(0), limit: arg(1) })];
    case 'munderover':
      return [new MathLimitUpper({ children: [new MathLimitLower({ children: arg(0), limit: arg(1) })], limit: arg(2) })];
    case 'annotation':
    case 'annotation-xml':
      return [];
    default:
      if (TRANSPARENT.has(el.localName)) return list(kids.filter((k) => k.localName !== 'annotation'));
      throw new Unconvertible(el.localName);
  }
}

// The formula as Office math components, or null when it cannot be written so.
export function texToOfficeMath(tex: string, display: boolean): MathComponent[] | null {
  let mathml: string;
  try {
    mathml = katex.renderToString(tex, { displayMode: display, throwOnError: true, trust: false, strict: 'ignore', output: 'mathml' });
  } catch {
    return null;
  }
  const doc = new DOMParser().parseFromString(mathml, 'text/html');
  const math = doc.querySelector('math');
  if (!math) return null;
  try {
    const out = one(math);
    return out.length > 0 ? out : null;
  } catch (e) {
    if (e instanceof Unconvertible) return null;
    throw e;
  }
}
