// Retrieval for one chat turn on a 10,000-note Vault: the query embedding from the
// cloud stand-in, recall through the real core (headless host) and the memory
// assembly, beside the bare cfp_recall command on the same query and vector.
// Prints p50/p95 in milliseconds. Run with bench/assistant/retrieval.sh.
import { it } from 'vitest';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const g = globalThis as unknown as { window?: unknown };
g.window ??= Object.assign(new EventTarget(), { setTimeout, clearTimeout });

const NOTES = Number(process.env.SV_BENCH_NOTES ?? 10_000);
const ITERS = Number(process.env.SV_BENCH_ITERS ?? 50);
const WORDS = ['launch', 'rocket', 'garden', 'budget', 'meeting', 'design', 'river', 'paper', 'music', 'travel', 'recipe', 'window', 'orbit', 'signal', 'forest', 'ledger'];

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const summary = (label: string, ms: number[]) => {
  const s = [...ms].sort((a, b) => a - b);
  return { label, p50: percentile(s, 50), p95: percentile(s, 95) };
};

it('chat-turn retrieval against bare cfp_recall', async () => {
  const { installTestHost } = await import('../../../../test-support/bridge-events');
  const { NativeHost, nativeHostBinary } = await import('../../../../test-support/native-host');
  const { retrieveMemory } = await import('./memory');
  const { buildChatPayload } = await import('./request');
  const privateDomain = await import('../../../platform/private-domain');
  const { embedQueryWithGracefulDegrade } = await import('../../../workbench/retrieval');
  // @ts-ignore -- plain JavaScript module of the test tree
  const { startCloudStandin } = (await import('../../../../../tests/cloud-standin/standin.mjs')) as {
    startCloudStandin(o: object): Promise<{ url: string; close(): Promise<void> }>;
  };
  const binary = nativeHostBinary();
  if (!binary) throw new Error('build sarvoketra-invoke first (or set SV_INVOKE)');

  const vault = mkdtempSync(join(tmpdir(), 'sv-bench-vault-'));
  for (let d = 0; d < 100; d++) mkdirSync(join(vault, `folder${d}`));
  for (let i = 0; i < NOTES; i++) {
    const words = Array.from({ length: 40 }, (_, k) => WORDS[(i * 7 + k * 13 + (i >> 3)) % WORDS.length]).join(' ');
    writeFileSync(join(vault, `folder${i % 100}`, `note${i}.md`), `---\ntitle: Note ${i}\n---\n# Note ${i}\n\n${words}\n`);
  }
  const standin = await startCloudStandin({ apiKey: 'k', maxRequests: 1_000_000 });
  const core = new NativeHost(binary, [vault]);
  const uninstall = installTestHost((cmd, args) => core.call(cmd, args));
  const settings = { serverUrl: standin.url, apiKey: 'k' };
  const info = console.info;
  console.info = () => undefined;
  try {
    await core.call('embedding_open_vault', { vaultPath: vault });
    await core.call('crystal_index_open_vault', { vaultPath: vault });
    await privateDomain.initSanctumSet(vault);
    await core.call('search_build_index', { vaultPath: vault });
    const query = 'launch rocket budget';
    const { queryVector } = await embedQueryWithGracefulDegrade(settings, query);
    const request = { protocol_version: 'cfp/0.1', query, profiles: ['default_search'], limit: 50, query_context: { scope_intent: 'global' } };
    const bare: number[] = [];
    const turn: number[] = [];
    for (let i = 0; i < 5; i++) {
      await core.call('cfp_recall', { request, queryVector, vaultPath: vault, timeoutSecs: 90 });
      await retrieveMemory(settings, vault, query, 'always', null);
    }
    for (let i = 0; i < ITERS; i++) {
      let t = performance.now();
      await core.call('cfp_recall', { request, queryVector, vaultPath: vault, timeoutSecs: 90 });
      bare.push(performance.now() - t);
      t = performance.now();
      const memory = await retrieveMemory(settings, vault, query, 'always', null);
      buildChatPayload({ message: query, mode: 'auto', memoryContext: memory.memoryContext, memoryPaths: memory.memoryPaths });
      turn.push(performance.now() - t);
      if (memory.memoryPaths.length === 0) throw new Error('the chat turn recalled nothing');
    }
    const a = summary('bare cfp_recall (headless host)', bare);
    const b = summary('chat-turn retrieval (embed + recall + assembly)', turn);
    for (const r of [a, b]) console.log(`${r.label.padEnd(50)} p50 ${r.p50.toFixed(2)} ms   p95 ${r.p95.toFixed(2)} ms`);
    console.log(`${'interface added at p95'.padEnd(50)} ${(b.p95 - a.p95).toFixed(2)} ms (goal: at most 20 ms); ${NOTES} notes, ${ITERS} runs`);
  } finally {
    console.info = info;
    uninstall();
    await core.close();
    await standin.close();
    privateDomain.clearSanctumBinding();
    rmSync(vault, { recursive: true, force: true });
  }
});
