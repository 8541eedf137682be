// @vitest-environment node
// Generation runs against the cloud stand-in and the real native core: commits,
// integrity refusals, cancellation and quarantine, and the program killed at every
// barrier and restarted.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startCloudStandin, type CloudStandin } from '../../../../tests/cloud-standin/standin.mjs';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../test-support/native-host';
import { setSanctumRoots } from '../../platform/private-domain';
import { parseFacetAsset, parseFacetTransaction } from './records';
import { BARRIERS, createServiceFor, fileStorage } from './runs.harness';
import { FacetOperationError, LocalStorageFacetPendingRunStore, fnv1a32, normalizeFacetError, pendingStoreKey, type KeyValueStorage } from './runs';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

const memoryStorage = (): KeyValueStorage & { map: Map<string, string> } => {
  const map = new Map<string, string>();
  return { map, getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v), removeItem: (k) => void map.delete(k) };
};

describe('pending store and error envelopes', () => {
  it('keys the list by the FNV-1a of the Vault root with forward slashes', () => {
    expect(fnv1a32('')).toBe('811c9dc5');
    expect(fnv1a32('a')).toBe('e40c292c');
    expect(pendingStoreKey('C:\\Vault')).toBe(pendingStoreKey('C:/Vault'));
  });
  it.each([
    ['{', 'FACET_PENDING_STORE_CORRUPT: invalid JSON'],
    ['{}', 'FACET_PENDING_STORE_CORRUPT: root must be an array'],
    ['[{"runId":"x","taskId":"t","lastSeq":0}]', 'FACET_PENDING_STORE_CORRUPT: invalid pending entry'],
  ])('refuses %s', (raw, message) => {
    const s = memoryStorage();
    const store = new LocalStorageFacetPendingRunStore('/v', s);
    s.setItem(pendingStoreKey('/v'), raw);
    expect(() => store.load()).toThrow(message);
  });
  it('refuses a repeated Run and replaces an entry on save', () => {
    const s = memoryStorage();
    const store = new LocalStorageFacetPendingRunStore('/v', s);
    const runId = 'fac_run_7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d';
    store.save({ runId, taskId: 't', lastSeq: 0 });
    store.save({ runId, taskId: 't', lastSeq: 4 });
    expect(store.load()).toEqual([{ runId, taskId: 't', lastSeq: 4 }]);
    s.setItem(pendingStoreKey('/v'), JSON.stringify([{ runId, taskId: 't', lastSeq: 0 }, { runId, taskId: 't', lastSeq: 1 }]));
    expect(() => store.load()).toThrow('FACET_PENDING_STORE_CORRUPT: duplicate run identity');
  });
  it.each([
    [new Error('UPSTREAM_TIMEOUT: slow'), 'UPSTREAM_TIMEOUT', true],
    [new Error('fetch: RATE_LIMITED'), 'RATE_LIMITED', true],
    [new Error('plain words'), 'FALLBACK_CODE', false],
    [{ code: 'TASK_EXPIRED', retryable: true, message: 'x' }, 'TASK_EXPIRED', true],
  ])('normalizes %s', (e, code, retryable) => {
    expect(normalizeFacetError(e, 'observe', 'FALLBACK_CODE')).toMatchObject({ code, retryable, stage: 'observe' });
  });
});

let standin: CloudStandin;
let root = '';
beforeAll(async () => {
  standin = await startCloudStandin({ frameIntervalMs: 2, imageGenerate: true });
  root = realpathSync(mkdtempSync(join(tmpdir(), 'sv-runs-')));
  if (nativeHostBinary()) startNativeHost([root]);
});
afterAll(async () => {
  await stopNativeHost();
  await standin.close();
  rmSync(root, { recursive: true, force: true });
});

function freshVault(name: string): string {
  const v = join(root, name);
  mkdirSync(v, { recursive: true });
  setSanctumRoots([], v);
  return v;
}

const generated = (v: string) => (existsSync(join(v, 'SARVOKETRA/Vorir/Generated')) ? readdirSync(join(v, 'SARVOKETRA/Vorir/Generated')) : []);
const assets = (v: string) =>
  existsSync(join(v, '.sarvoketra/facet/assets')) ? readdirSync(join(v, '.sarvoketra/facet/assets')).map((n) => parseFacetAsset(readFileSync(join(v, '.sarvoketra/facet/assets', n), 'utf8'))) : [];
const transaction = (v: string, runId: string) => parseFacetTransaction(readFileSync(join(v, `.sarvoketra/facet/transactions/${runId}.md`), 'utf8'));
const staged = (v: string) => (existsSync(join(v, '.sarvoketra/facet/cache/staging')) ? readdirSync(join(v, '.sarvoketra/facet/cache/staging')) : []);

describe.skipIf(!nativeHostBinary())('generation runs on the stand-in and the native core', () => {
  it('commits one generated Asset with its lineage, and the request carries no Vault path', async () => {
    const v = freshVault('commit');
    standin.reset();
    const { service, pending } = createServiceFor({ vault: v, serverUrl: standin.url, apiKey: standin.apiKey, storage: memoryStorage() });
    const run = await service.start({ prompt: '  a lighthouse at dawn ', reference: null, locale: 'en', nonce: null });
    expect(run.status).toBe('committed');
    const [asset] = assets(v);
    expect(asset).toMatchObject({ origin: 'generated', lineage: { produced_by_run_id: run.run_id }, location: { vault_relative_path: `SARVOKETRA/Vorir/Generated/${run.run_id}.png` } });
    expect(run.output.committed_asset_id).toBe(asset.asset_id);
    expect(transaction(v, run.run_id)).toMatchObject({ phase: 'committed', last_safe_phase: 'committed' });
    expect(pending.load()).toEqual([]);
    expect(staged(v)).toEqual([]);
    const submit = standin.log.find((r) => r.url.startsWith('/api/task/submit-async'))!;
    expect(JSON.parse(submit.body)).toMatchObject({ name: 'image.generate', namespace: 'master', params: { prompt: 'a lighthouse at dawn', reference_image: null, parameters: { quality: 'standard', aspect_ratio: 'auto' } }, push_enabled: false });
    expect(standin.recordedText()).not.toContain(v);
    for (const r of standin.log.filter((r) => /\/api\/task\/[^/]+\//.test(r.url))) expect(r.url).toContain('namespace=master');
  });

  it('lands under the run id and a UUID when the final path is taken', async () => {
    const v = freshVault('conflict');
    const { service, repo } = createServiceFor({ vault: v, serverUrl: standin.url, apiKey: standin.apiKey, storage: memoryStorage() });
    const orig = repo.writeTransaction.bind(repo);
    // Occupy the final path as soon as it is chosen.
    repo.writeTransaction = async (tx) => {
      if (tx.final_media_path && !existsSync(join(v, tx.final_media_path)) && tx.phase === 'task_accepted') {
        mkdirSync(join(v, 'SARVOKETRA/Vorir/Generated'), { recursive: true });
        writeFileSync(join(v, tx.final_media_path), 'someone else');
      }
      return orig(tx);
    };
    const run = await service.start({ prompt: 'p', reference: null, locale: 'en', nonce: null });
    const tx = transaction(v, run.run_id);
    expect(tx.final_media_path).toMatch(new RegExp(`^SARVOKETRA/Vorir/Generated/${run.run_id}_[0-9a-f-]{36}\\.png$`));
    expect(run.output.vault_relative_path).toBe(tx.final_media_path);
  });

  it.each([
    ['a result of 50 MiB plus one byte', { size: 52_428_801 }, 'RESULT_TOO_LARGE'],
    ['metadata with an extra key', { meta: { extra: 1 } }, 'INVALID_RESULT_META'],
    ['a digest that does not match', { meta: { sha256: 'f'.repeat(64) } }, 'RESULT_INTEGRITY_FAILED'],
    ['a declared length over the limit', { declaredLength: 52_428_801 }, 'RESULT_TOO_LARGE'],
  ])('refuses %s and stages nothing', async (_name, image, code) => {
    const v = freshVault(`refuse-${code}-${Math.random().toString(36).slice(2, 6)}`);
    standin.script({ frames: [{ type: 'progress' }], status: 'done', image });
    const { service } = createServiceFor({ vault: v, serverUrl: standin.url, apiKey: standin.apiKey, storage: memoryStorage() });
    const e = await service.start({ prompt: 'p', reference: null, locale: 'en', nonce: null }).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(FacetOperationError);
    expect((e as FacetOperationError).envelope.code).toBe(code);
    expect(staged(v)).toEqual([]);
    expect(generated(v)).toEqual([]);
    expect(assets(v)).toEqual([]);
  }, 60000);

  it('quarantines a result whose cancel was confirmed while it downloaded', async () => {
    const v = freshVault('cancel');
    let runId = '';
    const { service } = createServiceFor({
      vault: v,
      serverUrl: standin.url,
      apiKey: standin.apiKey,
      storage: memoryStorage(),
      runs: [],
      barrierHook: async (name) => {
        if (name === 'fetch:result') await service.cancel(runId);
      },
    });
    const origStart = service.coordinator.allocate.bind(service.coordinator);
    service.coordinator.allocate = async (a) => {
      const r = await origStart(a);
      runId = r.run.run_id;
      return r;
    };
    const e = await service.start({ prompt: 'p', reference: null, locale: 'en', nonce: null }).catch((x: unknown) => x);
    expect((e as FacetOperationError).envelope.code).toBe('LATE_RESULT_AFTER_CONFIRMED_CANCEL');
    const tx = transaction(v, runId);
    expect(tx.phase).toBe('quarantined');
    expect(tx.error).toMatchObject({ code: 'LATE_RESULT_AFTER_CONFIRMED_CANCEL', boundary: 'fetch:result', stage: 'quarantine' });
    expect((await service.coordinator.repo.readRun(runId))!.status).toBe('cancelled');
    expect(generated(v)).toEqual([]);
  });

  it('settles a stuck task at its observation deadline and keeps it pending for a later resume', async () => {
    const v = freshVault('stuck');
    standin.script({ frames: [{ type: 'progress' }], stuck: true });
    const storage = memoryStorage();
    const { service, pending } = createServiceFor({ vault: v, serverUrl: standin.url, apiKey: standin.apiKey, storage, observeDeadlineMs: 300 });
    const e = await service.start({ prompt: 'p', reference: null, locale: 'en', nonce: null }).catch((x: unknown) => x);
    expect((e as FacetOperationError).envelope).toMatchObject({ code: 'TRANSPORT_ERROR', stage: 'observe', retryable: true });
    expect(pending.load()).toHaveLength(1);
  });
});

// ---- killed at every barrier ----

const WEB = resolve(__dirname, '../../..');

function runChild(cfg: Record<string, string>): Promise<number | null> {
  return new Promise((done) => {
    // One worker: the child runs one file, and a default pool costs it twice the CPU to start
    // (21 children share the machine with the rest of the suite).
    const child = spawn(join(WEB, 'node_modules/.bin/vitest'), ['run', 'src/features/media/barrier-child.test.ts', '--reporter=dot', '--maxWorkers=1'], {
      cwd: WEB,
      env: { ...process.env, SV_FACET_BARRIER_CHILD: JSON.stringify(cfg) },
      stdio: 'ignore',
    });
    child.on('exit', (code, signal) => done(signal ? 137 : code));
  });
}

describe.skipIf(!nativeHostBinary())('the program killed at every barrier', () => {
  const cases = [
    ...BARRIERS.filter((b) => !b.includes('conflict')).map((b) => ({ barrier: b, conflict: false })),
    { barrier: 'commit:journal_media_conflict', conflict: true },
    { barrier: 'commit:media_conflict_retry', conflict: true },
    { barrier: 'commit:journal_media_committed', conflict: true },
  ];
  it('ends each with exactly one committed Asset after a restart', async () => {
    const results: string[] = [];
    const one = async (c: { barrier: string; conflict: boolean }, i: number) => {
      const v = freshVault(`kill-${i}`);
      if (c.conflict) {
        // Every default final name of this Vault is taken: the commit takes the conflict path.
        mkdirSync(join(v, 'SARVOKETRA/Vorir/Generated'), { recursive: true });
      }
      const storagePath = join(root, `kill-${i}.storage.json`);
      const cfg = { vault: v, url: standin.url, apiKey: standin.apiKey, storage: storagePath, barrier: c.barrier };
      if (c.conflict) {
        // The child's run id is unknown beforehand: occupy the path when the transaction names it.
        const watcher = setInterval(() => {
          const dir = join(v, '.sarvoketra/facet/transactions');
          if (!existsSync(dir)) return;
          for (const n of readdirSync(dir)) {
            const f = join(v, 'SARVOKETRA/Vorir/Generated', n.replace(/\.md$/, '.png'));
            if (!existsSync(f)) writeFileSync(f, `taken ${n}`);
          }
        }, 2);
        await runChild(cfg);
        clearInterval(watcher);
      } else {
        await runChild(cfg);
      }
      const left = existsSync(join(v, '.sarvoketra/facet/transactions'))
        ? readdirSync(join(v, '.sarvoketra/facet/transactions')).map((n) => parseFacetTransaction(readFileSync(join(v, '.sarvoketra/facet/transactions', n), 'utf8')).phase).join(',')
        : 'none';
      // The child died at its barrier: never with a finished journal.
      expect(left).not.toBe('committed');
      // Restart: a new program resumes the pending run, and recovers it when asked to.
      {
        const { service, repo } = createServiceFor({ vault: v, serverUrl: standin.url, apiKey: standin.apiKey, storage: fileStorage(storagePath) });
        await service.resumePending().catch(() => undefined);
        for (const r of await repo.listRuns()) if (r.status === 'recovery_required') await service.recover(r.run_id).catch(() => undefined);
        const runs = await repo.listRuns();
        const committed = assets(v).filter((a) => a.origin === 'generated');
        const files = generated(v).filter((n) => !readFileSync(join(v, 'SARVOKETRA/Vorir/Generated', n), 'utf8').startsWith('taken'));
        results.push(`${c.barrier}: left=${left} runs=${runs.map((r) => r.status).join(',')} assets=${committed.length} files=${files.length}`);
        expect(runs).toHaveLength(1);
        expect(runs[0].status).toBe('committed');
        expect(committed).toHaveLength(1);
        expect(files).toHaveLength(1);
        expect(committed[0].location.vault_relative_path).toBe(`SARVOKETRA/Vorir/Generated/${files[0]}`);
      }
    };
    for (let i = 0; i < cases.length; i += 4) {
      await Promise.all(cases.slice(i, i + 4).map((c, j) => one(c, i + j)));
    }
    console.info(results.join('\n'));
    expect(results).toHaveLength(cases.length);
  }, 600000);
});
