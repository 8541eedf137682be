// The deck as one self-contained HTML page: every slide rendered responsive with its
// images embedded, shown one at a time by the page's own small script. The script is
// text written into the exported file; it never runs in the program. Charts are drawn
// here at export time and written as pictures, so the page needs no chart library.
import type { Presentation, Slide } from '../format/deck';
import { escapeHtml, renderSlideHtml } from '../render/slide-html';
import { themeCssVariables } from '../render/themes';
import type { ImageEmbedder } from './embed';
import { deckExportOptions, renderOptionsFor } from './options';

// Runs in the exported page only.
export const PAGE_SCRIPT = `(function(){
var slides=document.querySelectorAll('.slide');var counter=document.querySelector('.counter');var n=slides.length;var i=0;
function show(k){if(!n)return;i=Math.max(0,Math.min(n-1,k));for(var j=0;j<n;j++){slides[j].classList.toggle('active',j===i);}
if(counter)counter.textContent=(i+1)+' / '+n;}
function fit(){var s=Math.min(window.innerWidth/1920,window.innerHeight/1080);var g=document.querySelectorAll('.prism-generative');
for(var j=0;j<g.length;j++){g[j].style.transform='translate(-50%,-50%) scale('+s+')';}}
document.addEventListener('keydown',function(e){var k=e.key;
if(k==='ArrowRight'||k===' '){e.preventDefault();show(i+1);}else if(k==='ArrowLeft'){show(i-1);}
else if(k==='Home'){show(0);}else if(k==='End'){show(n-1);}
else if(k==='Escape'){if(document.fullscreenElement&&document.exitFullscreen)document.exitFullscreen();}
else if(k==='f'||k==='F'){if(document.documentElement.requestFullscreen)document.documentElement.requestFullscreen();}});
document.addEventListener('click',function(e){if(e.clientX>window.innerWidth/2)show(i+1);else show(i-1);});
window.addEventListener('resize',fit);fit();show(0);})();`;

const PAGE_CSS = `*{margin:0;padding:0;box-sizing:border-box}
html,body{width:100%;height:100%;background:#000;overflow:hidden}
.slide{position:absolute;inset:0;width:100vw;height:100vh}
.slide:not(.active){display:none!important}
.slide.active{display:grid;place-items:center;overflow:hidden}
.slide>.prism-generative{position:absolute!important;left:50%;top:50%;transform-origin:center center}
.counter{position:fixed;bottom:16px;right:24px;font:13px ui-monospace,Menlo,monospace;color:rgba(255,255,255,0.25);z-index:10;pointer-events:none}
ul{list-style:disc;padding-left:1.5em}
strong{font-weight:700}em{font-style:italic}
code{font-family:ui-monospace,Menlo,monospace;font-size:0.9em}
pre{background:rgba(0,0,0,0.3);padding:1em}
img{max-width:100%}`;

// Draws a slide's charts and answers each as a PNG data: URL, in document order ("" where
// a chart could not be drawn).
export type ChartPictures = (slide: Slide, index: number) => Promise<string[]>;

export interface HtmlExportOptions {
  embedder: ImageEmbedder;
  now?: Date;
  chartPictures?: ChartPictures;
}

const PNG_URL = /^data:image\/png;base64,[A-Za-z0-9+/]+=*$/;

// Every chart canvas of a slide's HTML in turn becomes its picture (keeping the canvas's
// class and style, filling its box); a canvas without a picture stays as it was.
export function chartsAsPictures(html: string, pictures: readonly string[]): string {
  const t = document.createElement('template');
  t.innerHTML = html;
  const canvases = Array.from(t.content.querySelectorAll('canvas[data-prism-chart]'));
  let changed = false;
  canvases.forEach((canvas, k) => {
    const src = pictures[k];
    if (!src || !PNG_URL.test(src)) return;
    const img = document.createElement('img');
    img.setAttribute('src', src);
    img.setAttribute('alt', 'Chart');
    img.setAttribute('data-prism-chart-picture', '');
    const cls = canvas.getAttribute('class');
    if (cls) img.setAttribute('class', cls);
    const style = (canvas.getAttribute('style') ?? '').trim().replace(/;?$/, ';');
    img.setAttribute('style', `${style === ';' ? '' : style}display:block;width:100%;height:100%;object-fit:contain`);
    canvas.replaceWith(img);
    changed = true;
  });
  return changed ? t.innerHTML : html;
}

// The images a slide shows: its main image, its background and the images its body and
// comments name, each embedded (or left out).
async function slideImages(slide: Slide, embedder: ImageEmbedder) {
  const [image, bg, ...rest] = await Promise.all([slide.image, slide.bgImage, ...(slide.imageUrls ?? [])].map((r) => embedder.embed(r)));
  return { image, bg, images: rest };
}

export async function exportDeckHtml(presentation: Presentation, themeId: string, options: HtmlExportOptions): Promise<string> {
  const o = deckExportOptions(presentation);
  const count = presentation.slides.length;
  const logoUrl = await options.embedder.embed(o.logoPath);
  const parts: string[] = [];
  for (const slide of presentation.slides) {
    const img = await slideImages(slide, options.embedder);
    const html = renderSlideHtml(slide, themeId, {
      ...renderOptionsFor(o, slide.index, count),
      mode: 'responsive',
      imageUrl: img.image,
      imageUrls: img.images,
      bgImageUrl: img.bg,
      logoUrl,
      now: options.now,
    });
    const drawn = options.chartPictures && html.includes('data-prism-chart') ? chartsAsPictures(html, await options.chartPictures(slide, slide.index)) : html;
    // Native and template slides are ".slide" elements already; a generated design is wrapped.
    parts.push(/^<section class="slide[ "]/.test(drawn) ? drawn : `<section class="slide">${drawn}</section>`);
  }
  const vars = Object.entries(themeCssVariables(themeId)).map(([k, v]) => `${k}:${v}`).join(';');
  const title = `${o.title || 'Untitled'} — PRISM`;
  return [
    '<!DOCTYPE html>',
    `<html lang="${escapeHtml(o.lang || 'en').replace(/"/g, '&quot;')}">`,
    '<head>',
    '<meta charset="UTF-8">',
    '<meta name="viewport" content="width=device-width,initial-scale=1">',
    '<meta http-equiv="Cache-Control" content="no-cache, no-store, must-revalidate">',
    '<meta http-equiv="Pragma" content="no-cache">',
    '<meta http-equiv="Expires" content="0">',
    `<title>${escapeHtml(title)}</title>`,
    `<style>:root{${vars}}\n${PAGE_CSS}</style>`,
    '</head>',
    '<body>',
    parts.join('\n'),
    `<div class="counter">1 / ${count}</div>`,
    `<script>${PAGE_SCRIPT}</script>`,
    '</body>',
    '</html>',
  ].join('\n');
}
