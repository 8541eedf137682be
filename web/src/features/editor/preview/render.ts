// Rendering of untrusted note text: Markdown through the page's one renderer (note
// profile), TeX through KaTeX (trust off), diagrams through mermaid (strict). Output is
// cached by source.
import katex from 'katex';
// KaTeX's look (and its faces) loads with the code that draws TeX, not with the first screen.
import 'katex/dist/katex.min.css';
import { vaultRoot } from '../../../base/paths';
import { renderMarkdown, sanitizeHtml, sanitizeSvg } from '../../../platform/render/markdown';

export function sanitize(html: string): string {
  return sanitizeHtml(html, 'note');
}

export function markdownToHtml(text: string): string {
  return renderMarkdown(text, 'note');
}

// One line of cell text: inline Markdown only (no paragraph wrapper).
export function inlineMarkdownToHtml(text: string): string {
  return renderMarkdown(text, 'note', { inline: true });
}

const texCache = new Map<string, string | null>();

// KaTeX's HTML, or null when the source cannot be rendered.
export function renderTex(tex: string, display: boolean): string | null {
  const key = (display ? 'D' : 'I') + tex;
  if (texCache.has(key)) return texCache.get(key)!;
  let out: string | null;
  try {
    out = katex.renderToString(tex, { displayMode: display, throwOnError: true, trust: false, strict: 'ignore', output: 'html' });
  } catch {
    out = null;
  }
  if (texCache.size > 2000) texCache.clear();
  texCache.set(key, out);
  return out;
}

const diagramCache = new Map<string, Promise<{ svg: string } | { error: string }>>();
let mermaidSeq = 0;

export function renderDiagram(source: string, theme: 'dark' | 'light'): Promise<{ svg: string } | { error: string }> {
  const key = theme + '\n' + source;
  let p = diagramCache.get(key);
  if (!p) {
    p = import('mermaid').then(async ({ default: mermaid }) => {
      mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', theme: theme === 'dark' ? 'dark' : 'default' });
      try {
        const { svg } = await mermaid.render(`sv-diagram-${++mermaidSeq}`, source);
        return { svg: sanitizeSvg(svg) };
      } catch (e) {
        return { error: e instanceof Error ? e.message : String(e) };
      }
    });
    diagramCache.set(key, p);
  }
  return p;
}

// Links open outside only for these schemes; file: links only inside the Vault.
export function externalLinkAllowed(url: string, vault: string | null): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (['http:', 'https:', 'mailto:', 'tel:'].includes(u.protocol)) return true;
  if (u.protocol === 'file:' && vault) {
    const p = decodeURIComponent(u.pathname);
    return !p.split('/').includes('..') && (p === vault || p.startsWith(`${vaultRoot(vault)}/`));
  }
  return false;
}

// Text to the clipboard: the asynchronous clipboard, else the copy command
// over a hidden field (the focus goes back where it was). Answers whether it worked.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const had = document.activeElement as HTMLElement | null;
    const field = document.createElement('textarea');
    field.value = text;
    field.style.cssText = 'position:fixed;left:-9999px;top:0';
    document.body.append(field);
    field.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    field.remove();
    had?.focus();
    return ok;
  }
}
