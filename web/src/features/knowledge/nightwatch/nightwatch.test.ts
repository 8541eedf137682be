import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const disk = vi.hoisted(() => new Map<string, string>());
vi.mock('../../../platform/ipc', async (orig) => {
  const real = await orig<typeof import('../../../platform/ipc')>();
  const { memoryVaultDoor } = await import('../../../../test-support/memory-door');
  const door = memoryVaultDoor(disk);
  return { ...real, invoke: ((name: string, args: Record<string, unknown>) => (name.startsWith('vault_file_') ? door(name, args) : Promise.reject(new Error(name)))) as typeof real.invoke };
});

import { useAppStore, useCloudAccess } from '../../../workbench';
import { setSanctumRoots, clearSanctumRoots } from '../../../platform/private-domain';
import type { CrystalEntry } from '../../../platform/ipc/commands';
import { coerceSettings, isWatched, mergePairKeys, normalizeFolder, pairKey, readPairKeys, readSettingsFile, writeSettingsFile, MAX_PAIR_KEYS } from './files';
import { discoverConnectionCandidates, shouldDiscover, CRYSTAL_ADDED_INTERVAL_MS, PASSIVE_INTERVAL_MS } from './discovery';
import { flattenResults, useInboxStore, REJECT_UNDO_MS } from './inbox';
import { isAlreadyCrystallized, planSweep } from './sweep';

const V = '/home/u/Memory';

describe('pair keys', () => {
  it('are the two link tokens sorted and joined by NUL, the same from both sides and across folders', () => {
    expect(pairKey('/v/b/Zeta.md', '/v/a/alpha.MD')).toBe('Zeta\u0000alpha');
    expect(pairKey('/v/a/alpha.md', '/v/b/Zeta.md')).toBe(pairKey('/w/moved/Zeta.md', '/x/alpha.md'));
  });
  it('merge keeps the order, appends new keys once and keeps the last 20,000', () => {
    expect(mergePairKeys(['a', 'b'], ['b', 'c', 'c'])).toEqual(['a', 'b', 'c']);
    const many = Array.from({ length: MAX_PAIR_KEYS }, (_, i) => `k${i}`);
    const merged = mergePairKeys(many, ['new']);
    expect(merged).toHaveLength(MAX_PAIR_KEYS);
    expect(merged[0]).toBe('k1');
    expect(merged.at(-1)).toBe('new');
  });
});

describe('settings', () => {
  beforeEach(() => disk.clear());
  it('tolerates anything on read and normalizes on save', async () => {
    expect(coerceSettings('nonsense')).toEqual({ version: 1, folders: [] });
    expect(coerceSettings({ version: 'x', folders: ['a', 'a', ' ', 3, 'b'] })).toEqual({ version: 1, folders: ['a', 'b'] });
    disk.set(`${V}/.sarvoketra/nightwatch/settings.json`, '{broken');
    expect(await readSettingsFile(V)).toEqual({ version: 1, folders: [] });
    const saved = await writeSettingsFile(V, { version: 1, folders: [`${V}/notes/`, 'b\\c', '/notes', ''] });
    expect(saved.folders).toEqual(['b/c', 'notes']);
    expect(disk.get(`${V}/.sarvoketra/nightwatch/settings.json`)).toBe('{\n  "version": 1,\n  "folders": [\n    "b/c",\n    "notes"\n  ]\n}\n');
    expect(normalizeFolder(V, `${V}\\x\\y\\`)).toBe('x/y');
    expect([isWatched(saved, V, `${V}/notes/a.md`), isWatched(saved, V, `${V}/notesx/a.md`), isWatched({ version: 1, folders: [] }, V, `${V}/a.md`)]).toEqual([true, false, false]);
  });
  it('pair files with damaged content read as empty', async () => {
    disk.set(`${V}/.sarvoketra/nightwatch/asked_pairs.json`, '[1, "a", null, "b"]');
    expect(await readPairKeys(V, 'asked_pairs.json')).toEqual(['a', 'b']);
    disk.set(`${V}/.sarvoketra/nightwatch/rejected_pairs.json`, '{');
    expect(await readPairKeys(V, 'rejected_pairs.json')).toEqual([]);
  });
});

describe('shouldDiscover', () => {
  const on = { version: 1, folders: ['notes'] };
  const now = 10 * PASSIVE_INTERVAL_MS;
  const state = (o: Partial<{ lastRunAt: number; lastCrystalCount: number; lastWasCapped: boolean; nextOffset: number }>) => ({ lastRunAt: 0, lastCrystalCount: 2, lastWasCapped: false, nextOffset: 0, ...o });
  it.each([
    ['no folders', { version: 1, folders: [] }, 5, null, 'passive', false],
    ['one crystal', on, 1, null, 'passive', false],
    ['two crystals, first run', on, 2, null, 'passive', true],
    ['too soon after the last passive run', on, 9, state({ lastRunAt: now - PASSIVE_INTERVAL_MS + 1 }), 'passive', false],
    ['a crystal added after ten minutes', on, 9, state({ lastRunAt: now - CRYSTAL_ADDED_INTERVAL_MS }), 'crystal-added', true],
    ['capped: due even with the same count', on, 2, state({ lastWasCapped: true }), 'passive', true],
    ['an offset left: due', on, 2, state({ nextOffset: 400 }), 'passive', true],
    ['same count, not capped', on, 2, state({}), 'passive', false],
    ['the count grew', on, 3, state({}), 'passive', true],
  ] as const)('%s', (_n, settings, total, st, trigger, want) => {
    expect(shouldDiscover(settings, total, st, trigger, now)).toBe(want);
  });
});

describe('candidates and proposals', () => {
  beforeEach(() => setSanctumRoots([`${V}/Private`], V));
  afterEach(() => clearSanctumRoots());
  const e = (p: string, connections: string[] = []) => ({ file_path: p, title: p.split('/').pop(), connections }) as unknown as CrystalEntry;

  it('takes close pairs that are neither linked, asked nor rejected, and no private crystal', async () => {
    const entries = [e(`${V}/a.md`, ['b']), e(`${V}/b.md`), e(`${V}/c.md`), e(`${V}/d.md`), e(`${V}/Private/p.md`)];
    const seen: string[][] = [];
    const got = await discoverConnectionCandidates(entries, new Set([pairKey('c.md', 'd.md')]), new Set([pairKey('a.md', 'd.md')]), async (paths) => {
      seen.push(paths);
      return [{ a: `${V}/a.md`, b: `${V}/b.md`, score: 0.9 }, { a: `${V}/c.md`, b: `${V}/d.md`, score: 0.88 }, { a: `${V}/a.md`, b: `${V}/d.md`, score: 0.8 }, { a: `${V}/b.md`, b: `${V}/c.md`, score: 0.75 }];
    });
    expect(seen[0]).not.toContain(`${V}/Private/p.md`);
    expect(got).toEqual([{ aPath: `${V}/b.md`, aTitle: 'b.md', bPath: `${V}/c.md`, bTitle: 'c.md' }]);
  });

  it('lists one proposal per result and none whose paths leave the Vault', () => {
    const result = (id: string, created: string, proposals: object[]) => ({ result_id: id, created_at: created, intent_payload: { proposals } });
    const flat = flattenResults([
      result('r1', '2026-01-01', [{ title: 'first', source_path: 'notes/a.md' }, { title: 'second', source_path: 'notes/b.md' }]),
      result('r2', '2026-01-02', [{ title: 'climbs', source_path: '../../etc/passwd' }]),
      result('r3', '2026-01-03', [{ kind: 'connection', title: 'x', source_path: `${V}/a.md`, target_path: '/elsewhere/Other/b.md' }]),
      result('r4', '2026-01-04', [{ summary: 'only a summary', source_path: '/old/machine/Memory/notes/c.md' }]),
      result('r5', '2026-01-05', [{ source_path: 'notes/d.md' }]),
    ], V);
    expect(flat.map((p) => [p.resultId, p.sourcePath])).toEqual([['r1', `${V}/notes/a.md`], ['r1', `${V}/notes/b.md`], ['r4', `${V}/notes/c.md`]]);
    useInboxStore.getState().reset();
    useInboxStore.getState().ingest([result('r1', '2026-01-01', [{ title: 'first', source_path: 'notes/a.md' }, { title: 'second', source_path: 'notes/b.md' }])], V);
    expect(useInboxStore.getState().proposals.map((p) => p.title)).toEqual(['first']);
  });
});

describe('reject with undo', () => {
  const fetchMock = vi.fn(async () => new Response('{}', { status: 200 }));
  beforeEach(() => {
    vi.useFakeTimers();
    disk.clear();
    vi.stubGlobal('fetch', fetchMock);
    fetchMock.mockClear();
    useCloudAccess.getState().setCloudAccess({ serverUrl: 'http://127.0.0.1:9', apiKey: 'k' });
    useAppStore.setState({ vaultPath: V });
    useInboxStore.getState().reset();
    useInboxStore.setState({
      status: 'ready',
      proposals: [
        { resultId: 'c', kind: 'connection', title: 'A ↔ B', summary: '', domain: [], confidence: 0.6, source: 'Night_Watch_Distill', sourcePath: `${V}/A.md`, targetPath: `${V}/B.md`, createdAt: '3' },
        { resultId: 'x', kind: 'crystal', title: 'X', summary: '', domain: [], confidence: 0.5, source: 'Night_Watch_Distill', sourcePath: `${V}/x.md`, createdAt: '2' },
      ],
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const acks = () => fetchMock.mock.calls.map((c) => String((c as unknown[])[0])).filter((u) => u.endsWith('/ack'));

  it('undo puts the proposal back and sends nothing', async () => {
    useInboxStore.getState().reject('c');
    expect(useInboxStore.getState().proposals.map((p) => p.resultId)).toEqual(['x']);
    useInboxStore.getState().undoReject();
    await vi.advanceTimersByTimeAsync(REJECT_UNDO_MS + 10);
    expect(useInboxStore.getState().proposals.map((p) => p.resultId)).toEqual(['c', 'x']);
    expect(acks()).toEqual([]);
  });

  it('after 5 s the rejection is acknowledged and the pair recorded; a second rejection commits the first at once', async () => {
    useInboxStore.getState().reject('c');
    await vi.advanceTimersByTimeAsync(REJECT_UNDO_MS + 10);
    expect(acks()).toEqual(['http://127.0.0.1:9/api/consumer-result/c/ack']);
    expect(JSON.parse(disk.get(`${V}/.sarvoketra/nightwatch/rejected_pairs.json`)!)).toEqual([pairKey('A.md', 'B.md')]);
    useInboxStore.setState({ proposals: [...useInboxStore.getState().proposals, { ...useInboxStore.getState().proposals[0], resultId: 'y', createdAt: '1' }] });
    useInboxStore.getState().reject('x');
    useInboxStore.getState().reject('y');
    expect(acks()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(REJECT_UNDO_MS + 10);
    expect(acks()).toHaveLength(3);
  });
});

describe('sweep planning', () => {
  it.each([
    ['---\ntype: crystal\n---\nx', true],
    ['---\nstatus: "crystallized"\n---', true],
    ["  \n---\nmmc_status: 'crystallized'\n---", true],
    ['---\ntype: note\n---\ncrystallized', false],
    ['no front matter, type: crystal', false],
  ])('%j already crystallized: %s', (text, want) => expect(isAlreadyCrystallized(text)).toBe(want));

  it('waits for the private set and leaves private notes out', () => {
    const cands = [{ path: '/v/a.md', text: 'a' }, { path: '/v/P/b.md', text: 'b' }, { path: '/v/c.md', text: '---\ntype: isotope\n---' }];
    expect(planSweep(cands, () => true, false)).toEqual({ kind: 'not-ready' });
    expect(planSweep(cands, (p) => p.startsWith('/v/P/'), true)).toEqual({ kind: 'ready', targets: ['/v/a.md'], skipped: 1 });
  });
});
