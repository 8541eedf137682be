// Loads the drive's runs (once; a failed load is tried again at the next call). The
// isotope drain hands its batches to the soul profile, whose code loads with its first batch.
import type * as Runs from './runs';

export type IndexRuns = typeof Runs;
let runs: Promise<IndexRuns> | undefined;

export function loadIndexRuns(): Promise<IndexRuns> {
  if (!runs) {
    const p = import('./runs').then((r) => {
      r.setIsotopeConsolidator(async (vaultPath, batch) => (await import('../soul')).consolidateIsotopeBatch(vaultPath, batch));
      return r;
    });
    runs = p;
    p.catch(() => {
      if (runs === p) runs = undefined;
    });
  }
  return runs;
}

// The event the crystal index sends when its entries change (read at import by the views that follow it).
export const CRYSTAL_INDEX_CHANGED_EVENT = 'sarvoketra-crystal-index-changed';
