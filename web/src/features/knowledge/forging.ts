// The user's forge entry: needs an API key and an open file, then forges the file
// and publishes the notices as they come (the forge status the panels show).
import { create } from 'zustand';
import { errorText } from '../../base/async';
import { t } from '../../platform/i18n';
import { engine, useAppStore } from '../../workbench';

export type ForgePhase = 'processing' | 'complete' | 'notice' | 'error';

export const useForgeStatus = create<{ phase: ForgePhase | null; message: string }>(() => ({ phase: null, message: '' }));

function publish(phase: ForgePhase, message: string): void {
  useForgeStatus.setState({ phase, message });
}

export async function forgeActiveFile(filePath?: string | null): Promise<{ crystalPath: string | null; lastStatus: string }> {
  const { apiKey, serverUrl } = engine('credentials').cloudAccess();
  const app = useAppStore.getState();
  const file = filePath ?? app.activeFile;
  if (!apiKey) {
    publish('error', t('core.forge_need_key'));
    return { crystalPath: null, lastStatus: t('core.forge_need_key') };
  }
  if (!file || !app.vaultPath) {
    publish('error', t('core.forge_need_file'));
    return { crystalPath: null, lastStatus: t('core.forge_need_file') };
  }
  publish('processing', t('core.forge_processing'));
  try {
    const { forgeCrystal } = await import('./crystals/forge');
    const r = await forgeCrystal({
      activeFile: file,
      vaultPath: app.vaultPath,
      settings: { serverUrl, apiKey, outputLanguage: app.settings.outputLanguage },
      onStatus: (text) => publish('processing', text),
    });
    if (r.crystalPath) publish('complete', t('core.forge_complete', { name: r.crystalPath.split('/').pop() ?? r.crystalPath }));
    else publish('notice', r.lastStatus || t('core.forge_skipped'));
    return r;
  } catch (e) {
    publish('error', t('core.forge_failed', { err: errorText(e) }));
    return { crystalPath: null, lastStatus: errorText(e) };
  }
}
