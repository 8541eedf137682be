// The catalogue drive against the real native catalogue on a temporary Vault,
// and its splitting and validation tables.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { mkdirSync, mkdtempSync, readdirSync, realpathSync, renameSync, rmSync, writeFileSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../test-support/native-host';
import { vaultEventBus } from '../../workbench';
import {
  FacetCatalogIndexSession,
  PERSISTED_RECORD_ENVELOPE_BYTES,
  clearFacetCatalogLocalState,
  libraryErrorFor,
  splitCheckpointOperations,
  splitDeltaOperations,
  vaultTraversal,
  type CatalogDelta,
  type CheckpointOperation,
  type DeltaOperation,
} from './catalog';
import { FacetDiscovery } from './discovery';
import { nativeCatalogPort, nativeFacetPort, type CatalogEntry, type FacetCatalogIndexPort } from './native';
import { FacetVaultRepository } from './repository';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

const entry = (i: number, extra = ''): CatalogEntry => ({
  key: `fac_asset_00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
  assetId: `fac_asset_00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
  location: `Pictures/${i}${extra}.png`,
  observation: { byteLength: 5, modifiedNs: '1', fileIdentity: 'f', changeToken: 'c' },
  verifiedFingerprint: `sha256:${'a'.repeat(64)}`,
  verifiedByteLength: 5,
  verifiedAt: '2026-12-27T09:00:00.000Z',
  hashVersion: 'sha256-v1',
});

describe('checkpoint and delta splitting', () => {
  const ups = (n: number, extra = ''): CheckpointOperation[] => Array.from({ length: n }, (_, i) => ({ kind: 'upsert', entry: entry(i, extra) }));
  it.each([
    [1, [1]],
    [256, [256]],
    [257, [256, 1]],
    [600, [256, 256, 88]],
  ])('%i small operations go in batches of %j', (n, sizes) => {
    expect(splitCheckpointOperations(ups(n)).map((b) => b.length)).toEqual(sizes);
  });

  it('closes a batch before it would pass 1 MiB and refuses one operation over it', () => {
    const long = 'x'.repeat(9000);
    const ops = ups(200, long);
    const size = new TextEncoder().encode(JSON.stringify(ops[0])).length + PERSISTED_RECORD_ENVELOPE_BYTES;
    const perBatch = Math.floor(1_048_576 / size);
    const batches = splitCheckpointOperations(ops);
    expect(batches[0].length).toBe(perBatch);
    expect(batches.reduce((n, b) => n + b.length, 0)).toBe(200);
    const huge: CheckpointOperation = { kind: 'observe', key: 'k' };
    expect(() => splitCheckpointOperations([{ kind: 'upsert', entry: { ...entry(1), location: 'y'.repeat(1_100_000) } }])).toThrow(/FACET_CATALOG_INVALID_ENTRY|FACET_CATALOG_OPERATION_TOO_LARGE/);
    expect(() => splitCheckpointOperations([{ kind: 'observe', key: 'k'.repeat(513) }])).toThrow(/FACET_CATALOG_INVALID_ENTRY/);
    expect(splitCheckpointOperations([huge])).toHaveLength(1);
  });

  it('commits a delta of 256 in one chunk and 257 in two', () => {
    const tomb = (n: number): DeltaOperation[] => Array.from({ length: n }, (_, i) => ({ kind: 'tombstone', key: `k${i}` }));
    expect(splitDeltaOperations(tomb(256)).map((c) => c.length)).toEqual([256]);
    expect(splitDeltaOperations(tomb(257)).map((c) => c.length)).toEqual([256, 1]);
  });

  it.each([
    ['FACET_CATALOG_ROOT_READ_FAILED:FACET_CATALOG_READ_FAILED', 'The Vault root could not be read. Existing Library facts remain available.', true],
    ['FACET_CATALOG_PERMISSION_DENIED', 'Some Vault locations require permission. Existing Library facts remain available.', true],
    ['FACET_CATALOG_CORRUPT', 'The catalog operation did not complete. Existing Library facts remain available.', false],
    ['FACET_CATALOG_STAT_FAILED', 'The catalog operation did not complete. Existing Library facts remain available.', true],
  ])('degraded error for %s', (code, message, retryable) => {
    expect(libraryErrorFor(code)).toEqual({ code, message, stage: 'catalog', retryable });
  });
});

describe('catalogue answers are validated', () => {
  const port = (open: unknown, batch?: unknown): FacetCatalogIndexPort =>
    ({ open: async () => open, readBatch: async () => batch, abort: async () => ({ revoked: true }) }) as unknown as FacetCatalogIndexPort;
  const args = { vaultAuthoritySessionId: 'a'.repeat(20), runtimeEpoch: 'facet_runtime_epoch_1', access: 'reader' as const };
  it.each([
    ['a writer kind for a reader', { sessionId: 's'.repeat(20), sessionKind: 'writer', schemaVersion: 1, entryCount: 0, cursor: null }],
    ['schema 2', { sessionId: 's'.repeat(20), sessionKind: 'reader', schemaVersion: 2, entryCount: 0, cursor: null }],
    ['a short token', { sessionId: 'short', sessionKind: 'reader', schemaVersion: 1, entryCount: 0, cursor: null }],
    ['a reader without a cursor', { sessionId: 's'.repeat(20), sessionKind: 'reader', schemaVersion: 1, entryCount: 3, cursor: null }],
  ])('open refuses %s', async (_n, answer) => {
    await expect(FacetCatalogIndexSession.open(port(answer), args)).rejects.toMatchObject({ code: 'FACET_CATALOG_INVALID_RESPONSE' });
  });
  it('refuses a batch whose done flag disagrees with its cursor, and a closed session', async () => {
    const open = { sessionId: 's'.repeat(20), sessionKind: 'reader', schemaVersion: 1, entryCount: 1, cursor: 'c'.repeat(20) };
    const s = await FacetCatalogIndexSession.open(port(open, { entries: [entry(1)], nextCursor: null, done: false }), args);
    await expect(s.readBatch('c'.repeat(20))).rejects.toMatchObject({ code: 'FACET_CATALOG_INVALID_RESPONSE' });
    await s.abort();
    await expect(s.readBatch('c'.repeat(20))).rejects.toMatchObject({ code: 'FACET_CATALOG_SESSION_CLOSED' });
    expect(await s.abort()).toEqual({ revoked: false });
  });
});

// ---- against the native core ----

const png = (v: number) =>
  Buffer.concat([
    Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' + '1f15c4890000000d49444154789c6360f8cfc0f01f0005ff02fe' + 'a7357c6e0000000049454e44ae426082', 'hex'),
    Buffer.from(String(v)),
  ]);

let vault = '';
beforeAll(() => {
  vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-catalog-')));
  mkdirSync(join(vault, 'Pictures/Trips'), { recursive: true });
  for (let i = 0; i < 40; i++) writeFileSync(join(vault, i < 20 ? 'Pictures' : 'Pictures/Trips', `img${i}.png`), png(i));
  writeFileSync(join(vault, 'Pictures/notes.md'), '# not media');
  mkdirSync(join(vault, '.hidden'));
  writeFileSync(join(vault, '.hidden/skip.png'), png(99));
  if (nativeHostBinary()) startNativeHost([vault]);
  vaultEventBus.setVault(vault);
});
afterAll(async () => {
  vaultEventBus.setVault(null);
  await stopNativeHost();
  rmSync(vault, { recursive: true, force: true });
});

function runtime(epoch: number, catalogPort: FacetCatalogIndexPort = nativeCatalogPort, unreadable?: string) {
  const repo = new FacetVaultRepository(vault, nativeFacetPort);
  const walk = vaultTraversal(repo);
  const traversal = unreadable
    ? { ...walk, observe: (p: string, s?: AbortSignal) => (p === unreadable ? Promise.reject('FACET_MEDIA_IO: read failed') : walk.observe(p, s)) }
    : walk;
  const hashes = vi.spyOn(nativeFacetPort, 'sha256FileCancellableRaw');
  hashes.mockClear();
  const deltas: CatalogDelta[] = [];
  const d = new FacetDiscovery(repo, catalogPort, `facet_runtime_epoch_${epoch}`, (_g, delta) => deltas.push(delta), {
    dropGateways: () => undefined,
    cloud: () => ({ serverUrl: '', apiKey: '' }),
    vaultPath: vault,
    traversal,
  });
  return { repo, d, deltas, hashes };
}

const settle = async (d: FacetDiscovery) => {
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 20));
    await d.flightPromise;
    await d.reconciliation;
  }
};

describe.skipIf(!nativeHostBinary())('the catalogue drive on the native core', () => {
  let renamedId = '';
  it('scans the Vault once, filling the library early, and a warm reopen hashes nothing', async () => {
    const first = runtime(1);
    const lease = first.d.acquireDiscoveryLease();
    await lease.request('join');
    expect(first.d.projection.state()).toEqual({ kind: 'ready' });
    expect(first.d.projection.assets.size).toBe(40);
    const addedSizes = first.deltas.filter((x) => x.type === 'assets_added').map((x) => (x as { assets: unknown[] }).assets.length);
    expect(addedSizes[0]).toBe(1);
    expect(addedSizes.slice(1, -1).every((n) => n === 16)).toBe(true);
    expect(first.hashes).toHaveBeenCalledTimes(40);
    // The scan's performance record: what it did, and the time each stage took.
    const perf = first.d.projection.metrics!;
    expect(perf).toMatchObject({ entriesInSnapshot: 0, foldersWalked: 3, filesObserved: 40, filesHashed: 40, terminalCode: null });
    expect(Object.keys(perf.stageDurations).sort()).toEqual(['checkpoint', 'complete', 'identity', 'open', 'scan', 'walk']);
    const { scan, ...stages } = perf.stageDurations;
    expect(Object.values(stages).every((ms) => ms >= 0)).toBe(true);
    expect(stages.identity).toBeGreaterThan(0);
    expect(Object.values(stages).reduce((x, y) => x + y, 0)).toBeLessThanOrEqual(scan + 1);
    lease.release('close');
    await first.repo.revokeVaultAuthority();

    const warm = runtime(2);
    const lease2 = warm.d.acquireDiscoveryLease();
    await lease2.request('join');
    expect(warm.d.projection.state()).toEqual({ kind: 'ready' });
    expect(warm.d.projection.assets.size).toBe(40);
    expect(warm.hashes).not.toHaveBeenCalled();
    expect(warm.deltas.some((x) => x.type === 'snapshot_loaded')).toBe(true);
    // The first page is one round of the 4 record readers, so the first thumbnails are asked for early.
    expect(warm.deltas.flatMap((x) => (x.type === 'snapshot_loaded' ? [x.assets.length] : []))).toEqual([4, 8, 28]);

    // A renamed file keeps its Asset id through the watcher.
    const id = warm.d.projection.idAt('Pictures/img3.png')!;
    renameSync(join(vault, 'Pictures/img3.png'), join(vault, 'Pictures/renamed.png'));
    vaultEventBus.emit([join(vault, 'Pictures/img3.png'), join(vault, 'Pictures/renamed.png')]);
    await settle(warm.d);
    expect(warm.d.projection.idAt('Pictures/renamed.png')).toBe(id);
    expect(warm.d.projection.idAt('Pictures/img3.png')).toBeUndefined();
    // A removed file leaves the library.
    const gone = warm.d.projection.idAt('Pictures/img4.png')!;
    unlinkSync(join(vault, 'Pictures/img4.png'));
    vaultEventBus.emit([join(vault, 'Pictures/img4.png')]);
    await settle(warm.d);
    expect(warm.d.projection.assets.has(gone)).toBe(false);
    renamedId = id;
    lease2.release('close');
    await warm.repo.revokeVaultAuthority();

    // The deltas reached the native catalogue: the next opening sees them without hashing.
    const third = runtime(3);
    const lease3 = third.d.acquireDiscoveryLease();
    await lease3.request('join');
    expect(third.d.projection.idAt('Pictures/renamed.png')).toBe(renamedId);
    expect(third.d.projection.assets.size).toBe(39);
    expect(third.hashes).not.toHaveBeenCalled();
    lease3.release('close');
    await third.repo.revokeVaultAuthority();
  });

  it('latches a burst of 513 distinct paths as dirty until a refresh', async () => {
    const r = runtime(4);
    const lease = r.d.acquireDiscoveryLease();
    await lease.request('join');
    r.d.onWatchChanges(Array.from({ length: 513 }, (_, i) => ({ vaultRelativePath: `burst/${i}.png`, kind: 'upsert_candidate' as const })));
    await settle(r.d);
    expect(r.d.projection.state()).toMatchObject({ kind: 'degraded', error: { code: 'FACET_CATALOG_DIRTY_OVERFLOW' } });
    await lease.request('refresh');
    expect(r.d.projection.state()).toEqual({ kind: 'ready' });
    lease.release('close');
    await r.repo.revokeVaultAuthority();
  });

  it('shows every other Asset when one file cannot be read, and keeps the last complete generation', async () => {
    writeFileSync(join(vault, 'Pictures/Trips/broken.png'), png(77));
    try {
      const r = runtime(5, nativeCatalogPort, 'Pictures/Trips/broken.png');
      const lease = r.d.acquireDiscoveryLease();
      await lease.request('refresh');
      expect(r.d.projection.state()).toMatchObject({ kind: 'degraded', error: { code: 'FACET_CATALOG_STAT_FAILED' } });
      expect(r.d.projection.assets.size).toBe(39);
      expect(r.d.projection.metrics?.terminalCode).toBe('FACET_CATALOG_PARTIAL_SCAN');
      lease.release('close');
      await r.repo.revokeVaultAuthority();
    } finally {
      unlinkSync(join(vault, 'Pictures/Trips/broken.png'));
    }
    const after = runtime(6);
    const lease = after.d.acquireDiscoveryLease();
    await lease.request('join');
    expect(after.d.projection.assets.size).toBe(39); // the partial scan was not made current
    lease.release('close');
    await after.repo.revokeVaultAuthority();
  });

  it('clears a catalogue that answers corrupt and rebuilds it without an error', async () => {
    // Corrupt until the local state is cleared.
    let corrupt = true;
    const port: FacetCatalogIndexPort = {
      ...nativeCatalogPort,
      readBatch: async (a) => {
        if (corrupt) throw 'FACET_CATALOG_CORRUPT';
        return nativeCatalogPort.readBatch(a);
      },
      clearLocalState: async (a) => {
        corrupt = false;
        return nativeCatalogPort.clearLocalState(a);
      },
    };
    const clear = vi.spyOn(port, 'clearLocalState');
    const r = runtime(7, port);
    const lease = r.d.acquireDiscoveryLease();
    await lease.request('join');
    expect(clear).toHaveBeenCalledTimes(1);
    expect(r.d.projection.state()).toEqual({ kind: 'ready' });
    expect(r.d.projection.assets.size).toBe(39);
    lease.release('close');
    await r.repo.revokeVaultAuthority();
  });

  it('cancels a scan when the last lease goes, and a reopening starts anew', async () => {
    const r = runtime(8);
    const lease = r.d.acquireDiscoveryLease();
    const scan = lease.request('refresh');
    await new Promise((res) => setTimeout(res, 5));
    lease.release('close');
    await scan;
    await settle(r.d);
    expect(r.deltas.some((x) => x.type === 'scan_cancelled' && x.reason === 'close') || r.d.projection.complete).toBe(true);
    const again = r.d.acquireDiscoveryLease();
    await again.request('join');
    expect(r.d.projection.state()).toEqual({ kind: 'ready' });
    again.release('close');
    await r.repo.revokeVaultAuthority();
  });

  it('compacts and collects old generations before a scan writes, and a refused tidy-up does not stop the scan', async () => {
    for (const refuse of [false, true]) {
      const calls: string[] = [];
      const port: FacetCatalogIndexPort = {
        ...nativeCatalogPort,
        compact: async (a) => {
          calls.push('compact');
          if (refuse) throw 'FACET_CATALOG_IO';
          return nativeCatalogPort.compact(a);
        },
        collectGarbage: async (a) => {
          calls.push(`collect ${a.maxGenerations}`);
          return nativeCatalogPort.collectGarbage(a);
        },
        checkpoint: async (a) => {
          calls.push('checkpoint');
          return nativeCatalogPort.checkpoint(a);
        },
      };
      const r = runtime(refuse ? 10 : 9, port);
      const lease = r.d.acquireDiscoveryLease();
      await lease.request('refresh');
      expect(calls.slice(0, 3)).toEqual(['compact', 'collect 8', 'checkpoint']);
      expect(r.d.projection.state()).toEqual({ kind: 'ready' });
      // A rescan starts from the catalogue's entries (the core's observations carry
      // no file identity, so each file is hashed again).
      expect(r.d.projection.metrics).toMatchObject({ entriesInSnapshot: 39, filesObserved: 39, filesHashed: 39, terminalCode: null });
      expect(r.d.projection.assets.size).toBe(39);
      lease.release('close');
      await r.repo.revokeVaultAuthority();
    }
  });

  it('keeps each file its Asset through a cleared catalogue and a partial scan, writing no second record', async () => {
    const assetsDir = join(vault, '.sarvoketra/facet/assets');
    const idsByPath = (r: ReturnType<typeof runtime>) => new Map([...r.d.projection.assets.values()].map((a) => [a.location.vault_relative_path, a.asset_id]));
    const before = runtime(11);
    const lease = before.d.acquireDiscoveryLease();
    await lease.request('join');
    const known = idsByPath(before);
    const records = readdirSync(assetsDir).length;
    // No catalogue generation is left, as on a first scan that was cancelled.
    await clearFacetCatalogLocalState(nativeCatalogPort, await before.repo.vaultAuthoritySession());
    lease.release('close');
    await before.repo.revokeVaultAuthority();
    // A partial scan (one unreadable file), then the rescan that completes.
    for (const [epoch, unreadable] of [[12, 'Pictures/img5.png'], [13, undefined]] as const) {
      const r = runtime(epoch, nativeCatalogPort, unreadable);
      const l = r.d.acquireDiscoveryLease();
      await l.request('refresh');
      expect(r.d.projection.state().kind).toBe(unreadable ? 'degraded' : 'ready');
      const now = idsByPath(r);
      expect(now.size).toBe(unreadable ? known.size - 1 : known.size);
      for (const [path, id] of now) expect(id, path).toBe(known.get(path));
      expect(readdirSync(assetsDir)).toHaveLength(records);
      l.release('close');
      await r.repo.revokeVaultAuthority();
    }
  });

  it("records each new image's pixel size from its header as the scan discovers it", async () => {
    const chunk = (type: string, data: Buffer) => {
      const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
      const out = Buffer.alloc(body.length + 8);
      out.writeUInt32BE(data.length, 0);
      body.copy(out, 4);
      out.writeUInt32BE(crc32(body), body.length + 4);
      return out;
    };
    const sized = (w: number, h: number) => {
      const head = Buffer.alloc(13);
      head.writeUInt32BE(w, 0);
      head.writeUInt32BE(h, 4);
      head.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
      const rows = Buffer.alloc((w * 3 + 1) * h, 7);
      for (let y = 0; y < h; y++) rows[y * (w * 3 + 1)] = 0;
      return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', head), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
    };
    mkdirSync(join(vault, 'Shapes'));
    writeFileSync(join(vault, 'Shapes/wide.png'), sized(12, 5));
    writeFileSync(join(vault, 'Shapes/tall.png'), sized(3, 9));
    writeFileSync(join(vault, 'Shapes/not-a-picture.png'), 'plain text, no image header');
    const sizeAt = (r: ReturnType<typeof runtime>, path: string) => {
      const a = r.d.projection.assets.get(r.d.projection.idAt(path)!)!;
      return [a.technical.width, a.technical.height];
    };
    try {
      const r = runtime(14);
      const lease = r.d.acquireDiscoveryLease();
      await lease.request('refresh');
      expect(r.d.projection.state()).toEqual({ kind: 'ready' });
      expect(sizeAt(r, 'Shapes/wide.png')).toEqual([12, 5]);
      expect(sizeAt(r, 'Shapes/tall.png')).toEqual([3, 9]);
      // A header that cannot be read leaves the size to the first thumbnail; the file is still in the library.
      expect(sizeAt(r, 'Shapes/not-a-picture.png')).toEqual([null, null]);
      expect(sizeAt(r, 'Pictures/img0.png')).toEqual([1, 1]);
      // The sizes are in the records: a warm opening lays the tiles out from the snapshot.
      const recorded = await r.repo.readAsset(r.d.projection.idAt('Shapes/wide.png')!);
      expect([recorded?.technical.width, recorded?.technical.height]).toEqual([12, 5]);
      // A rescan hashes every file again but reads no header whose size is recorded.
      const probes = vi.spyOn(nativeFacetPort, 'mediaProbe');
      await lease.request('refresh');
      expect(probes.mock.calls.map(([c]) => c.vaultRelativePath)).toEqual(['Shapes/not-a-picture.png']);
      probes.mockRestore();
      lease.release('close');
      await r.repo.revokeVaultAuthority();
      const warm = runtime(15);
      const l = warm.d.acquireDiscoveryLease();
      await l.request('join');
      expect(warm.hashes).not.toHaveBeenCalled();
      expect(sizeAt(warm, 'Shapes/tall.png')).toEqual([3, 9]);
      l.release('close');
      await warm.repo.revokeVaultAuthority();
    } finally {
      rmSync(join(vault, 'Shapes'), { recursive: true, force: true });
      const r = runtime(16);
      const lease = r.d.acquireDiscoveryLease();
      await lease.request('refresh');
      lease.release('close');
      await r.repo.revokeVaultAuthority();
    }
  });
});
