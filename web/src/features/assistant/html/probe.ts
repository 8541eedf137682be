// The instrumented page the quality gate renders: the page's own source with an
// error-capture script first in its head and the probe last in its body. The probe
// measures what a reader sees and posts one observation to the parent window.
import { htmlArtifactPolicy, type HtmlTheme } from './artifact';

export const OBSERVATION_TYPE = 'sarvoketra:html-quality-observation';

const CAPTURE = `(function(){var list=[];Object.defineProperty(window,'__sarvoketraHtmlQualityErrors',{value:list,configurable:false,writable:false});
function add(t){list.push(String(t).slice(0,240));}
window.addEventListener('error',function(e){add(e&&e.message?e.message:'page error');});
window.addEventListener('unhandledrejection',function(e){var r=e&&e.reason;add(r?(r.message||String(r)):'unhandled rejection');});})();`;

// Runs inside the frame; its parameters come in through P.
const PROBE = `(function(P){
var post=function(o){o.token=P.token;o.width=P.width;o.theme=P.theme;window.parent.postMessage({type:${JSON.stringify(OBSERVATION_TYPE)},observation:o},'*');};
function fold(s){return String(s).replace(/\\s+/g,' ').trim();}
function label(el,text){return (el.id?'#'+el.id:el.tagName.toLowerCase())+' \\u201c'+fold(text).slice(0,42)+'\\u201d';}
function uniq(a){var o=[];for(var i=0;i<a.length&&o.length<12;i++){if(o.indexOf(a[i])<0)o.push(a[i]);}return o;}
function hidden(el){for(var e=el;e&&e.nodeType===1;e=e.parentElement){var cs=getComputedStyle(e);
if(cs.display==='none'||cs.visibility==='hidden'||parseFloat(cs.opacity)===0||e.getAttribute('aria-hidden')==='true'||e.hasAttribute('hidden'))return true;}return false;}
function det(m){try{var x=new DOMMatrix(m);return Math.sqrt(Math.abs(x.a*x.d-x.b*x.c));}catch(_){return 1;}}
function scale(el){if(el instanceof SVGElement&&el.getScreenCTM){var c=el.getScreenCTM();return c?Math.sqrt(Math.abs(c.a*c.d-c.b*c.c)):1;}
var s=1;for(var e=el;e&&e.nodeType===1;e=e.parentElement){var cs=getComputedStyle(e);if(cs.transform&&cs.transform!=='none')s*=det(cs.transform);var z=parseFloat(cs.zoom);if(z>0)s*=z;}return s;}
function rgba(s){var m=/rgba?\\(([^)]+)\\)/.exec(s||'');if(!m)return null;var p=m[1].split(/[ ,\\/]+/).filter(Boolean).map(parseFloat);if(p.length<3||p.some(isNaN))return null;return [p[0],p[1],p[2],p.length>3?p[3]:1];}
function over(top,bot){var a=top[3]+bot[3]*(1-top[3]);if(a===0)return [255,255,255,0];return [0,1,2].map(function(i){return (top[i]*top[3]+bot[i]*bot[3]*(1-top[3]))/a;}).concat([a]);}
function lum(c){var f=function(v){v/=255;return v<=0.04045?v/12.92:Math.pow((v+0.055)/1.055,2.4);};return 0.2126*f(c[0])+0.7152*f(c[1])+0.0722*f(c[2]);}
function forceTheme(){var root=document.documentElement;root.dataset.sarvoketraQualityTheme=P.theme;root.style.colorScheme=P.theme;
var sheets=[].slice.call(document.styleSheets);sheets.forEach(function(sh){var rules;try{rules=sh.cssRules;}catch(_){return;}if(!rules)return;
var text='';for(var i=0;i<rules.length;i++){var r=rules[i];if(r.media&&/prefers-color-scheme/.test(r.media.mediaText)){
var want=r.media.mediaText.indexOf(P.theme)>=0;if(want){for(var j=0;j<r.cssRules.length;j++)text+=r.cssRules[j].cssText+'\\n';}}else text+=r.cssText+'\\n';}
var st=document.createElement('style');st.textContent=text;(document.head||root).appendChild(st);sh.disabled=true;});}
function run(){var W=P.width,narrow=W<=480,items=[],hard=[],comfort=[],coll=[],clip=[],contrast=[],unknown=[],touch=[],same=[];var smallest=null;
var walker=document.createTreeWalker(document.body||document.documentElement,NodeFilter.SHOW_TEXT);var n;
while((n=walker.nextNode())){var t=n.nodeValue;if(!t||!t.trim())continue;var el=n.parentElement;if(!el||el.closest('script,style,noscript,template')||hidden(el))continue;
var rg=document.createRange();rg.selectNodeContents(n);var boxes=[].slice.call(rg.getClientRects()).filter(function(b){return b.width>0.5&&b.height>0.5;});if(!boxes.length)continue;
var cs=getComputedStyle(el),size=parseFloat(cs.fontSize)*scale(el),lab=label(el,t);items.push({el:el,boxes:boxes,lab:lab});
if(smallest===null||size<smallest)smallest=size;var r2=function(v){return Math.round(v*100)/100;};
var min=narrow?11:10;if(size<min-0.01)hard.push(lab+': '+r2(size)+'px < '+min+'px');
else{var need=0;if(el.closest('button,a,input,select,textarea,label,[role=button],[role=link]'))need=narrow?15:14;else if(fold(t).length>=32&&el.closest('p,li,blockquote,article,main'))need=narrow?16:15;
if(need&&size<need-0.01)comfort.push(lab+': '+r2(size)+'px < '+need+'px comfort line');}
boxes.forEach(function(b){if(b.left<-1||b.right>W+1){if(clip.length<12)clip.push(lab+' leaves viewport');}
for(var a=el;a&&a!==document.body&&a.nodeType===1;a=a.parentElement){var ac=getComputedStyle(a),ar=a.getBoundingClientRect();
var hx=/hidden|clip/.test(ac.overflowX),hy=/hidden|clip/.test(ac.overflowY);
if((hx&&(b.left<ar.left-1||b.right>ar.right+1))||(hy&&(b.top<ar.top-1||b.bottom>ar.bottom+1))){if(clip.length<12)clip.push(lab+' clipped by '+a.tagName.toLowerCase()+(a.id?'#'+a.id:''));break;}}});
if(contrast.length<12&&unknown.length<12){var isSvg=el instanceof SVGElement;var fg=rgba(isSvg?cs.fill:cs.color);var complex=!fg||(isSvg&&cs.fill==='none');var chain=[];
for(var e=el;e&&e.nodeType===1;e=e.parentElement){var ec=getComputedStyle(e);if(ec.backgroundImage&&ec.backgroundImage!=='none')complex=true;chain.push(ec);}
if(complex)unknown.push(lab+': complex paint requires review');else{var bg=[255,255,255,1];for(var k=chain.length-1;k>=0;k--){var c=rgba(chain[k].backgroundColor);if(c)bg=over(c,bg);}
var alpha=fg[3];chain.forEach(function(ec){alpha*=parseFloat(ec.opacity);});if(isSvg)alpha*=parseFloat(cs.fillOpacity)||1;var col=over([fg[0],fg[1],fg[2],alpha],bg);
var l1=lum(col),l2=lum(bg),ratio=(Math.max(l1,l2)+0.05)/(Math.min(l1,l2)+0.05);var big=size>=24||(size>=18.66&&parseInt(cs.fontWeight,10)>=700);var req=big?3:4.5;
if(ratio<req-0.01)contrast.push(lab+': '+(Math.round(ratio*100)/100)+':1 < '+req+':1');}}}
var all=[];items.forEach(function(it){it.boxes.forEach(function(b){all.push({b:b,it:it});});});all.sort(function(x,y){return x.b.left-y.b.left;});
for(var i=0;i<all.length&&coll.length<12;i++){for(var j=i+1;j<all.length&&all[j].b.left<all[i].b.right-1;j++){var A=all[i],B=all[j];
if(A.it.el===B.it.el||A.it.el.contains(B.it.el)||B.it.el.contains(A.it.el))continue;
var ox=Math.min(A.b.right,B.b.right)-Math.max(A.b.left,B.b.left),oy=Math.min(A.b.bottom,B.b.bottom)-Math.max(A.b.top,B.b.top);
if(ox>1&&oy>1){coll.push(A.it.lab+' \\u00d7 '+B.it.lab);if(coll.length>=12)break;}}}
if(narrow){[].slice.call(document.querySelectorAll('button,a[href],input,select,textarea,[role=button],[role=link]')).forEach(function(c){if(touch.length>=12||hidden(c))return;var r=c.getBoundingClientRect();
if(r.width<44||r.height<44)touch.push((c.id?'#'+c.id:c.tagName.toLowerCase())+': '+Math.round(r.width)+'\\u00d7'+Math.round(r.height)+'px < 44\\u00d744px');});}
[].slice.call(document.querySelectorAll('iframe')).forEach(function(f){if(/allow-same-origin/i.test(f.getAttribute('sandbox')||''))same.push((f.id?'#'+f.id:'iframe')+' contains allow-same-origin');});
var sw=Math.max(document.documentElement.scrollWidth,document.body?document.body.scrollWidth:0);
post({text_count:items.length,smallest_size:smallest,hard:uniq(hard),comfort:uniq(comfort),collisions:uniq(coll),clipped:uniq(clip),contrast:uniq(contrast),contrast_unknown:uniq(unknown),
console_errors:uniq(window.__sarvoketraHtmlQualityErrors||[]),touch:uniq(touch),same_origin:uniq(same),overflow:Math.max(0,sw-W)});}
function start(){try{forceTheme();}catch(_){}
var fonts=document.fonts&&document.fonts.ready?document.fonts.ready:Promise.resolve();
Promise.race([fonts,new Promise(function(r){setTimeout(r,P.settle);})]).then(function(){requestAnimationFrame(function(){requestAnimationFrame(function(){setTimeout(function(){
try{run();}catch(e){post({error:String(e&&e.message||e).slice(0,240)});}},P.settle);});});});}
if(document.readyState==='complete')start();else window.addEventListener('load',start);
})`;

const safe = (script: string) => script.replace(/<\/script/gi, '<\\/script');

export interface ProbeParams {
  token: string;
  width: number;
  theme: HtmlTheme;
  settle: number;
}

export function buildInstrumentedSource(source: string, origins: string[], params: ProbeParams): string {
  const head =
    `<meta http-equiv="Content-Security-Policy" content="${htmlArtifactPolicy(origins, true).replace(/"/g, '&quot;')}">` +
    `<meta name="referrer" content="no-referrer"><script>${safe(CAPTURE)}</script>`;
  const probe = `<script>${safe(`${PROBE}(${JSON.stringify(params)});`)}</script>`;
  const open = /<head(?:\s[^>]*)?>/i.exec(source);
  let out = open ? source.slice(0, open.index + open[0].length) + head + source.slice(open.index + open[0].length) : head + source;
  const close = out.toLowerCase().lastIndexOf('</body');
  out = close >= 0 ? out.slice(0, close) + probe + out.slice(close) : out + probe;
  return out;
}
