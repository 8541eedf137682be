// The self-contained HTML document that the headless browser prints: the note
// as HTML (math as MathML), the print foundation, the template's style sheet,
// a screen view of the paper, and the paged-media library with its start-up.
import pagedSource from '/node_modules/pagedjs/dist/paged.js?raw';
import { renderMarkdown } from '../../platform/render/markdown';
import { hasRawHtml } from './request';
import { isTemplateId, paper, templateCss, templateMargins, unknownTemplateMessage, usesDropCap, type TemplateId } from './templates';

export const RAW_HTML_OFFLINE = '[Codex] Raw HTML is not allowed in offline export.';

export interface PdfHtmlOptions {
  templateId: string;
  markdown: string;
  paperSize?: string;
  title: string;
  author: string;
  date: string;
  lang?: string;
  offlineOnly: boolean;
}

export function markdownToExportHtml(markdown: string, offline: boolean): string {
  return renderMarkdown(markdown, 'export', { offline });
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

function cssString(text: string): string {
  return `"${text.replace(/[\\"]/g, '\\$&').replace(/[\n\r\f]/g, ' ').replace(/</g, '\\3c ')}"`;
}

// The style sheet without anything fetched from the network.
export function offlineCss(css: string): string {
  return css
    .replace(/@import\s+(?:url\(\s*)?["']?\s*https?:[^;]*;/gi, '')
    .replace(/url\(\s*(["']?)\s*https?:[^)]*\)/gi, 'none');
}

function printFoundation(pageSize: string): string {
  return `
@page { size: ${pageSize}; }
*, *::before, *::after { box-sizing: border-box; }
html { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
h1, h2, h3, h4, h5, h6 { break-after: avoid; page-break-after: avoid; }
table, figure, img, pre, blockquote, .sv-math { break-inside: avoid; page-break-inside: avoid; }
img, svg { max-width: 100%; height: auto; }
table { border-collapse: collapse; width: 100%; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; }
h1, h2, h3, h4, h5, h6, [data-split-from] { text-align-last: auto !important; }
`;
}

function screenPaper(widthMm: number, heightMm: number, m: { top: number; right: number; bottom: number; left: number }): string {
  return `
html:not(.sv-paged) { background: #8a8d91; }
html:not(.sv-paged) body { width: ${widthMm}mm; min-height: ${heightMm}mm; margin: 24px auto; padding: ${m.top}mm ${m.right}mm ${m.bottom}mm ${m.left}mm; background: #fff; box-shadow: 0 2px 14px rgba(0,0,0,.35); }
.pagedjs_pages { background: #8a8d91; padding: 24px 0; }
.pagedjs_page { background: #fff; margin: 0 auto 24px; box-shadow: 0 2px 14px rgba(0,0,0,.35); }
@media print { .pagedjs_pages { background: none; padding: 0; } .pagedjs_page { margin: 0; box-shadow: none; } }
`;
}

// Paginates after the fonts are ready and two paint frames (or two 250 ms
// timers, whichever comes first), and publishes the outcome on the window.
const PAGED_STARTUP = `
(function () {
  var state = { stage: 'waiting', errors: [] };
  window.__sarvoketraPagedState = state;
  function frame() {
    return new Promise(function (done) {
      var settled = false;
      var finish = function () { if (!settled) { settled = true; done(); } };
      var paint = window.__sarvoketraFrame || requestAnimationFrame;
      paint(function () { paint(finish); });
      setTimeout(function () { setTimeout(finish, 250); }, 250);
    });
  }
  window.__sarvoketraPagedReady = new Promise(function (resolve) {
    var start = function () {
      (document.fonts && document.fonts.ready ? document.fonts.ready : Promise.resolve()).then(frame).then(function () {
        state.stage = 'paginating';
        document.documentElement.classList.add('sv-paged');
        return new window.Paged.Previewer().preview();
      }).then(function (flow) {
        state.stage = 'done';
        state.pages = flow && flow.total;
        resolve(state);
      }, function (e) {
        document.documentElement.classList.remove('sv-paged');
        state.stage = 'failed';
        state.errors.push(String(e && e.message || e));
        resolve(state);
      });
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
  });
})();
`;

// The layout library schedules its work on idle callbacks and animation frames.
// A headless print gives the page a fixed budget of virtual time, in which
// frames come too rarely for a long document (it was printed half laid out);
// zero-delay timers keep the whole pagination within the budget. The page's own
// frame wait keeps the real frames.
const TIMERS_FOR_FRAMES = `
window.__sarvoketraFrame = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = function (cb) { return setTimeout(function () { cb(performance.now()); }, 0); };
window.cancelAnimationFrame = function (id) { clearTimeout(id); };
window.requestIdleCallback = function (cb) {
  return setTimeout(function () { cb({ didTimeout: false, timeRemaining: function () { return 50; } }); }, 0);
};
window.cancelIdleCallback = function (id) { clearTimeout(id); };
`;

const DROP_CAP = `
(function () {
  var p = document.querySelector('.sv-first-paragraph');
  if (!p || !document.body.classList.contains('sv-drop-cap-on')) return;
  var walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
  var node = walker.nextNode();
  while (node && !/\\S/.test(node.nodeValue)) node = walker.nextNode();
  if (!node || (node.parentNode !== p)) return;
  var text = node.nodeValue.replace(/^\\s+/, '');
  var first = Array.from(text)[0];
  if (!first || !/\\p{L}/u.test(first)) return;
  var span = document.createElement('span');
  span.className = 'sv-drop-cap';
  span.textContent = first;
  node.nodeValue = text.slice(first.length);
  p.insertBefore(span, node);
})();
`;

export function buildHtmlDocument(parts: {
  templateId: TemplateId;
  bodyHtml: string;
  paperSize: string;
  title: string;
  author: string;
  date: string;
  lang: string;
  offlineOnly: boolean;
}): string {
  const size = paper(parts.paperSize);
  const css = parts.offlineOnly ? offlineCss(templateCss(parts.templateId)) : templateCss(parts.templateId);
  const vars = `:root { --doc-title: ${cssString(parts.title)}; --doc-author: ${cssString(parts.author)}; --doc-date: ${cssString(parts.date)}; --page-size: ${size.css}; }`;
  const script = (src: string) => `<script>${src.replace(/<\/(script)/gi, '<\\/$1')}</script>`;
  return `<!DOCTYPE html>
<html lang="${escapeHtml(parts.lang)}">
<head>
<meta charset="utf-8">
<title>${escapeHtml(parts.title)}</title>
<style>${vars}</style>
<style>${printFoundation(size.css)}</style>
<style>${css}</style>
<style media="screen">${screenPaper(size.widthMm, size.heightMm, templateMargins(parts.templateId))}</style>
</head>
<body class="${usesDropCap(parts.templateId) ? 'sv-drop-cap-on' : ''}">
<main class="sv-document">
${parts.bodyHtml}
</main>
${script(DROP_CAP)}
${script(TIMERS_FOR_FRAMES)}
${script(pagedSource)}
${script(PAGED_STARTUP)}
</body>
</html>
`;
}

export function renderPdfHtml(options: PdfHtmlOptions): string {
  if (options.offlineOnly && hasRawHtml(options.markdown)) throw new Error(RAW_HTML_OFFLINE);
  if (!isTemplateId(options.templateId)) throw new Error(unknownTemplateMessage(options.templateId));
  return buildHtmlDocument({
    templateId: options.templateId,
    bodyHtml: markdownToExportHtml(options.markdown, options.offlineOnly),
    paperSize: options.paperSize ?? 'a4',
    title: options.title,
    author: options.author,
    date: options.date,
    lang: options.lang ?? 'en',
    offlineOnly: options.offlineOnly,
  });
}
