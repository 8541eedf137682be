// The entry mode of this page and the detached windows it can open.
import { lastComponent } from '../../base/paths';
import { t } from '../../platform/i18n';
import { plugins } from '../../platform/ipc';

export { mainEntryMode, type EntryMode } from './entry-mode';

export function entryParam(name: string): string | null {
  return new URLSearchParams(window.location.search).get(name);
}

export async function openEditorInNewWindow(filePath: string, displayName?: string): Promise<void> {
  const name = displayName || lastComponent(filePath) || t('editor.document');
  try {
    await plugins.windows.create({
      label: `editor-${Date.now()}`,
      url: `index.html?mode=editor&file=${encodeURIComponent(filePath)}`,
      title: `${name} — SARVOKETRA`,
      width: 1000,
      height: 750,
      minWidth: 600,
      minHeight: 400,
      center: true,
    });
    console.info('[NewWindow] Editor window created:', filePath);
  } catch (e) {
    console.warn('[NewWindow] Editor window error:', e);
  }
}

export async function openAudioInNewWindow(): Promise<void> {
  try {
    await plugins.windows.create({
      label: `audio-${Date.now()}`,
      url: 'index.html?mode=audio',
      title: `${t('editor.tab_audio_engine')} — SARVOKETRA`,
      width: 1200,
      height: 800,
      minWidth: 800,
      minHeight: 500,
      center: true,
    });
    console.info('[NewWindow] Audio window created');
  } catch (e) {
    console.warn('[NewWindow] Audio window error:', e);
  }
}
