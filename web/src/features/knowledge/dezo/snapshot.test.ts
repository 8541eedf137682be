import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const native = vi.hoisted(() => ({ handler: (_cmd: string, _args: Record<string, unknown>): unknown => null }));
vi.mock('../../../platform/ipc', async (orig) => {
  const real = await orig<typeof import('../../../platform/ipc')>();
  return { ...real, invoke: ((cmd: string, args: Record<string, unknown>) => Promise.resolve().then(() => native.handler(cmd, args))) as typeof real.invoke };
});

import { useAppStore } from '../../../workbench';
import type { CrystalEntry } from '../../../platform/ipc/commands';
import { countCrystalsToday, fetchCrystalSnapshot, groupCrystalTimeline, mapCrystalEntry, pruneCrystalSnapshot, reassignCrystalDomains, CrystalIndexPendingError, crystalSourceKey } from './snapshot';
import { PENDING_RETRY_MAX, PENDING_RETRY_MS, useCrystalStore } from './store';

const entry = (path: string, o: Partial<CrystalEntry> = {}): CrystalEntry => ({
  file_path: path, revision_marker: 'sha256:x', crystal_type: 'crystal', status: 'crystallized', confidence: 0.7, domain: ['A'], connections: [], sarv_id: '',
  lineage_parents: [], title: path, created_at: '2026-12-27T08:00:00Z', updated_at: '', lineage_source: 'Human_Direct_Input · x', original_file: '', origin_source: '', ...o,
});

describe('timeline in local time', () => {
  it('groups today, yesterday, this week, this month, then months descending', () => {
    // Wednesday 2026-12-16, local time.
    const now = new Date(2026, 11, 16, 12, 0);
    const at = (y: number, m: number, d: number, h = 9) => new Date(y, m, d, h).toISOString();
    const list = [
      entry('t', { created_at: at(2026, 11, 16, 0) }), // 00:30-ish local today
      entry('y', { created_at: at(2026, 11, 15) }),
      entry('w', { created_at: at(2026, 11, 14) }), // Monday
      entry('m', { created_at: at(2026, 11, 2) }),
      entry('o', { created_at: at(2026, 9, 5) }),
      entry('n', { created_at: at(2025, 10, 5) }),
      entry('bad', { created_at: 'not a date' }),
    ].map((e) => mapCrystalEntry(e));
    const groups = groupCrystalTimeline(list, now);
    expect(groups.map((g) => [g.label, g.crystals.map((c) => c.filePath)])).toEqual([
      ['today', ['t']], ['yesterday', ['y']], ['this_week', ['w']], ['this_month', ['m']], ['2026-10', ['o']], ['2025-11', ['n']],
    ]);
    expect(countCrystalsToday([{ created_at: new Date(2026, 11, 16, 0, 30).toISOString() }], now)).toBe(1);
  });
});

describe('snapshot assembly', () => {
  beforeEach(() => useAppStore.setState({ vaultPath: '/V' }));

  it('lists a crystal with two domains in both islands; reclassifying moves it into a new island', async () => {
    const ab = entry('/V/ab.md', { domain: ['A', 'B'] });
    const a = entry('/V/a.md');
    native.handler = (cmd, args) => {
      if (cmd === 'crystal_index_health') return { count: 2 };
      if (cmd === 'crystal_index_domain_summary') return [['A', 2], ['B', 1], ['Empty', 0]];
      if (cmd === 'crystal_index_stats') return { total: 9, domains: 9, today: 9 };
      if (cmd === 'crystal_index_query') {
        const d = (args.q as { domain?: string[] }).domain?.[0];
        return [ab, a].filter((e) => !d || e.domain.includes(d));
      }
      if (cmd === 'vault_file_read_dir') throw { code: 'VAULT_FILE_NOT_FOUND' };
      throw new Error(cmd);
    };
    const s = await fetchCrystalSnapshot('/V');
    expect(s.islands.map((i) => [i.domain, i.crystals.map((c) => c.filePath)])).toEqual([['A', ['/V/ab.md', '/V/a.md']], ['B', ['/V/ab.md']]]);
    expect(s.stats).toMatchObject({ total: 2, domains: 2 });
    const moved = reassignCrystalDomains(s, '/V/ab.md', ['C']);
    expect(moved.islands.map((i) => [i.domain, i.count])).toEqual([['A', 1], ['C', 1]]);
    expect(moved.stats.domains).toBe(2);
    const pruned = pruneCrystalSnapshot(moved, ['/V/a.md']);
    expect(pruned.islands.map((i) => i.domain)).toEqual(['C']);
    expect(pruned.stats.total).toBe(1);
  });

  it('an empty index and unbound private roots are pending', async () => {
    native.handler = (cmd) => (cmd === 'crystal_index_health' ? { count: 0 } : null);
    await expect(fetchCrystalSnapshot('/V')).rejects.toBeInstanceOf(CrystalIndexPendingError);
    native.handler = (cmd) => {
      if (cmd === 'crystal_index_health') return { count: 1 };
      throw new Error('CFP_SANCTUM_INITIALIZING: resident roots are not bound to /V');
    };
    await expect(fetchCrystalSnapshot('/V')).rejects.toThrow('crystal index is not ready: sanctum roots not ready');
  });

  it('labels sources by the text before " · "', () => {
    expect(['Night_Watch_Distill · x', 'Web_Clipping', 'whatever', ''].map(crystalSourceKey)).toEqual(['core.source_nightwatch', 'core.source_capture', 'core.source_natural', 'core.source_natural']);
  });
});

describe('pending retries', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    useAppStore.setState({ vaultPath: '/V' });
    useCrystalStore.setState({ status: 'idle', snapshot: null, error: null, vaultPath: null });
  });
  afterEach(() => vi.useRealTimers());

  it('retries every 600 ms, 25 times, then shows the error', async () => {
    let healthCalls = 0;
    native.handler = (cmd) => {
      if (cmd === 'crystal_index_health') {
        healthCalls++;
        return { count: 0 };
      }
      return null;
    };
    await useCrystalStore.getState().load();
    expect(useCrystalStore.getState().status).toBe('loading');
    for (let i = 0; i < PENDING_RETRY_MAX; i++) await vi.advanceTimersByTimeAsync(PENDING_RETRY_MS);
    expect(healthCalls).toBe(PENDING_RETRY_MAX + 1);
    expect(useCrystalStore.getState().status).toBe('error');
    expect(useCrystalStore.getState().error).toBe('crystal index is not ready: index empty (count=0)');
  });
});
