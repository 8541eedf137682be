// The detached Vized window ("prism-" and the time), optionally opening a deck.
import { errorText } from '../../../base/async';
import { plugins } from '../../../platform/ipc';

export async function openPrismWindow(deckPath: string | null, title: string | null): Promise<boolean> {
  try {
    await plugins.windows.create({
      label: `prism-${Date.now()}`,
      url: `index.html?mode=prism${deckPath ? `&deck=${encodeURIComponent(deckPath)}` : ''}`,
      title: title ? `PRISM — ${title}` : 'PRISM',
      width: 1400,
      height: 900,
      minWidth: 1000,
      minHeight: 600,
      center: true,
    });
    return true;
  } catch (e) {
    const msg = `Failed to open window: ${errorText(e)}`;
    console.warn('[Vized Home]', msg);
    window.alert?.(msg);
    return false;
  }
}
