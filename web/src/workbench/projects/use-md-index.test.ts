// The index keeper: bursts of file events become one patch (or one rebuild when too
// many files changed), membership notifications patch at once, and the window
// coming back rescans at most every few seconds.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: { load: { force: boolean }[]; patch: string[][] } = { load: [], patch: [] };
let lastScan = 0;
vi.mock('./md-index', async (original) => ({
  ...(await original<typeof import('./md-index')>()),
  loadProjectMdIndex: vi.fn(async (_v: string, _p: readonly string[], o: { force?: boolean } = {}) => {
    calls.load.push({ force: !!o.force });
    return new Map([['proj-a', ['A.md']]]);
  }),
  patchProjectMdIndex: vi.fn(async (index: Map<string, string[]>, _v: string, paths: readonly string[]) => {
    calls.patch.push([...paths]);
    return new Map(index);
  }),
  storeProjectMdIndex: vi.fn(),
  lastProjectMdScan: () => lastScan,
}));

const { createMdIndexKeeper, isIndexedMdEvent } = await import('./use-md-index');

function keeper(now = 100_000) {
  const timers: (() => void)[] = [];
  const published: unknown[] = [];
  const k = createMdIndexKeeper({ vault: '/v', mdPaths: () => ['/v/A.md'], publish: (i) => published.push(i), now: () => now, schedule: (run) => timers.push(run), cancel: () => undefined });
  return { k, timers, published };
}
const paths = (n: number) => Array.from({ length: n }, (_, i) => `/v/n${i}.md`);
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the project Markdown index keeper', () => {
  beforeEach(() => {
    calls.load = [];
    calls.patch = [];
    lastScan = 0;
  });

  it.each([
    ['/v/a.md', true],
    ['/v/B.MARKDOWN', true],
    ['C:\\v\\c.md', true],
    ['/v/a.txt', false],
    ['/v/.sarvoketra/projects/x.md', false],
    ['/v/.sarvoketra_sys/x.md', false],
    ['/v/SARVOKETRA/history/chat.md', false],
    ['/v/sarvoketra/History/chat.md', false],
  ])('file event %s counts: %s', (p, want) => expect(isIndexedMdEvent(p)).toBe(want));

  it.each([
    [200, 'patch'],
    [201, 'rebuild'],
  ])('a burst of %i saved notes becomes one %s', async (n, kind) => {
    const { k, timers } = keeper();
    k.fileEvents(paths(n - 1));
    k.fileEvents([...paths(n).slice(n - 1), '/v/ignored.txt']);
    expect(timers).toHaveLength(1);
    timers[0]();
    await settle();
    if (kind === 'patch') {
      expect(calls.patch).toHaveLength(1);
      expect(calls.patch[0]).toHaveLength(n);
      expect(calls.load.filter((l) => l.force)).toEqual([]);
    } else {
      expect(calls.patch).toEqual([]);
      expect(calls.load).toEqual([{ force: true }]);
    }
    // The next event starts a new burst.
    k.fileEvents(['/v/later.md']);
    expect(timers).toHaveLength(2);
  });

  it('patches a membership change at once, conversation archives left out', async () => {
    const { k, timers, published } = keeper();
    await k.membershipChanged(['/v/A.md', '/v/SARVOKETRA/history/c.md']);
    expect(timers).toEqual([]);
    expect(calls.patch).toEqual([['/v/A.md']]);
    expect(published).toHaveLength(1);
  });

  it('rescans on coming to the front only after 5 s, and publishes nothing once stopped', async () => {
    lastScan = 97_000;
    const { k, timers, published } = keeper(100_000);
    await k.foreground();
    expect(calls.load).toEqual([]);
    lastScan = 95_000;
    await k.foreground();
    expect(calls.load).toEqual([{ force: true }]);
    k.fileEvents(['/v/x.md']);
    k.stop();
    timers.forEach((t) => t());
    await settle();
    expect(calls.patch).toEqual([]);
    expect(published).toHaveLength(1);
  });
});
