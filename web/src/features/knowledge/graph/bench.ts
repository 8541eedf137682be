// The graph physics benchmark (bench/knowledge/graph_physics.py). Loaded only on the
// "#bench-graph" address, it puts `__sarvoketra_graphBench` on the window: run(n,
// frames) builds the model of n index entries, lays out every node of it, and times
// the graph's own frames (4 steps each) and d3-force's simulation doing the same work
// (4 ticks of links as springs, collision and the pull to the anchors) on the same
// graph, in this page.
import { forceCollide, forceLink, forceSimulation, forceX, forceY, type SimulationNodeDatum } from 'd3-force';
import type { CrystalEntry } from '../../../platform/ipc/commands';
import { buildTopoModel } from './model';
import { conceptAnchors, frame, makeScene, STEPS_PER_FRAME } from './physics';

export function syntheticEntries(n: number): CrystalEntry[] {
  const out: CrystalEntry[] = [];
  for (let i = 0; i < n; i++) {
    const concepts = [`topic-${i % 97}`, `theme-${(i * 7) % 211}`];
    out.push({
      file_path: `/v/c${i}.md`, revision_marker: '', crystal_type: i % 5 === 0 ? 'note' : 'crystal', status: 'crystallized', confidence: (i % 10) / 10,
      domain: [`D${i % 6}`], connections: [...concepts, ...(i > 0 ? [`c${i - 1}`] : [])], sarv_id: '', lineage_parents: i > 3 ? [`c${Math.floor(i / 4)}`] : [],
      title: `Crystal ${i}`, created_at: '', updated_at: '', lineage_source: '', original_file: '', origin_source: '',
    });
  }
  return out;
}

interface D3Node extends SimulationNodeDatum {
  ax: number;
  ay: number;
  r: number;
}

export function runGraphBench(n: number, frames: number): { nodes: number; edges: number; oursMsPerFrame: number; d3MsPerFrame: number } {
  const model = buildTopoModel(syntheticEntries(n));
  const width = 1600;
  const height = 1000;
  const ring = conceptAnchors(model.nodes.length, width, height);
  const anchors = new Map(model.nodes.map((node, i) => [node.id, ring[i]]));
  const scene = makeScene(model, model.nodes, model.edges, anchors, width, height);
  const t0 = performance.now();
  for (let f = 0; f < frames; f++) frame(scene);
  const ours = (performance.now() - t0) / frames;

  const index = new Map(model.nodes.map((node, i) => [node.id, i]));
  const nodes: D3Node[] = scene.bodies.map((b) => ({ x: b.ax, y: b.ay, ax: b.ax, ay: b.ay, r: b.r }));
  const links = model.edges.map((e) => ({ source: index.get(e.from)!, target: index.get(e.to)!, kind: e.kind }));
  const sim = forceSimulation(nodes)
    .force('link', forceLink(links).distance((l) => ((l as { kind: string }).kind === 'lineage' ? 110 : 0.3 * Math.min(width, height))))
    .force('collide', forceCollide<D3Node>((d) => d.r + 28))
    .force('x', forceX<D3Node>((d) => d.ax).strength(0.05))
    .force('y', forceY<D3Node>((d) => d.ay).strength(0.05))
    .stop();
  const t1 = performance.now();
  for (let f = 0; f < frames; f++) sim.tick(STEPS_PER_FRAME);
  const d3 = (performance.now() - t1) / frames;
  return { nodes: model.nodes.length, edges: model.edges.length, oursMsPerFrame: ours, d3MsPerFrame: d3 };
}

export function installGraphBench(): void {
  Object.assign(window, { __sarvoketra_graphBench: { run: runGraphBench } });
}
