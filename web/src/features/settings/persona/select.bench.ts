// Persona `select` through the persona controller on a Vault of 200 personas
// (real core through the headless host, the settings document saved to a file)
// beside the bare work it cannot avoid: `settings_persona_read` plus one save of
// the settings document. Prints p50/p95 in milliseconds and the ratio.
// Run with bench/settings/persona_select.sh.
import { it } from 'vitest';
import { closeSync, fsyncSync, mkdirSync, mkdtempSync, openSync, renameSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const g = globalThis as unknown as { window?: unknown };
g.window ??= Object.assign(new EventTarget(), { setTimeout, clearTimeout });

const PERSONAS = Number(process.env.SV_BENCH_PERSONAS ?? 200);
const ITERS = Number(process.env.SV_BENCH_ITERS ?? 200);

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// A settings file on disk: every save writes the whole document through a synced
// temporary file and a rename, as the shell's store does.
class FileStore {
  readonly values = new Map<string, unknown>();
  constructor(private readonly path: string) {}
  async get(key: string) {
    return structuredClone(this.values.get(key));
  }
  async set(key: string, value: unknown) {
    this.values.set(key, structuredClone(value));
  }
  async delete(key: string) {
    this.values.delete(key);
  }
  async entries(): Promise<[string, unknown][]> {
    return [...this.values].map(([k, v]) => [k, structuredClone(v)]);
  }
  async reload() {}
  async save() {
    const tmp = `${this.path}.tmp`;
    const fd = openSync(tmp, 'w');
    writeSync(fd, JSON.stringify(Object.fromEntries(this.values), null, 2));
    fsyncSync(fd);
    closeSync(fd);
    renameSync(tmp, this.path);
  }
}

it('persona select through the controller against the bare read and one save', async () => {
  const { NativeHost, nativeHostBinary } = await import('../../../../test-support/native-host');
  const { createSettingsValueEnvelope, openSettingsDocument, settingsDocumentValueKey, SETTING_IDS } = await import('../../../platform/settings');
  const { createMemoryPersonaRuntime } = await import('./adapter');
  const { definitionOf } = await import('./adoption');
  const { PersonaController } = await import('./controllers');
  const { createPersonaVaultResourceSession } = await import('./sessions');
  const binary = nativeHostBinary();
  if (!binary) throw new Error('build sarvoketra-invoke first (or set SV_INVOKE)');

  const vault = mkdtempSync(join(tmpdir(), 'sv-bench-personas-'));
  const prompts = join(vault, 'SARVOKETRA', 'system-prompts');
  mkdirSync(prompts, { recursive: true });
  const names = Array.from({ length: PERSONAS }, (_, i) => `Persona ${String(i).padStart(3, '0')}`);
  for (const n of names) writeFileSync(join(prompts, `${n}.md`), `You are ${n}. `.repeat(40));
  const core = new NativeHost(binary, [vault]);
  try {
    const { vaultId } = (await core.call('settings_resolve_vault_identity', { vaultPath: vault })) as { vaultId: string };
    const context = { platform: 'windows' as const, deviceId: 'local-device', vaultId };
    const store = new FileStore(join(vault, 'sarvoketra-config.json'));
    const document = openSettingsDocument(store);
    const pointerKey = settingsDocumentValueKey(definitionOf(SETTING_IDS.personaActive), context)!;
    await document.commit([{ type: 'set', key: pointerKey, value: createSettingsValueEnvelope(names[0]) }]);
    const runtime = await createMemoryPersonaRuntime(document, context);
    const resources = createPersonaVaultResourceSession(vault, vaultId, (cmd, args) => core.call(cmd, args));
    const controller = new PersonaController({ runtime, document, context, resources, isCurrent: () => true, applyBundle: () => undefined });

    const bare: number[] = [];
    const select: number[] = [];
    const pick = (i: number) => names[(i * 37 + 1) % names.length];
    for (let i = 0; i < 20; i++) {
      await core.call('settings_persona_read', { vaultPath: vault, expectedVaultId: vaultId, name: pick(i) });
      await controller.select(pick(i + 1));
    }
    for (let i = 0; i < ITERS; i++) {
      const name = pick(i);
      let t = performance.now();
      await core.call('settings_persona_read', { vaultPath: vault, expectedVaultId: vaultId, name });
      await document.commit([{ type: 'set', key: pointerKey, value: createSettingsValueEnvelope(name) }]);
      bare.push(performance.now() - t);
      t = performance.now();
      const r = await controller.select(pick(i + 100));
      select.push(performance.now() - t);
      if (!r.ok) throw new Error(`select failed: ${r.error}`);
    }
    const row = (label: string, ms: number[]) => {
      const s = [...ms].sort((a, b) => a - b);
      return { label, p50: percentile(s, 50), p95: percentile(s, 95) };
    };
    const a = row('bare settings_persona_read + one document save', bare);
    const b = row('persona select through the controller', select);
    for (const r of [a, b]) console.log(`${r.label.padEnd(50)} p50 ${r.p50.toFixed(2)} ms   p95 ${r.p95.toFixed(2)} ms`);
    console.log(`${'ratio (controller / bare)'.padEnd(50)} p50 ${(b.p50 / a.p50).toFixed(2)}x   p95 ${(b.p95 / a.p95).toFixed(2)}x (goal: at most 1.3x); ${PERSONAS} personas, ${ITERS} runs`);
  } finally {
    await core.close();
    rmSync(vault, { recursive: true, force: true });
  }
});
