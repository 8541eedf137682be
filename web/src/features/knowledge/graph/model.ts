// The knowledge graph's model: crystals, raw ore and shared concepts (link tokens
// several files mention but that name no file), with lineage and association edges.
import type { CrystalEntry } from '../../../platform/ipc/commands';

export type Band = 'crystal' | 'ore' | 'concept';

export interface TopoNode {
  id: string;
  label: string;
  band: Band;
  confidence: number;
  domain: string;
  refs?: number;
  bridges?: number;
  conceptDomains?: string[];
}

export interface TopoEdge {
  from: string;
  to: string;
  kind: 'lineage' | 'assoc';
}

export interface TopoStats {
  crystals: number;
  ore: number;
  concepts: number;
  conceptsFolded: number;
  lineageEdges: number;
  assocEdges: number;
  droppedUuidTokens: number;
}

export interface TopoModel {
  nodes: TopoNode[];
  edges: TopoEdge[];
  stats: TopoStats;
}

const ID_TOKEN = /^(?:crys|iso)-[0-9a-fA-F-]{8,}$/;
const baseOf = (p: string) => (p.split(/[\\/]/).pop() ?? p).replace(/\.md$/, '');
const pairKey = (a: string, b: string) => (a < b ? `${a}\u0000${b}` : `${b}\u0000${a}`);

export function buildTopoModel(entries: readonly CrystalEntry[], opts: { conceptMinRefs?: number } = {}): TopoModel {
  const minRefs = opts.conceptMinRefs ?? 2;
  const byId = new Map<string, CrystalEntry>();
  const byBase = new Map<string, CrystalEntry>();
  for (const e of entries) {
    if (e.sarv_id) byId.set(e.sarv_id, e);
    byBase.set(baseOf(e.file_path), e);
  }
  const resolve = (token: string) => byId.get(token) ?? byBase.get(token) ?? null;
  const nodes: TopoNode[] = entries.map((e) => ({
    id: e.file_path,
    label: e.title || baseOf(e.file_path),
    band: e.crystal_type === 'crystal' ? 'crystal' : 'ore',
    confidence: e.confidence,
    domain: e.domain[0] ?? '',
  }));
  const edges: TopoEdge[] = [];
  const linked = new Set<string>();
  const mentions = new Map<string, Set<string>>();
  let dropped = 0;
  const other = (e: CrystalEntry, token: string) => {
    if (ID_TOKEN.test(token)) {
      dropped++;
      return;
    }
    if (!token.trim()) return;
    let m = mentions.get(token);
    if (!m) mentions.set(token, (m = new Set()));
    m.add(e.file_path);
  };
  for (const e of entries) {
    const parents = new Set(e.lineage_parents);
    for (const token of e.lineage_parents) {
      const target = resolve(token);
      if (target && target.file_path !== e.file_path) {
        edges.push({ from: e.file_path, to: target.file_path, kind: 'lineage' });
        linked.add(pairKey(e.file_path, target.file_path));
      } else other(e, token);
    }
    for (const token of e.connections) {
      if (parents.has(token)) continue;
      const target = resolve(token);
      if (target && target.file_path !== e.file_path) {
        edges.push({ from: e.file_path, to: target.file_path, kind: 'assoc' });
        linked.add(pairKey(e.file_path, target.file_path));
      } else other(e, token);
    }
  }
  const domainOf = new Map(entries.map((e) => [e.file_path, e.domain]));
  let folded = 0;
  let concepts = 0;
  for (const [token, files] of mentions) {
    if (files.size < minRefs) {
      folded++;
      continue;
    }
    const list = [...files];
    let bridges = 0;
    for (let i = 0; i < list.length; i++) for (let j = i + 1; j < list.length; j++) if (!linked.has(pairKey(list[i], list[j]))) bridges++;
    const conceptDomains = [...new Set(list.flatMap((f) => domainOf.get(f) ?? []))].sort();
    nodes.push({ id: token, label: token, band: 'concept', confidence: 0, domain: conceptDomains[0] ?? '', refs: files.size, bridges, conceptDomains });
    for (const f of list) edges.push({ from: f, to: token, kind: 'assoc' });
    concepts++;
  }
  const lineageEdges = edges.filter((e) => e.kind === 'lineage').length;
  return {
    nodes,
    edges,
    stats: {
      crystals: nodes.filter((n) => n.band === 'crystal').length,
      ore: nodes.filter((n) => n.band === 'ore').length,
      concepts,
      conceptsFolded: folded,
      lineageEdges,
      assocEdges: edges.length - lineageEdges,
      droppedUuidTokens: dropped,
    },
  };
}

// The nodes an edge joins to the concept.
export function crystalsSharing(model: TopoModel, conceptId: string): TopoNode[] {
  const ids = new Set(model.edges.filter((e) => e.to === conceptId).map((e) => e.from));
  return model.nodes.filter((n) => ids.has(n.id));
}
