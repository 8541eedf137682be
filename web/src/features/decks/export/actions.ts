// The exports and the share link as the deck studio runs them: the save dialog, the
// Vault's file door (or the file plug-in for a destination outside every Vault), the
// private domain's test for every image and the deck, and the texts the user sees.
import { errorText } from '../../../base/async';
import { t } from '../../../platform/i18n';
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
export const leftOut = (n: number) => (n > 0 ? ` ${t(n === 1 ? 'prism.studio.image_left_out' : 'prism.studio.images_left_out', { n })}` : '');

export interface ExportOutcome {
  ok: boolean;
  message: string;
  path?: string;
  // The message names the saved file's place: the path shows after it.
  savedTo?: boolean;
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
      return { ok: true, message: `${t('prism.studio.exported_to', { name })}${leftOut(embedder.skipped.size)}`, path, skipped: embedder.skipped.size };
    }
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([html], { type: 'text/html' }));
    a.download = name;
    a.click();
    return { ok: true, message: `${t('prism.studio.exported_to', { name })}${leftOut(embedder.skipped.size)}`, skipped: embedder.skipped.size };
  } catch (e) {
    console.error('[Vized] HTML export failed:', errorText(e));
    return { ok: false, message: t('prism.studio.export_failed') };
  }
}

export async function savePdfExport(p: Presentation, themeId: string, onProgress: ExportProgress): Promise<ExportOutcome | null> {
  const path = await plugins.dialog.save({ title: t('prism.studio.export_pdf'), defaultPath: pdfExportName(deckTitle(p)), filters: [{ name: 'PDF', extensions: ['pdf'] }] });
  if (!path) return null;
  try {
    await exportDeckPdf(p, themeId, path, onProgress, writeBytes);
    return { ok: true, message: t('prism.studio.pdf_saved_to'), path, savedTo: true };
  } catch (e) {
    console.error('[Vized] PDF export failed:', errorText(e));
    return { ok: false, message: t('prism.studio.export_pdf_failed') };
  }
}

export async function savePptxExport(p: Presentation, themeId: string, onProgress: ExportProgress): Promise<ExportOutcome | null> {
  const path = await plugins.dialog.save({ title: t('prism.studio.export_pptx'), defaultPath: pptxExportName(deckTitle(p)), filters: [{ name: 'PowerPoint', extensions: ['pptx'] }] });
  if (!path) return null;
  try {
    const embedder = liveEmbedder();
    await exportDeckPptx(p, themeId, path, onProgress, { embedder, naturalSize: (u) => imageNaturalSize(u) }, writeBytes);
    return { ok: true, message: t('prism.studio.pptx_saved_to'), path, savedTo: true, skipped: embedder.skipped.size };
  } catch (e) {
    console.error('[Vized] PPTX export failed:', errorText(e));
    return { ok: false, message: t('prism.studio.export_pptx_failed') };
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
  if (deckPath && isSanctumPath(deckPath)) return { ok: false, message: t('prism.studio.share_private_deck') };
  if (!deckPath && isSanctumPath(useAppStore.getState().vaultPath ?? '/')) return { ok: false, message: t('prism.studio.share_private_unknown') };
  const fm = p.frontmatter;
  const existingSlug = typeof fm.share_slug === 'string' && fm.share_slug !== '' ? fm.share_slug : undefined;
  try {
    const { serverUrl, apiKey } = cloudAccess();
    const shareHost = await loadSetting<string>(SHARE_HOST_SETTING, DEFAULT_SHARE_HOST).catch(() => DEFAULT_SHARE_HOST);
    const { url, slug } = await shareDeck(p, themeId, { serverUrl, apiKey, onProgress, existingSlug, shareHost: typeof shareHost === 'string' ? shareHost : DEFAULT_SHARE_HOST, embedder: liveEmbedder(), chartPictures: drawnChartPictures(themeId, p) });
    return { ok: true, message: t('prism.studio.share_done'), url: existingSlug ? `${url}${url.includes('?') ? '&' : '?'}v=${Date.now()}` : url, text: writeShareFields(deckText, { url, slug, at: new Date().toISOString() }) };
  } catch (e) {
    return { ok: false, message: errorText(e) || t('prism.studio.share_failed') };
  }
}
