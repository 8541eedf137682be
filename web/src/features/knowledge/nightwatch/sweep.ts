// The first read of a folder newly given to Rodod Uzori: its notes are posted as
// finalized documents, private ones left out and crystallized ones skipped.
import { errorText, sleep } from '../../../base/async';
import { sameVault, vaultAbsolute } from '../../../base/paths';
import { fileService } from '../../../platform/vault';
import { engine, useAppStore, vaultManifest } from '../../../workbench';

export interface SweepResult {
  targets: number;
  skippedCrystallized: number;
  overflow: 0;
  notReady?: true;
}

const KEY_LINE = /^(type|status|mmc_status)\s*:\s*["']?([A-Za-z_]+)["']?\s*$/;

// True for a note whose front matter says it is a crystal or isotope, or crystallized.
export function isAlreadyCrystallized(text: string): boolean {
  const head = text.slice(0, 2000).replace(/^\s+/, '');
  if (!head.startsWith('---')) return false;
  const close = head.indexOf('\n---', 3);
  const block = close >= 0 ? head.slice(3, close) : head.slice(3);
  return block.split(/\r?\n/).some((line) => {
    const m = KEY_LINE.exec(line.trim());
    if (!m) return false;
    const [, key, value] = m;
    return key === 'type' ? value === 'crystal' || value === 'isotope' : value === 'crystallized';
  });
}

export type SweepPlan = { kind: 'not-ready' } | { kind: 'ready'; targets: string[]; skipped: number };

export function planSweep(candidates: Array<{ path: string; text: string }>, isPrivate: (p: string) => boolean, privateReady: boolean): SweepPlan {
  if (candidates.length > 0 && !privateReady) return { kind: 'not-ready' };
  const targets: string[] = [];
  let skipped = 0;
  for (const c of candidates) {
    if (isPrivate(c.path)) continue;
    if (isAlreadyCrystallized(c.text)) skipped++;
    else targets.push(c.path);
  }
  return { kind: 'ready', targets, skipped };
}

export async function sweepWatchedFolder(vaultPath: string | null, folder: string): Promise<SweepResult> {
  const f = folder.replace(/^\/+/, '').replace(/\/+$/, '');
  const none: SweepResult = { targets: 0, skippedCrystallized: 0, overflow: 0 };
  if (!vaultPath || !f) return none;
  const drive = engine('index-drive');
  const privateDomain = engine('private-domain');
  const prefix = `${vaultAbsolute(vaultPath, f)}/`;
  const paths = vaultManifest()
    .filter((e) => !e.isDir && e.path.startsWith(prefix) && drive.isExtractableSource(e.path, privateDomain.isSanctumPath))
    .map((e) => e.path);
  const candidates: Array<{ path: string; text: string }> = [];
  for (const path of paths) {
    const text = await fileService.readFile(path).catch(() => null);
    if (text !== null) candidates.push({ path, text });
  }
  let plan = planSweep(candidates, privateDomain.isSanctumPath, privateDomain.isSanctumSetReady());
  for (let i = 0; plan.kind === 'not-ready' && i < 10; i++) {
    await sleep(500);
    plan = planSweep(candidates, privateDomain.isSanctumPath, privateDomain.isSanctumSetReady());
  }
  if (plan.kind === 'not-ready') {
    console.warn('[Nightwatch] sweep skipped: the private-folder set never became ready');
    return { ...none, notReady: true };
  }
  let posted = 0;
  for (const path of plan.targets) {
    if (!sameVault(useAppStore.getState().vaultPath, vaultPath)) break;
    try {
      if (await drive.postDocumentFinalized(path)) posted++;
    } catch (e) {
      console.warn('[Nightwatch] sweep post failed:', path, errorText(e));
    }
  }
  return { targets: posted, skippedCrystallized: plan.skipped, overflow: 0 };
}
