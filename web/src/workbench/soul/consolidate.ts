// Consolidating a batch of isotopes from the service into the Vault's isotope
// files: a new isotope that resonates with an existing one of the same trait
// (cosine at least 0.78) strengthens it; otherwise it becomes a file of its own.
// Only `.sarvoketra/isotopes/<id>.md` and `.vec` are ever written.
import { errorText } from '../../base/async';
import { joinPath } from '../../base/paths';
import { fileService } from '../../platform/vault';
import { useAppStore } from '../workspace';
import {
  cosine,
  INJECTABLE_THRESHOLD,
  ISOTOPE_ID_PATTERN,
  ISOTOPE_INJECTABLE_EVENT,
  ISOTOPES_DIR,
  joinFrontMatter,
  RESONANCE_COS_THRESHOLD,
  splitFrontMatter,
  tierConfidence,
  type FrontMatterDoc,
  type Tier,
} from './isotopes';

import { vaultFs } from '../../platform/vault/vault-files';
export interface IsotopeBatchItem {
  path?: unknown;
  vec_path?: unknown;
  markdown?: unknown;
  embedding?: unknown;
}

interface Existing {
  mdPath: string;
  doc: FrontMatterDoc;
  traitType: string;
  tier: Tier;
  vector: number[];
}

const isVector = (v: unknown): v is number[] => Array.isArray(v) && v.length > 0 && v.every((x) => typeof x === 'number' && Number.isFinite(x));

// The isotope id named by a service path, or null unless the path is exactly
// ".sarvoketra/isotopes/<id><ext>" (the older ".sarvoketra_sys/" prefix is read as ".sarvoketra/").
export function isotopeIdFromPath(path: unknown, ext: '.md' | '.vec'): string | null {
  if (typeof path !== 'string') return null;
  const p = path.replace(/\\/g, '/').replace(/^\.sarvoketra_sys\//, '.sarvoketra/');
  const prefix = `${ISOTOPES_DIR}/`;
  if (!p.startsWith(prefix) || !p.endsWith(ext)) return null;
  const id = p.slice(prefix.length, p.length - ext.length);
  return ISOTOPE_ID_PATTERN.test(id) && !id.includes('..') ? id : null;
}

export async function loadExistingIsotopes(vaultPath: string): Promise<Existing[]> {
  const dir = joinPath(vaultPath, ISOTOPES_DIR);
  const entries = await vaultFs.readDir(dir).catch(() => []);
  const out: Existing[] = [];
  for (const e of entries) {
    if (!e.isFile || !e.name.endsWith('.md')) continue;
    const mdPath = joinPath(dir, e.name);
    try {
      const doc = splitFrontMatter(await vaultFs.readTextFile(mdPath));
      const traitType = doc?.data['isotope:trait_type'];
      const tier = doc?.data['isotope:tier'];
      if (!doc || typeof traitType !== 'string' || (tier !== 'A' && tier !== 'B')) continue;
      const vector: unknown = JSON.parse(await vaultFs.readTextFile(mdPath.slice(0, -3) + '.vec'));
      if (!isVector(vector)) continue;
      out.push({ mdPath, doc, traitType, tier, vector });
    } catch {
      // an unreadable isotope is skipped
    }
  }
  return out;
}

const firstParent = (doc: FrontMatterDoc): string | null => {
  const lineage = doc.data.lineage as { parent_ids?: unknown } | undefined;
  const first = Array.isArray(lineage?.parent_ids) ? lineage.parent_ids[0] : undefined;
  return typeof first === 'string' && first ? first : null;
};

export async function consolidateIsotopeBatch(vaultPath: string, batch: readonly unknown[], now: () => Date = () => new Date()): Promise<void> {
  await vaultFs.mkdir(joinPath(vaultPath, ISOTOPES_DIR), true);
  const existing = await loadExistingIsotopes(vaultPath);
  for (const raw of batch) {
    if (useAppStore.getState().vaultPath !== vaultPath) break;
    const item = (raw ?? {}) as IsotopeBatchItem;
    try {
      const id = isotopeIdFromPath(item.path, '.md');
      const vecId = item.vec_path === undefined ? id : isotopeIdFromPath(item.vec_path, '.vec');
      if (!id || vecId !== id) {
        console.warn('[IsotopeConsolidate] skipped an isotope with a path outside the isotope folder:', String(item.path).slice(0, 200));
        continue;
      }
      if (typeof item.markdown !== 'string' || !isVector(item.embedding)) continue;
      const doc = splitFrontMatter(item.markdown);
      const traitType = doc?.data['isotope:trait_type'];
      const parent = doc ? firstParent(doc) : null;
      if (!doc || typeof traitType !== 'string' || !parent) continue;

      let best: Existing | null = null;
      let bestScore = -Infinity;
      for (const e of existing) {
        if (e.traitType !== traitType) continue;
        const s = cosine(item.embedding, e.vector);
        if (s > bestScore) {
          bestScore = s;
          best = e;
        }
      }
      if (best && bestScore >= RESONANCE_COS_THRESHOLD) {
        await resonate(best, doc, parent, now());
        continue;
      }
      const mdPath = joinPath(vaultPath, `${ISOTOPES_DIR}/${id}.md`);
      await fileService.writeFile(mdPath, item.markdown);
      await fileService.writeFile(mdPath.slice(0, -3) + '.vec', JSON.stringify(item.embedding));
      const tier = doc.data['isotope:tier'];
      if (tier === 'A' || tier === 'B') existing.push({ mdPath, doc, traitType, tier, vector: item.embedding });
    } catch (e) {
      console.warn('[IsotopeConsolidate] isotope failed:', errorText(e));
    }
  }
}

async function resonate(target: Existing, incoming: FrontMatterDoc, parent: string, at: Date): Promise<void> {
  const d = target.doc.data;
  const lineage = (d.lineage && typeof d.lineage === 'object' ? d.lineage : {}) as { parent_ids?: unknown };
  const parents = Array.isArray(lineage.parent_ids) ? [...lineage.parent_ids] : [];
  if (!parents.includes(parent)) parents.push(parent);
  d.lineage = { ...lineage, parent_ids: parents };
  const incomingLog = incoming.data['isotope:resonance_log'];
  const entry = Array.isArray(incomingLog) ? (incomingLog[0] as { event_id?: unknown } | undefined) : undefined;
  const log = Array.isArray(d['isotope:resonance_log']) ? [...(d['isotope:resonance_log'] as { event_id?: unknown }[])] : [];
  if (entry && typeof entry === 'object' && !log.some((l) => l?.event_id === entry.event_id)) log.push(entry);
  d['isotope:resonance_log'] = log;
  const before = typeof d.confidence === 'number' ? d.confidence : 0.4;
  const after = tierConfidence(target.tier, parents.length);
  d.confidence = after;
  d.updated_at = at.toISOString();
  await fileService.writeFile(target.mdPath, joinFrontMatter(target.doc));
  if (before < INJECTABLE_THRESHOLD && after >= INJECTABLE_THRESHOLD) {
    window.dispatchEvent(
      new CustomEvent(ISOTOPE_INJECTABLE_EVENT, { detail: { id: d.id, trait_type: target.traitType, tier: target.tier, confidence: after, count: parents.length } }),
    );
  }
}
