// The crystals forged from given files (the project page lists them beside the
// project's members): each file is looked up by origin in three forms, in order.
import { baseName, vaultAbsolute, vaultRelative } from '../../../base/paths';
import { invoke } from '../../../platform/ipc';
import type { CrystalEntry } from '../../../platform/ipc/commands';

export const LOOKUP_CONCURRENCY = 16;

export type DerivedForm = 'rel' | 'rel+md' | 'basename';

export interface DerivedCrystals {
  paths: string[]; // absolute, each once
  originsWithCrystals: number;
  byForm: Record<DerivedForm, number>;
}

export type OriginLookup = (originPath: string) => Promise<CrystalEntry[]>;

const byOrigin: OriginLookup = (originPath) => invoke('crystal_index_by_origin', { originPath });

export function originForms(rel: string, basenameCounts: ReadonlyMap<string, number> | Record<string, number>): Array<[DerivedForm, string]> {
  const count = (k: string) => (basenameCounts instanceof Map ? basenameCounts.get(k) : (basenameCounts as Record<string, number>)[k]) ?? 0;
  const noMd = rel.replace(/\.md$/, '');
  const forms: Array<[DerivedForm, string]> = [['rel', noMd]];
  if (rel.endsWith('.md')) forms.push(['rel+md', rel]);
  const base = baseName(rel).replace(/\.md$/, '');
  if (base !== noMd && count(base) === 1) forms.push(['basename', base]);
  return forms;
}

export async function resolveDerivedCrystals(
  args: { vaultPath: string; relPaths: string[]; basenameCounts: ReadonlyMap<string, number> | Record<string, number> },
  lookup: OriginLookup = byOrigin,
): Promise<DerivedCrystals> {
  const given = new Set(args.relPaths.map((r) => vaultRelative(args.vaultPath, r) ?? r));
  const found = new Set<string>();
  const byForm: Record<DerivedForm, number> = { rel: 0, 'rel+md': 0, basename: 0 };
  let originsWithCrystals = 0;
  const one = async (rel: string) => {
    for (const [form, origin] of originForms(rel, args.basenameCounts)) {
      const entries = await lookup(origin).catch(() => [] as CrystalEntry[]);
      const kept = entries.filter((e) => {
        const r = vaultRelative(args.vaultPath, e.file_path);
        return r === null || !given.has(r);
      });
      if (entries.length === 0) continue;
      if (kept.length > 0) {
        originsWithCrystals++;
        byForm[form]++;
      }
      for (const e of kept) found.add(e.file_path.startsWith('/') || /^[A-Za-z]:/.test(e.file_path) ? e.file_path : vaultAbsolute(args.vaultPath, e.file_path));
      return;
    }
  };
  const list = [...args.relPaths];
  for (let i = 0; i < list.length; i += LOOKUP_CONCURRENCY) {
    await Promise.all(list.slice(i, i + LOOKUP_CONCURRENCY).map(one));
  }
  return { paths: [...found], originsWithCrystals, byForm };
}
