// A project's display resolution: 2,000 ledger members in a Vault of 50,000
// files, beside the same project_member_observe calls at 12 in flight through the
// headless host; and the project Markdown index built for 10,000 notes beside
// reading them 24 at a time. Prints p50 in milliseconds and the ratios.
// Run with bench/projects/display.sh.
import { it, vi } from 'vitest';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

const FILES = Number(process.env.SV_BENCH_FILES ?? 50_000);
const MEMBERS = Number(process.env.SV_BENCH_MEMBERS ?? 2_000);
const NOTES = Number(process.env.SV_BENCH_NOTES ?? 10_000);
const RUNS = Number(process.env.SV_BENCH_RUNS ?? 7);

const p50 = (ms: number[]) => [...ms].sort((a, b) => a - b)[Math.floor(ms.length / 2)];

it('display resolution and the Markdown index', async () => {
  const host = await import('../../../test-support/native-host');
  if (!host.nativeHostBinary()) throw new Error('build sarvoketra-invoke first (or set SV_INVOKE)');
  const { setSanctumRoots } = await import('../../platform/private-domain');
  const P = await import('.');
  const vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-bench-projects-')));
  try {
    for (let d = 0; d < FILES / 500; d++) {
      mkdirSync(join(vault, `d${d}`));
      for (let f = 0; f < 500; f++) writeFileSync(join(vault, `d${d}`, `f${f}.pdf`), `%PDF file ${d}/${f}`);
    }
    mkdirSync(join(vault, 'notes'));
    for (let n = 0; n < NOTES; n++) writeFileSync(join(vault, 'notes', `n${n}.md`), n % 10 === 0 ? `---\nuser:projects: proj-bench\n---\nNote ${n}\n` : `Note ${n}\n`);
    const core = host.startNativeHost([vault]);
    setSanctumRoots([join(vault, 'Private')], vault);
    const paths = Array.from({ length: MEMBERS }, (_, i) => `d${i % (FILES / 500)}/f${Math.floor(i / (FILES / 500))}.pdf`);
    const members = await P.mapBounded(paths, 12, (p) => P.fingerprintProjectMember(vault, p));
    const project = await P.createAndSaveProject(vault, { id: 'proj-bench', title: 'Bench', now: new Date().toISOString(), members });

    const bare: number[] = [];
    const display: number[] = [];
    for (let r = 0; r < RUNS + 1; r++) {
      let t = performance.now();
      await P.mapBounded(paths, 12, (p) => core.call('project_member_observe', { vaultPath: vault, relativePath: p }));
      const b = performance.now() - t;
      t = performance.now();
      const resolved = await P.resolveProjectMembersForDisplay(vault, project);
      const d = performance.now() - t;
      if (resolved.files.length !== MEMBERS) throw new Error(`resolved ${resolved.files.length} of ${MEMBERS}`);
      if (r === 0) continue;
      bare.push(b);
      display.push(d);
    }
    const notes = Array.from({ length: NOTES }, (_, n) => join(vault, 'notes', `n${n}.md`));
    const reads: number[] = [];
    const builds: number[] = [];
    for (let r = 0; r < 3; r++) {
      let t = performance.now();
      await P.mapBounded(notes, 24, (p) => core.call('vault_file_read_text', { path: p }));
      reads.push(performance.now() - t);
      t = performance.now();
      const index = await P.buildProjectMdIndex(vault, notes);
      builds.push(performance.now() - t);
      if ((index.get('proj-bench')?.length ?? 0) !== NOTES / 10) throw new Error('index lost notes');
    }
    const row = (label: string, ms: number) => console.log(`${label.padEnd(64)} p50 ${ms.toFixed(1)} ms`);
    row(`${MEMBERS} project_member_observe at 12 in flight (${FILES} files)`, p50(bare));
    row(`display resolution of a ${MEMBERS}-member project`, p50(display));
    console.log(`${'ratio (display / bare observe)'.padEnd(64)} ${(p50(display) / p50(bare)).toFixed(2)}x (goal: at most 1.2x)`);
    row(`${NOTES} notes read through vault_file_read_text, 24 in flight`, p50(reads));
    row(`project Markdown index built for ${NOTES} notes`, p50(builds));
    console.log(`${'ratio (index build / bare reads)'.padEnd(64)} ${(p50(builds) / p50(reads)).toFixed(2)}x`);
  } finally {
    await host.stopNativeHost();
    rmSync(vault, { recursive: true, force: true });
  }
});
