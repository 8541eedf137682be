// The exports and the share link as the deck studio runs them: the save dialog, the
// Vault's file door (or the file plug-in for a destination outside every Vault), the
// private domain's test for every image and the deck, and the texts the user sees.
import { errorText } from '../../../base/async';
import { vaultAbsolute } from '../../../base/paths';
import { plugins } from '../../../platform/ipc';
import { isSanctumPath } from '../../../platform/private-domain';
import { loadSetting } from '../../../platform/storage';
import { vaultFiles } from '../../../platform/vault';
import { outsideFiles } from '../../../platform/vault/outside-files';
import { cloudAccess, useAppStore } from '../../../workbench';
import type { Presentation } from '../format/deck';
import { PRISM_FOLDER } from '../format/assets';
import { ImageEmbedder } from './embed';
import { exportDeckHtml } from './html';
import { deckExportOptions, htmlExportName, pdfExportName, pptxExportName } from './options';
import { drawnChartPictures, exportDeckPdf, type ExportProgress } from './pdf';
import { exportDeckPptx, imageNaturalSize } from './pptx';
import { DEFAULT_SHARE_HOST, SHARE_HOST_SETTING, shareDeck, writeShareFields } from './share';

const MAX_IMAGE_BYTES = 25 * 1024 * 1024;

async function fetchImage(url: string): Promise<{ bytes: Uint8Array; type: string } | null> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 30000);
  try {
    const res = await fetch(url, { credentials: 'omit', referrerPolicy: 'no-referrer', signal: ctl.signal });
    if (!res.ok) return null;
    const type = (res.headers.get('content-type') ?? '').split(';')[0].trim();
    if (type && !type.startsWith('image/')) return null;
    const buf = new Uint8Array(await res.arrayBuffer());
    return buf.length > MAX_IMAGE_BYTES ? null : { bytes: buf, type };
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

export function liveEmbedder(): ImageEmbedder {
  return new ImageEmbedder({
    vaultRoot: useAppStore.getState().vaultPath ?? '',
    isPrivate: (p) => isSanctumPath(p),
    readBytes: async (p) => (await vaultFiles.readBytes(p)).bytes,
    fetchBytes: fetchImage,
  });
}

// A destination chosen in the save dialog: through the Vault's door when it lies in a Vault.
const writeBytes = (path: string, bytes: Uint8Array) => outsideFiles.writeBytes(path, bytes);
const deckTitle = (p: Presentation) => deckExportOptions(p).title;
const leftOut = (n: number) => (n > 0 ? ` (${n} image${n === 1 ? '' : 's'} left out)` : '');

export interface ExportOutcome {
  ok: boolean;
  message: string;
  path?: string;
  skipped?: number;
}

export async function saveHtmlExport(p: Presentation, themeId: string): Promise<ExportOutcome> {
  try {
    const embedder = liveEmbedder();
    const html = await exportDeckHtml(p, themeId, { embedder, chartPictures: drawnChartPictures(themeId, p) });
    const name = htmlExportName(deckTitle(p));
    const vault = useAppStore.getState().vaultPath;
    if (vault) {
      const path = vaultAbsolute(vault, `${PRISM_FOLDER}/${name}`);
      await vaultFiles.write(path, html, { createParents: true });
      return { ok: true, message: `Exported → ${name}${leftOut(embedder.skipped.size)}`, path, skipped: embedder.skipped.size };
    }
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([html], { type: 'text/html' }));
    a.download = name;
    a.click();
    return { ok: true, message: `Exported → ${name}${leftOut(embedder.skipped.size)}`, skipped: embedder.skipped.size };
  } catch (e) {
    console.error('[Vized] HTML export failed:', errorText(e));
    return { ok: false, message: 'Export failed. Check console for details.' };
  }
}

export async function savePdfExport(p: Presentation, themeId: string, onProgress: ExportProgress): Promise<ExportOutcome | null> {
  const path = await plugins.dialog.save({ title: 'Export PDF', defaultPath: pdfExportName(deckTitle(p)), filters: [{ name: 'PDF', extensions: ['pdf'] }] });
  if (!path) return null;
  try {
    await exportDeckPdf(p, themeId, path, onProgress, writeBytes);
    return { ok: true, message: 'PDF saved to:', path };
  } catch (e) {
    console.error('[Vized] PDF export failed:', errorText(e));
    return { ok: false, message: 'Export PDF failed. Check console for details.' };
  }
}

export async function savePptxExport(p: Presentation, themeId: string, onProgress: ExportProgress): Promise<ExportOutcome | null> {
  const path = await plugins.dialog.save({ title: 'Export PPTX', defaultPath: pptxExportName(deckTitle(p)), filters: [{ name: 'PowerPoint', extensions: ['pptx'] }] });
  if (!path) return null;
  try {
    const embedder = liveEmbedder();
    await exportDeckPptx(p, themeId, path, onProgress, { embedder, naturalSize: (u) => imageNaturalSize(u) }, writeBytes);
    return { ok: true, message: `PPTX saved to:`, path, skipped: embedder.skipped.size };
  } catch (e) {
    console.error('[Vized] PPTX export failed:', errorText(e));
    return { ok: false, message: 'Export PPTX failed. Check console for details.' };
  }
}

export interface ShareOutcome {
  ok: boolean;
  message: string;
  url?: string;
  text?: string; // the deck text with the share fields
}

// Shares the deck (or updates its link) and answers the new deck text; nothing is
// written to the deck on failure.
export async function runShare(p: Presentation, themeId: string, deckPath: string | null, deckText: string, onProgress: (t: string) => void): Promise<ShareOutcome> {
  if (deckPath && isSanctumPath(deckPath)) return { ok: false, message: 'This deck is in a private folder (or the private folders are not known yet) and cannot be shared.' };
  if (!deckPath && isSanctumPath(useAppStore.getState().vaultPath ?? '/')) return { ok: false, message: 'The private folders are not known yet; try again in a moment.' };
  const fm = p.frontmatter;
  const existingSlug = typeof fm.share_slug === 'string' && fm.share_slug !== '' ? fm.share_slug : undefined;
  try {
    const { serverUrl, apiKey } = cloudAccess();
    const shareHost = await loadSetting<string>(SHARE_HOST_SETTING, DEFAULT_SHARE_HOST).catch(() => DEFAULT_SHARE_HOST);
    const { url, slug } = await shareDeck(p, themeId, { serverUrl, apiKey, onProgress, existingSlug, shareHost: typeof shareHost === 'string' ? shareHost : DEFAULT_SHARE_HOST, embedder: liveEmbedder(), chartPictures: drawnChartPictures(themeId, p) });
    return { ok: true, message: 'Done!', url: existingSlug ? `${url}${url.includes('?') ? '&' : '?'}v=${Date.now()}` : url, text: writeShareFields(deckText, { url, slug, at: new Date().toISOString() }) };
  } catch (e) {
    return { ok: false, message: errorText(e) || 'Share failed' };
  }
}
