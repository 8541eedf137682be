import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The native core as a table of handlers the test fills in.
const native = vi.hoisted(() => ({ calls: [] as [string, any][], handlers: {} as Record<string, (a: any) => unknown> }));
vi.mock('../../platform/ipc', async (orig) => {
  const real = await orig<typeof import('../../platform/ipc')>();
  const call = async (name: string, args: any = {}) => {
    native.calls.push([name, args]);
    const h = native.handlers[name];
    if (!h) throw new Error(`no handler for ${name}`);
    return h(args);
  };
  return {
    ...real,
    invoke: vi.fn(call),
    invokeRaw: vi.fn(call),
    plugins: { ...real.plugins, fs: { ...real.plugins.fs, watch: (paths: string[]) => call('plugin:fs|watch', { paths }) } },
  };
});

import { useCloudAccess } from '../credentials';
import { useAppStore, type ManifestEntry } from '../workspace';
import { useVaultManifest } from './manifest-store';
import { createVaultEventBus, HELD_PATHS_LIMIT, vaultEventBus } from './bus';
import { dropPreparedVaultOpen, openVaultIndexes, prepareVaultOpen, startIndexDrive } from './open';
import { executeCrystalIndexRun, runCrystalIndex, CRYSTAL_INDEX_CHANGED_EVENT } from './crystal';
import { ATTEMPTED_MARKER, createByteBudget, embedFileToBackend, indexVault } from './embedding';
import { BATCH_WINDOW_MS, DEBOUNCE_MS, drainIsotopesOnce, originInVault, runVaultWatcher, setIsotopeConsolidator, VaultWatcherCore } from './isotope';
import { resetDrivePorts, setDrivePorts } from './ports';
import { computeRevisionMarker, FALLBACK_CAPS, FALLBACK_CAPS2, isClippedContent, isExtractableSource, vizedChatToText } from './rules';
import { resetIndexStatus, useIndexDrive } from './status';

const V = '/vaults/Alpha';
const entry = (rel: string, isDir = false): ManifestEntry => {
  const name = rel.split('/').pop()!;
  const dot = name.lastIndexOf('.');
  return { path: `${V}/${rel}`, relativePath: rel, name, nameWithExt: name, ext: dot > 0 && !isDir ? name.slice(dot + 1).toLowerCase() : '', isDir, tags: [] };
};
const calls = (name: string) => native.calls.filter(([n]) => n === name).map(([, a]) => a);
const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(() => {
  native.calls = [];
  native.handlers = {};
  resetDrivePorts();
  setDrivePorts({ isPrivate: (p) => p.includes('/Private/'), exists: async () => true });
  useAppStore.setState({ vaultPath: V });
  useVaultManifest.setState({ entries: [] });
  useCloudAccess.setState({ apiKey: 'k', serverUrl: 'http://127.0.0.1:1' });
  resetIndexStatus(V);
});
afterEach(() => vi.useRealTimers());

describe('crystal-index runs', () => {
  const manifest = [entry('a.md'), entry('B.MD'), entry('dir', true), entry('c.txt'), entry('d.md')];

  it.each([
    ['no seal', { count: 5, integrity_seal: null, logic_version_stale: false }],
    ['empty index', { count: 0, integrity_seal: 's', logic_version_stale: false }],
    ['stale logic', { count: 5, integrity_seal: 's', logic_version_stale: true }],
  ])('%s: one full build and no plan-scan', async (_n, health) => {
    native.handlers.crystal_index_open_vault = () => health;
    native.handlers.crystal_index_build = () => ({ indexed: 2, skipped: 0, total_files: 2 });
    await executeCrystalIndexRun(V, manifest);
    expect(calls('crystal_index_build')).toHaveLength(1);
    expect(calls('crystal_index_plan_scan')).toHaveLength(0);
    expect(useIndexDrive.getState().indexes.crystal.phase).toBe('ready');
  });

  it('plans exact ".md" paths, removes stale ones, upserts the rest and counts failures without stopping', async () => {
    native.handlers.crystal_index_open_vault = () => ({ count: 3, integrity_seal: 's', logic_version_stale: false });
    native.handlers.crystal_index_plan_scan = () => ({ needs_work: [`${V}/a.md`, `${V}/d.md`], stale_paths: [`${V}/gone.md`], stat_skipped: 1, missing: 0 });
    native.handlers.crystal_index_remove = () => null;
    native.handlers.crystal_index_upsert = ({ filePath }) => {
      if (filePath.endsWith('a.md')) throw new Error('bad yaml');
      return null;
    };
    const events: any[] = [];
    const on = (e: Event) => events.push((e as CustomEvent).detail);
    window.addEventListener(CRYSTAL_INDEX_CHANGED_EVENT, on);
    await executeCrystalIndexRun(V, manifest);
    window.removeEventListener(CRYSTAL_INDEX_CHANGED_EVENT, on);
    expect(calls('crystal_index_plan_scan')[0]).toEqual({ filePaths: [`${V}/a.md`, `${V}/d.md`], verifyIndexed: false });
    expect(calls('crystal_index_upsert').map((a) => a.filePath)).toEqual([`${V}/a.md`, `${V}/d.md`]);
    expect(events).toContainEqual({ vaultPath: V, removedPaths: [`${V}/gone.md`] });
    const s = useIndexDrive.getState().indexes.crystal;
    expect(s).toMatchObject({ phase: 'ready', done: 3, total: 3, failed: 1 });
    expect(s.error).toContain('bad yaml');
  });

  it('stops after the Vault changed and leaves the new Vault untouched', async () => {
    native.handlers.crystal_index_open_vault = () => ({ count: 3, integrity_seal: 's', logic_version_stale: false });
    native.handlers.crystal_index_plan_scan = () => {
      useAppStore.setState({ vaultPath: '/vaults/Beta' });
      return { needs_work: [`${V}/a.md`], stale_paths: [], stat_skipped: 0, missing: 0 };
    };
    await executeCrystalIndexRun(V, manifest);
    expect(calls('crystal_index_upsert')).toHaveLength(0);
  });

  it('chains runs: the next starts only after the previous settled, even when it failed', async () => {
    const order: string[] = [];
    let release!: () => void;
    native.handlers.crystal_index_open_vault = () => {
      order.push('open');
      if (order.length === 1) return new Promise((_, reject) => (release = () => reject(new Error('db locked'))));
      return { count: 0, integrity_seal: null, logic_version_stale: false };
    };
    native.handlers.crystal_index_build = () => order.push('build');
    const first = runCrystalIndex(V, manifest);
    const second = runCrystalIndex(V, manifest);
    await flush();
    expect(order).toEqual(['open']);
    release();
    await Promise.all([first, second]);
    expect(order).toEqual(['open', 'open', 'build']);
  });
});

describe('the isotope producer', () => {
  it('debounces each path 2.5 s and sends what settled within 5 s as one batch', () => {
    vi.useFakeTimers();
    const batches: string[][] = [];
    const core = new VaultWatcherCore((b) => void batches.push(b));
    core.report(['a']);
    vi.advanceTimersByTime(DEBOUNCE_MS - 1);
    core.report(['a', 'b']); // restarts a's timer
    vi.advanceTimersByTime(DEBOUNCE_MS); // a and b settle, batch window opens
    core.report(['c']);
    vi.advanceTimersByTime(DEBOUNCE_MS); // c settles inside the window
    expect(batches).toEqual([]);
    vi.advanceTimersByTime(BATCH_WINDOW_MS - DEBOUNCE_MS);
    expect(batches).toEqual([['a', 'b', 'c']]);
    core.report(['d']);
    core.dispose();
    vi.advanceTimersByTime(60_000);
    expect(batches).toHaveLength(1);
  });

  it('records a baseline for a new index and posts nothing; a sealed one posts each changed note', async () => {
    const posted: any[] = [];
    setDrivePorts({
      readTextForCloud: async (p) => `text of ${p}`,
      cloud: async (path, init) => (posted.push([path, init?.body]), json(200, {})),
    });
    const manifest = [entry('a.md'), entry('Private/secret.md'), entry('SARVOKETRA/crystals/c.md'), entry('x.png')];
    native.handlers.isotope_index_open_vault = () => ({ count: 0, integrity_seal: null });
    native.handlers.isotope_index_seed = () => ({ seeded: 1, skipped: 0, total: 1 });
    await runVaultWatcher(V, manifest);
    expect(calls('isotope_index_seed')).toEqual([{ filePaths: [`${V}/a.md`] }]);
    expect(posted).toEqual([]);

    native.calls = [];
    native.handlers.isotope_index_open_vault = () => ({ count: 1, integrity_seal: 's' });
    native.handlers.isotope_index_scan = ({ filePaths }) => ({ changed: filePaths, stat_skipped: 0, hash_skipped: 0, missing: 0 });
    await runVaultWatcher(V, manifest);
    expect(calls('isotope_index_scan')).toEqual([{ filePaths: [`${V}/a.md`] }]);
    expect(posted).toHaveLength(1);
    expect(posted[0][0]).toBe('/api/event/document-finalized');
    expect(posted[0][1]).toMatchObject({ finalized_path: `${V}/a.md`, namespace: 'master', revision_marker: computeRevisionMarker(`text of ${V}/a.md`) });
  });
});

describe('the isotope drain', () => {
  const iso = (origin: string) => ({ path: '.sarvoketra/isotopes/iso-12345678.md', markdown: `---\nsarv:origin_source: "[[${origin}]]"\n---\nbody` });

  it.each([
    ['origin in this Vault', [iso('/x/Alpha/note.md')], 1, 1],
    ['origin in another Vault stays pending', [iso('/x/Beta/note.md')], 0, 0],
    ['empty isotope list is acknowledged unconsolidated', [], 0, 1],
  ])('%s', async (_n, isotopes, consolidatedCount, acks) => {
    const seen: string[] = [];
    setDrivePorts({
      cloud: async (path) => {
        seen.push(path);
        return path.startsWith('/api/consumer-result/pending') ? json(200, { results: [{ result_id: 'r1', intent_payload: { isotopes } }] }) : json(200, {});
      },
    });
    const consolidate = vi.fn(async () => undefined);
    setIsotopeConsolidator(consolidate);
    await drainIsotopesOnce();
    expect(consolidate).toHaveBeenCalledTimes(consolidatedCount);
    expect(seen.filter((p) => p.endsWith('/ack'))).toHaveLength(acks);
  });

  it('leaves a result pending when its consolidation fails', async () => {
    const seen: string[] = [];
    setDrivePorts({
      cloud: async (path) => (seen.push(path), path.includes('pending') ? json(200, { results: [{ result_id: 'r1', intent_payload: { isotopes: [iso('')] } }] }) : json(200, {})),
    });
    setIsotopeConsolidator(async () => {
      throw new Error('disk full');
    });
    await drainIsotopesOnce();
    expect(seen.some((p) => p.endsWith('/ack'))).toBe(false);
  });

  it.each([
    ['', V, true],
    ['/x/Alpha/n.md', '', true],
    ['C:\\Users\\me\\Alpha\\n.md', 'C:\\Users\\me\\Alpha', true],
    ['/x/AlphaBeta/n.md', V, false],
  ])('origin %j in %j: %s', (origin, vault, inVault) => expect(originInVault(origin, vault)).toBe(inVault));
});

describe('embedding runs', () => {
  const manifest = [entry('a.md'), entry('b.md'), entry('Private/p.md'), entry('SARVOKETRA/history/h.md'), entry('big.mp4'), entry('doc.pdf'), entry('x.exe')];
  const base = { whitelist: ['md', 'MP4', 'pdf'], caps: FALLBACK_CAPS, caps2: { ...FALLBACK_CAPS2, video_max_bytes: 10 } };

  function world(routes: Record<string, (body: any) => Response>) {
    const sent: [string, any][] = [];
    const read: string[] = [];
    setDrivePorts({
      readTextForCloud: async (p) => (read.push(p), `text ${p}`),
      readBytesForCloud: async (p) => (read.push(p), new Uint8Array([1, 2, 3])),
      fileSize: async (p) => (p.endsWith('.mp4') ? 1_000 : 3),
      cloud: async (path, init) => {
        sent.push([path, init?.body]);
        return (routes[path] ?? (() => json(200, { vector: [1, 0], model_id: 'm', token_count: 3 })))(init?.body);
      },
    });
    native.handlers.embedding_check_skip = () => false;
    native.handlers.embedding_record_stat_native = () => null;
    native.handlers.embedding_upsert = ({ record }) => ({ outcome: 'embedded', file_path: record.file_path });
    native.handlers.embedding_upsert_chunked = ({ base: b }) => ({ outcome: 'embedded', file_path: b.file_path });
    return { sent, read };
  }

  it('works only eligible files, rejects oversized media before reading them, and marks failures attempted', async () => {
    const { sent, read } = world({
      '/api/embedding/embed_text': (b) => (b.text.includes('b.md') ? json(503, { error: 'busy' }) : json(200, { vector: [1], model_id: 'm', token_count: 1 })),
    });
    native.handlers.embedding_plan_scan = ({ filePaths }) => ({ needs_work: filePaths, stat_skipped: 0, missing: 0 });
    const progress: any[] = [];
    const stats = await indexVault({ ...base, manifest, onProgress: (p) => void progress.push(p), shouldStop: () => false });
    expect(calls('embedding_plan_scan')[0].filePaths.sort()).toEqual([`${V}/a.md`, `${V}/b.md`, `${V}/big.mp4`, `${V}/doc.pdf`]);
    expect(stats).toMatchObject({ embedded: 2, failed: 1, rejected: 1, total: 4 });
    expect(read).not.toContain(`${V}/big.mp4`);
    expect(sent.every(([, b]) => !JSON.stringify(b).includes('Private'))).toBe(true);
    const attempted = calls('embedding_record_stat_native').filter((a) => a.contentHash === ATTEMPTED_MARKER).map((a) => a.filePath).sort();
    expect(attempted).toEqual([`${V}/b.md`, `${V}/big.mp4`]);
    expect(progress[0]).toEqual({ current: 0, total: 4, running: true });
    expect(progress.at(-1)).toEqual({ current: 4, total: 4, running: false });
  });

  it.each([
    ['413 counts as rejected', json(413, { error: 'too big' }), 'rejected'],
    ['content_invalid counts as rejected', json(422, { reject_reason: 'content_invalid' }), 'rejected'],
    ['500 counts as failed', json(500, {}), 'failed'],
  ])('%s', async (_n, res, key) => {
    world({ '/api/embedding/embed_text': () => res.clone() });
    native.handlers.embedding_plan_scan = () => ({ needs_work: [`${V}/a.md`], stat_skipped: 0, missing: 0 });
    const stats = await indexVault({ ...base, manifest, onProgress: () => undefined, shouldStop: () => false });
    expect((stats as any)[key]).toBe(1);
  });

  it('a failed plan-scan works every eligible file; nothing planned ends at once', async () => {
    world({});
    native.handlers.embedding_plan_scan = () => {
      throw new Error('store busy');
    };
    expect((await indexVault({ ...base, manifest, onProgress: () => undefined, shouldStop: () => false })).embedded).toBe(3);
    native.handlers.embedding_plan_scan = () => ({ needs_work: [], stat_skipped: 4, missing: 0 });
    const progress: any[] = [];
    await indexVault({ ...base, manifest, onProgress: (p) => void progress.push(p), shouldStop: () => false });
    expect(progress).toEqual([{ current: 4, total: 4, running: false }]);
  });

  it('a PDF the paged route finds invalid is embedded as one vector', async () => {
    const { sent } = world({ '/api/embedding/embed_pdf_paged': () => json(422, { reject_reason: 'content_invalid' }) });
    const o = await embedFileToBackend(`${V}/doc.pdf`, FALLBACK_CAPS, FALLBACK_CAPS2);
    expect(o.outcome).toBe('embedded');
    expect(sent.map(([p]) => p)).toEqual(['/api/embedding/embed_pdf_paged', '/api/embedding/embed_pdf']);
    expect(calls('embedding_upsert')[0].record).toMatchObject({ media_type: 'pdf', mime_type: 'application/pdf', vault_namespace: 'master' });
  });

  it('workers stop taking files once the stop test is true', async () => {
    world({});
    const many = Array.from({ length: 20 }, (_, i) => entry(`n${i}.md`));
    native.handlers.embedding_plan_scan = ({ filePaths }) => ({ needs_work: filePaths, stat_skipped: 0, missing: 0 });
    let worked = 0;
    const stats = await indexVault({ ...base, manifest: many, onProgress: (p) => void (worked = p.current), shouldStop: () => worked >= 5 });
    expect(stats.embedded).toBeLessThan(10);
  });

  it('at most four files are with the cloud service at once, and waiting for a turn does not use up a file\'s time', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    const held: (() => void)[] = [];
    let inFlight = 0;
    let most = 0;
    world({});
    setDrivePorts({
      cloud: (_path, init) => {
        most = Math.max(most, ++inFlight);
        return new Promise((resolve) => held.push(() => (inFlight--, resolve(json(200, { vector: [1], model_id: 'm', token_count: 1, body: init?.body })))));
      },
    });
    const many = Array.from({ length: 12 }, (_, i) => entry(`n${i}.md`));
    native.handlers.embedding_plan_scan = ({ filePaths }) => ({ needs_work: filePaths, stat_skipped: 0, missing: 0 });
    // Bounded by wall time, not by turns: on a loaded machine the bridge's replies take many turns.
    const until = async (cond: () => boolean) => {
      const end = performance.now() + 10_000;
      while (!cond() && performance.now() < end) await new Promise((r) => setImmediate(r));
    };
    const run = indexVault({ ...base, manifest: many, perFileTimeoutMs: 1_000, onProgress: () => undefined, shouldStop: () => false });
    for (let round = 0; round < 3; round++) {
      // Every file has asked for its turn (its skip check comes right before) before the clock moves:
      // the time a file spends reading before that counts against its limit, as it should.
      await until(() => held.length === 4 && calls('embedding_check_skip').length === many.length);
      expect(held).toHaveLength(4);
      vi.advanceTimersByTime(900); // each file's own time stays under its limit; the waiting ones' would not
      held.splice(0).forEach((go) => go());
    }
    const stats = await run;
    expect(stats).toMatchObject({ embedded: 12, failed: 0 });
    expect(most).toBe(4);
  });

  it('a maintenance run ends at the first failure', async () => {
    world({ '/api/embedding/embed_text': () => json(500, {}) });
    const port = {
      planScan: async (_t: unknown, filePaths: string[]) => ({ needs_work: filePaths, stat_skipped: 0, missing: 0 }),
      checkSkip: async () => false,
      recordStat: async () => null,
      upsert: async () => ({ outcome: 'embedded' as const, file_path: '', vault_namespace: '' }),
      upsertChunked: async () => ({ outcome: 'embedded' as const, file_path: '', vault_namespace: '' }),
    };
    const m = { token: 't', port, signal: new AbortController().signal, checkpoint: () => undefined };
    await expect(indexVault({ ...base, manifest, maintenance: m, onProgress: () => undefined, shouldStop: () => false })).rejects.toThrow('500');
  });

  it('the media byte budget lets one oversized file through alone and queues the rest', async () => {
    const b = createByteBudget(10);
    const r1 = await b.acquire(8);
    let second = false;
    const p2 = b.acquire(5).then((r) => ((second = true), r));
    await flush();
    expect(second).toBe(false);
    r1();
    (await p2)();
    expect(b.held).toBe(0);
    (await b.acquire(50))();
  });
});

describe('the Vault event bus', () => {
  it('replaces by id, isolates failing subscribers and drops a registration that arrives late', async () => {
    const reports: ((p: string[]) => void)[] = [];
    const stops: string[] = [];
    let resolveFirst!: (s: () => void) => void;
    const bus = createVaultEventBus({
      start: (root, onReport) => {
        reports.push(onReport);
        if (root === '/a') return new Promise((r) => (resolveFirst = r));
        return Promise.resolve(() => stops.push(root));
      },
    });
    bus.setVault('/a');
    bus.setVault('/b');
    resolveFirst(() => stops.push('/a'));
    await flush();
    expect(stops).toEqual(['/a']);
    const got: string[][] = [];
    bus.subscribe({ id: 'x', match: () => true, onEvent: () => got.push(['old']) });
    const offNew = bus.subscribe({ id: 'x', match: (p) => p.endsWith('.md'), onEvent: (p) => got.push(p) });
    bus.subscribe({ id: 'boom', match: () => true, onEvent: () => { throw new Error('boom'); } });
    reports[0](['/a/late.md']); // the torn-down watcher is not heard
    reports[1](['/b/n.md', '/b/i.png']);
    expect(got).toEqual([['/b/n.md']]);
    offNew();
    reports[1](['/b/m.md']);
    expect(got).toHaveLength(1);
  });
});

describe('a Vault watched before it is opened', () => {
  // A backend whose registrations the test resolves: each start is logged with
  // its report function, and each stop by its root.
  const fakeBackend = () => {
    const started: { root: string; report: (p: string[]) => void; ready: () => void }[] = [];
    const stops: string[] = [];
    const bus = createVaultEventBus({
      start: (root, report) =>
        new Promise((resolve) => started.push({ root, report, ready: () => resolve(() => stops.push(root)) })),
    });
    const got: string[][] = [];
    bus.subscribe({ id: 'all', match: () => true, onEvent: (p) => got.push(p) });
    return { bus, started, stops, got };
  };

  it.each([
    ['registered before the Vault is made active', true],
    ['registered after the Vault is made active', false],
  ])('holds what it reports until it is the active Vault, then goes on as its watch (%s)', async (_n, early) => {
    const { bus, started, stops, got } = fakeBackend();
    bus.setVault('/a');
    started[0].ready();
    await flush();
    bus.prepare('/b');
    if (early) started[1].ready();
    await flush();
    started[1].report(['/b/new/']);
    started[0].report(['/a/x.md']); // the active Vault is still heard
    started[1].report(['/b/new/n.md']);
    expect(got).toEqual([['/a/x.md']]);
    bus.setVault('/b');
    expect(got).toEqual([['/a/x.md'], ['/b/new/', '/b/new/n.md']]);
    expect(started.map((s) => s.root)).toEqual(['/a', '/b']); // no second watch of /b
    if (!early) started[1].ready();
    await flush();
    expect(stops).toEqual(['/a']);
    started[1].report(['/b/later.md']);
    started[0].report(['/a/gone.md']);
    expect(got.at(-1)).toEqual(['/b/later.md']);
    bus.setVault(null);
    expect(stops).toEqual(['/a', '/b']);
  });

  it.each([
    ['dropped', (bus: ReturnType<typeof createVaultEventBus>) => bus.dropPrepared(), ['/a'], '/a'],
    ['another Vault opened instead', (bus: ReturnType<typeof createVaultEventBus>) => bus.setVault('/c'), ['/a', '/c'], '/c'],
    ['another Vault prepared', (bus: ReturnType<typeof createVaultEventBus>) => bus.prepare('/c'), ['/a', '/c'], '/a'],
  ])('ends the prepared watch and what it held when %s', async (_n, then, roots, active) => {
    const { bus, started, stops, got } = fakeBackend();
    bus.setVault('/a');
    bus.prepare('/b');
    started.forEach((s) => s.ready());
    await flush();
    started[1].report(['/b/n.md']);
    then(bus);
    started.slice(2).forEach((s) => s.ready());
    await flush();
    expect(stops).toContain('/b');
    started[1].report(['/b/m.md']);
    expect(got).toEqual([]);
    expect(started.map((s) => s.root)).toEqual(['/a', '/b', ...roots.slice(1)]);
    expect(bus.vaultPath).toBe(active);
  });

  it('holds a flood of reports as one report of the Vault root', async () => {
    const { bus, started, got } = fakeBackend();
    bus.prepare('/b');
    started[0].ready();
    await flush();
    started[0].report(Array.from({ length: HELD_PATHS_LIMIT }, (_, i) => `/b/n${i}.md`));
    started[0].report(['/b/one-more.md']);
    started[0].report(['/b/and-another.md']);
    bus.setVault('/b');
    expect(got).toEqual([['/b']]);
  });

  it('is walked after its watch is registered, and the opening takes that walk', async () => {
    const W = '/vaults/Beta';
    useAppStore.setState({ vaultPath: W });
    useCloudAccess.setState({ apiKey: '', serverUrl: '' });
    native.handlers['plugin:fs|watch'] = () => 7;
    native.handlers['plugin:resources|close'] = () => null;
    native.handlers.vault_file_walk = ({ path }) => ({ folders: [{ path: '', names: ['Research/', 'a.md'] }, { path: 'Research', names: ['m.md'] }], unreadable: [], truncated: false, root: path });
    native.handlers.search_build_index = () => ({ count: 2 });
    setDrivePorts({ whenPrivateReady: () => Promise.reject(new Error('not in this test')) });
    prepareVaultOpen(W);
    prepareVaultOpen(W); // once per opening
    expect(native.calls.map(([n]) => n)).toEqual(['plugin:fs|watch', 'vault_file_walk']);
    await openVaultIndexes(W);
    expect(calls('vault_file_walk')).toHaveLength(1);
    expect(calls('plugin:fs|watch')).toHaveLength(1);
    expect(useVaultManifest.getState().entries.map((e) => e.relativePath)).toEqual(['Research', 'Research/m.md', 'a.md']);
    expect(vaultEventBus.vaultPath).toBe(W);

    // A Vault prepared and then not opened leaves no walk for a later opening of it.
    const X = '/vaults/Gamma';
    prepareVaultOpen(X);
    dropPreparedVaultOpen();
    useAppStore.setState({ vaultPath: X });
    await openVaultIndexes(X);
    expect(calls('vault_file_walk').map((a) => a.path)).toEqual([W, X, X]);
    await openVaultIndexes(null);
  });
});

describe('the drive started before its per-Vault start may begin', () => {
  it('points the one watcher at each Vault as it is committed, and hands it what the prepared watch held', async () => {
    const W = '/vaults/Delta';
    const report: Array<(r: { paths: string[] }) => void> = [];
    native.handlers['plugin:fs|watch'] = () => 11;
    native.handlers['plugin:resources|close'] = () => null;
    native.handlers.vault_file_walk = ({ path }) => ({ folders: [{ path: '', names: ['a.md'] }], unreadable: [], truncated: false, root: path });
    const listen = vi.spyOn(await import('../../platform/ipc'), 'listen').mockImplementation(((_e: string, cb: (r: { paths: string[] }) => void) => {
      report.push(cb);
      return () => undefined;
    }) as never);
    useAppStore.setState({ vaultPath: null });
    const stop = startIndexDrive(new Promise(() => undefined));
    expect(vaultEventBus.vaultPath).toBeNull();
    const heard: string[][] = [];
    const off = vaultEventBus.subscribe({ id: 'media-like', match: (p) => p.startsWith(`${W}/`), onEvent: (p) => heard.push(p) });

    prepareVaultOpen(W);
    await flush();
    report[0]({ paths: [`${W}/photo.png`] });
    expect(heard).toEqual([]);
    useAppStore.setState({ vaultPath: W });
    expect(vaultEventBus.vaultPath).toBe(W);
    expect(heard).toEqual([[`${W}/photo.png`]]);
    // The per-Vault start has not begun: nothing of it was asked for.
    expect(calls('search_build_index')).toHaveLength(0);
    expect(useVaultManifest.getState().entries).toEqual([]);

    stop();
    useAppStore.setState({ vaultPath: V });
    expect(vaultEventBus.vaultPath).toBe(W);
    off();
    listen.mockRestore();
    vaultEventBus.setVault(null);
  });
});

describe('path rules and payload texts', () => {
  it.each([
    ['/v/notes/a.md', true],
    ['/v/notes/a.MD', false],
    ['/v/.sarvoketra/isotopes/iso-1.md', false],
    ['/v/SARVOKETRA/crystals/c.md', false],
    ['/v/SARVOKETRA_Prism/chat/deck.json', true],
    ['/v/Private/a.md', false],
  ])('extractable %s: %s', (p, yes) => expect(isExtractableSource(p, (x) => x.includes('/Private/'))).toBe(yes));

  it('revision marker is FNV-1a over UTF-16 code units', () => {
    expect(computeRevisionMarker('')).toBe('811c9dc5');
    expect(computeRevisionMarker('a')).toBe('e40c292c');
    expect(computeRevisionMarker('€')).toMatch(/^[0-9a-f]{8}$/);
  });

  it.each([
    ['---\nsource: https://example.com/x\n---\nbody', true],
    ['---\nsource: "HTTP://x"\n---\n', true],
    ['---\nsource: my notebook\n---\n', false],
    ['text\n---\nsource: https://x\n---\n', false],
  ])('clipped %j: %s', (text, clipped) => expect(isClippedContent(text)).toBe(clipped));

  it('a deck chat becomes User and Assistant blocks', () => {
    const doc = JSON.stringify({ directorMessages: [{ role: 'user', content: ' make slides ' }, { role: 'assistant', content: '' }, { role: 'assistant', content: 'Done.' }] });
    expect(vizedChatToText(doc)).toBe('## User\nmake slides\n\n## Assistant\nDone.');
    expect(vizedChatToText('{oops')).toBe('');
  });
});
