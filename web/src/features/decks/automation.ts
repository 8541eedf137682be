// Entry points of the deck studio for the end-to-end tests and the benchmark (loaded
// only under automation): open a deck in the studio, wait until its slides are
// painted, look into the slides' shadow roots, download an image, time the light table.
import { useAppStore } from '../../workbench';
import { _downloadImageToLocal, type DownloadOptions } from './folder/files';
import { renderSlideHtml } from './render/slide-html';
import { THEME_FONT_FAMILIES } from './fonts';
import { useVized } from './state';
import { engine } from '../../workbench';
import { nonEmptySlideRanges, slideContentStart } from './script/logic';

const frame = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)));

function surfaces(): HTMLElement[] {
  return Array.from(document.querySelectorAll<HTMLElement>('#prism-light-table [data-prism-surface]'));
}

// Until every slide of the open deck is on the light table, scaled, with its images
// and the theme's fonts loaded.
export async function waitPainted(limitMs = 20000): Promise<{ slides: number; painted: number; fonts: Record<string, boolean> }> {
  const want = useVized.getState().presentation?.slides.length ?? 0;
  const deadline = performance.now() + limitMs;
  let painted = 0;
  while (performance.now() < deadline) {
    const all = surfaces();
    painted = all.filter((s) => {
      const box = s.shadowRoot?.querySelector<HTMLElement>('.prism-box');
      return !!box && box.style.visibility === 'visible' && box.childElementCount > 0;
    }).length;
    if (all.length === want && painted === want) break;
    await frame();
  }
  await document.fonts.ready;
  await new Promise((r) => setTimeout(r, 300));
  await document.fonts.ready;
  // A family counts as loaded when any of its faces (weight, style) has loaded.
  const faces = Array.from(document.fonts as unknown as Iterable<FontFace>);
  const fonts = Object.fromEntries(THEME_FONT_FAMILIES.map((f) => [f, faces.some((face) => face.family.replace(/["']/g, '') === f && face.status === 'loaded')]));
  return { slides: want, painted, fonts };
}

// The deck opens on the light table of the editor (the slides side by side).
export async function openDeckInStudio(path: string): Promise<{ ok: boolean; error: string | null }> {
  useVized.getState().setEditorState('light-table');
  useAppStore.getState().setActivePanel('prism');
  const ok = await useVized.getState().openDeckFile(path);
  useVized.getState().setEditorState('light-table');
  // The tests tile a whole deck on one screen: as many columns as fit, not the zoom's
  // count, set before the table is first laid out when it is there already.
  await Promise.resolve();
  for (let i = 0; i < 200; i++) {
    const table = document.querySelector<HTMLElement>('#prism-light-table');
    if (table) {
      table.style.gridTemplateColumns = 'repeat(auto-fill, minmax(300px, 1fr))';
      break;
    }
    await frame();
  }
  return { ok, error: useVized.getState().openError };
}

// What could run or reach out in the painted slides: script-capable elements, event
// attributes and script or remote addresses inside the shadow roots.
export function inspectSlides(): { found: string[]; slides: number; styleElements: number } {
  const found: string[] = [];
  let styleElements = 0;
  for (const s of surfaces()) {
    const root = s.shadowRoot;
    if (!root) continue;
    for (const el of Array.from(root.querySelectorAll('*'))) {
      const tag = el.tagName.toLowerCase();
      if (tag === 'style') styleElements++;
      if (['script', 'iframe', 'frame', 'object', 'embed', 'form', 'meta', 'link', 'base'].includes(tag)) found.push(`<${tag}>`);
      for (const a of Array.from(el.attributes)) {
        const v = a.value.replace(/[\u0000-\u0020]/g, '');
        if (a.name.startsWith('on')) found.push(`${tag}[${a.name}]`);
        if (/(?:javascript|vbscript|data:text)/i.test(v)) found.push(`${tag}[${a.name}=${a.value.slice(0, 40)}]`);
      }
    }
  }
  return { found, slides: surfaces().length, styleElements };
}

export function download(url: string, slideIndex: number, deckId: string, options: DownloadOptions = {}): Promise<string | null> {
  const vault = useAppStore.getState().vaultPath ?? '';
  return _downloadImageToLocal(url, slideIndex, vault, deckId, 'ai', 'a test prompt', options);
}

// The paint of the open deck's light table from opening the deck to the frame after
// every slide is shown, beside the same slides' HTML put into plain divs in the page.
export async function timeLightTable(path: string): Promise<{ lightTableMs: number; plainMs: number; slides: number; renderMs: number; openMs: number; mountedMs: number }> {
  await useVized.getState().closeDeck();
  await frame();
  const t0 = performance.now();
  await openDeckInStudio(path);
  const openMs = performance.now() - t0;
  const { slides, mountedMs } = await waitUntilShown();
  const lightTableMs = performance.now() - t0;

  // The same slides' HTML, as the light table shows it, into plain divs of the same size.
  const shown = surfaces().map((s) => s.shadowRoot?.querySelector('.prism-box')?.innerHTML ?? '');
  const st = useVized.getState();
  const t2 = performance.now();
  for (const slide of st.presentation?.slides ?? []) renderSlideHtml(slide, st.render.theme, { mode: 'fixed', slideIndex: slide.index });
  const renderMs = performance.now() - t2;
  const cell = surfaces()[0]?.getBoundingClientRect();
  const host = document.createElement('div');
  host.style.cssText = `position:fixed;inset:0;overflow:auto;z-index:9999;background:#111;display:grid;grid-template-columns:repeat(auto-fill, ${cell?.width ?? 300}px);gap:22px 18px;padding:22px 24px`;
  document.body.append(host);
  await frame();
  const t1 = performance.now();
  const scale = (cell?.width ?? 300) / 1920;
  for (const html of shown) {
    const box = document.createElement('div');
    box.style.cssText = 'aspect-ratio:16/9;overflow:hidden;position:relative;background:#000';
    const inner = document.createElement('div');
    inner.style.cssText = `width:1920px;height:1080px;transform-origin:0 0;transform:scale(${scale})`;
    inner.innerHTML = html;
    box.append(inner);
    host.append(box);
  }
  await frame();
  const plainMs = performance.now() - t1;
  host.remove();
  return { lightTableMs, plainMs, slides, renderMs, openMs, mountedMs };
}

// Looked at after each frame's work, as the plain divs' time ends: the light table is
// shown once the frame in which its last slide became visible has run (not a frame later).
async function waitUntilShown(): Promise<{ slides: number; mountedMs: number }> {
  const t = performance.now();
  let mountedMs = -1;
  const want = useVized.getState().presentation?.slides.length ?? 0;
  for (let i = 0; i < 2000; i++) {
    const all = surfaces();
    if (mountedMs < 0 && all.length === want) mountedMs = performance.now() - t;
    const shown = all.filter((s) => s.shadowRoot?.querySelector<HTMLElement>('.prism-box')?.style.visibility === 'visible').length;
    if (want > 0 && shown === want) break;
    await frame();
  }
  return { slides: want, mountedMs };
}

// The capture library on a painted slide of the light table (its shadow root): the
// canvas it draws must stay readable (untainted).
export async function probeCapture(): Promise<{ ok: boolean; width?: number; height?: number; inked?: number; error?: string }> {
  const host = surfaces()[0];
  if (!host) return { ok: false, error: 'no slide on the light table' };
  try {
    const capture = await import('html-to-image');
    const canvas = await capture.toCanvas(host, { pixelRatio: 1 });
    const data = canvas.getContext('2d')!.getImageData(0, 0, canvas.width, canvas.height).data;
    let inked = 0;
    for (let i = 0; i < data.length; i += 4 * 53) if (data[i] + data[i + 1] + data[i + 2] > 30) inked++;
    canvas.toDataURL('image/jpeg', 0.5);
    return { ok: true, width: canvas.width, height: canvas.height, inked };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? `${e.name}: ${e.message}` : String(e) };
  }
}

export async function sealFolder(vault: string, folder: string): Promise<boolean> {
  const pd = await import('../../platform/private-domain');
  await pd.designateSanctum(vault, folder);
  return pd.isSanctumPath(folder);
}

export async function gammaSetup(host: string, pollMs: number): Promise<boolean> {
  const { useGammaPanel } = await import('./gamma/store');
  useGammaPanel.getState().set({ gammaHost: host, pollIntervalMs: pollMs });
  return true;
}

// The PDF export of the open deck to a path, timed, beside encoding as many blank
// 3840 by 2160 canvases as JPEG 0.92 (the floor of a page).
export async function timePdfExport(path: string): Promise<{ pdfMs: number; floorMs: number; slides: number }> {
  const { exportDeckPdf } = await import('./export/pdf');
  const { canvasJpeg } = await import('./export/pdf');
  const { outsideFiles } = await import('../../platform/vault/outside-files');
  const st = useVized.getState();
  const p = st.presentation!;
  const t0 = performance.now();
  await exportDeckPdf(p, st.render.theme, path, undefined, (to, bytes) => outsideFiles.writeBytes(to, bytes));
  const pdfMs = performance.now() - t0;
  const t1 = performance.now();
  for (let i = 0; i < p.slides.length; i++) {
    const c = document.createElement('canvas');
    c.width = 3840;
    c.height = 2160;
    const g = c.getContext('2d')!;
    g.fillStyle = '#ffffff';
    g.fillRect(0, 0, c.width, c.height);
    await canvasJpeg(c, 0.92);
  }
  return { pdfMs, floorMs: performance.now() - t1, slides: p.slides.length };
}

// Steps of the studio's end-to-end test, by name: what the store holds, and the few
// moves a person makes that WebDriver cannot make well (placing the script's cursor).
export async function studio(name: string, ...args: unknown[]): Promise<unknown> {
  const st = useVized.getState();
  switch (name) {
    case 'state': {
      const slide = st.presentation?.slides[st.currentSlideIndex];
      return {
        view: st.view,
        editorState: st.editorState,
        currentFilePath: st.currentFilePath,
        currentSlideIndex: st.currentSlideIndex,
        isDirty: st.isDirty,
        processing: st.isAIProcessing,
        text: st.scriptContent,
        titles: st.presentation?.slides.map((s) => s.title) ?? [],
        slideImage: slide?.image ?? null,
        messages: st.directorMessages.map((m) => ({ id: m.id, role: m.role, content: m.content, canUndo: !!m.canUndo })),
      };
    }
    case 'home':
      await st.closeDeck();
      useAppStore.getState().setActivePanel('prism');
      return true;
    case 'openFile':
      return st.openDeckFile(String(args[0]));
    case 'select':
      st.setCurrentSlideIndex(Number(args[0]));
      return true;
    case 'scriptSelect': {
      const { scriptViewForTests: view } = await import('./script/ScriptEditor');
      if (!view) return false;
      const text = view.state.doc.toString();
      const r = nonEmptySlideRanges(text)[Number(args[0])];
      if (!r) return false;
      const start = slideContentStart(text, r);
      // With a second argument, the end of the slide's first line (typing extends its title).
      const at = args[1] ? view.state.doc.lineAt(start).to : start;
      view.focus();
      view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
      return true;
    }
    case 'stageText': {
      const host = document.querySelector('#prism-stage-view [data-prism-surface]');
      return host?.shadowRoot?.textContent ?? '';
    }
    case 'refreshPrivate': {
      const vault = useAppStore.getState().vaultPath;
      if (vault) await engine('private-domain').refreshSanctumSet(vault);
      return engine('private-domain').isBlockedForCloud(String(args[0]));
    }
    case 'reference':
      st.addDirectorReferencedNote({ path: String(args[0]), name: String(args[1]) });
      await st.saveDeckChat();
      return true;
    case 'unreference':
      for (const n of st.directorReferencedNotes) st.removeDirectorReferencedNote(n.path);
      return true;
    case 'timeStageEdit':
      return timeStageEdit(String(args[0]), Number(args[1]) || 15);
    default:
      throw new Error(`unknown studio step ${name}`);
  }
}

// A change of the store's text to the end of the first frame that draws it on the stage,
// with the script and the panel open, beside a keystroke in a bare CodeMirror page with the
// same text to the end of its first frame; each side also to the end of the frame after.
async function timeStageEdit(path: string, count: number): Promise<{ slides: number; stageMs: number[]; bareMs: number[]; stageNextMs: number[]; bareNextMs: number[] }> {
  await useVized.getState().closeDeck();
  useAppStore.getState().setActivePanel('prism');
  await useVized.getState().openDeckFile(path);
  useVized.getState().setEditorState('full-editor');
  const slides = useVized.getState().presentation?.slides.length ?? 0;
  const middle = Math.floor(slides / 2);
  // A native slide in the middle, so that its text is what the stage draws.
  const target = useVized.getState().presentation!.slides.findIndex((s, i) => i >= middle && s.renderPath !== 'generative' && s.title !== '');
  useVized.getState().setCurrentSlideIndex(target);
  for (let i = 0; i < 120 && !document.querySelector('#prism-script .cm-content'); i++) await frame();
  await new Promise((r) => setTimeout(r, 1500));
  const shown = () => document.querySelector('#prism-stage-view [data-prism-surface]')?.shadowRoot?.textContent ?? '';
  const stageMs: number[] = [];
  const stageNextMs: number[] = [];
  for (let i = 0; i < count; i++) {
    const st = useVized.getState();
    const title = st.presentation!.slides[target].title;
    const mark = `Edit${i}x`;
    const text = st.scriptContent.replace(`# ${title}`, `# ${title.replace(/ Edit\d+x$/, '')} ${mark}`);
    const t0 = performance.now();
    st.setScriptContent(text);
    // The stage's slide is put in place just after the change (React's commit), before the
    // next frame: the frame whose callbacks first find it there is the one that draws it,
    // and the time ends when that frame is drawn, as the bare page's does below.
    await new Promise<void>((drawn) => {
      const look = () => (shown().includes(mark) || performance.now() - t0 > 5000 ? setTimeout(drawn, 0) : requestAnimationFrame(look));
      requestAnimationFrame(look);
    });
    stageMs.push(performance.now() - t0);
    await frame();
    stageNextMs.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 60));
  }
  // The bare editor: the same text in a plain CodeMirror page over the window.
  const { EditorView } = await import('@codemirror/view');
  const { EditorState } = await import('@codemirror/state');
  const { markdown } = await import('@codemirror/lang-markdown');
  const host = document.createElement('div');
  host.style.cssText = 'position:fixed;left:0;top:0;width:420px;bottom:0;z-index:9999;background:#111;color:#eee;overflow:hidden';
  document.body.append(host);
  const text = useVized.getState().scriptContent;
  const view = new EditorView({ parent: host, state: EditorState.create({ doc: text, extensions: [markdown(), EditorView.lineWrapping] }) });
  const at = text.indexOf(`# ${useVized.getState().presentation!.slides[target].title}`);
  view.dispatch({ selection: { anchor: at + 2 }, scrollIntoView: true });
  await frame();
  const bareMs: number[] = [];
  const bareNextMs: number[] = [];
  for (let i = 0; i < count; i++) {
    const t0 = performance.now();
    view.dispatch(view.state.replaceSelection('k'));
    await frame();
    bareMs.push(performance.now() - t0);
    await frame();
    bareNextMs.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 60));
  }
  view.destroy();
  host.remove();
  return { slides, stageMs, bareMs, stageNextMs, bareNextMs };
}
