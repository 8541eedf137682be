import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import fc from 'fast-check';

const disk = vi.hoisted(() => new Map<string, string>());
const calls = vi.hoisted(() => [] as Array<{ cmd: string; args: Record<string, unknown> }>);
vi.mock('../../../platform/ipc', async (orig) => {
  const real = await orig<typeof import('../../../platform/ipc')>();
  const { memoryVaultDoor } = await import('../../../../test-support/memory-door');
  const door = memoryVaultDoor(disk);
  return {
    ...real,
    invoke: ((name: string, args: Record<string, unknown>) => {
      calls.push({ cmd: name, args });
      if (name.startsWith('vault_file_')) return door(name, args);
      if (name === 'crystal_index_upsert') return Promise.resolve(true);
      if (name === 'crystal_index_by_origin') {
        const o = String(args.originPath);
        const hits: Record<string, string[]> = { 'notes/a': ['/V/SARVOKETRA/crystals/Crystal_a.md'], 'b.md': ['/V/SARVOKETRA/crystals/Crystal_b.md'], uniq: ['/V/SARVOKETRA/crystals/Crystal_u.md'], 'notes/self': ['/V/notes/self.md'] };
        return Promise.resolve((hits[o] ?? []).map((file_path) => ({ file_path })));
      }
      return Promise.reject(new Error(`unexpected ${name}`));
    }) as typeof real.invoke,
  };
});

import { setSanctumRoots, clearSanctumRoots } from '../../../platform/private-domain';
import { useAppStore } from '../../../workbench';
import { VaultCoreAdapter } from './adapter';
import { applySignal, calculateConfidence, confidenceBand, previewConfidenceUpdate, readConfidenceLog, rounded, type ConfidenceSignal } from './confidence';
import { archiveCrystal, connectCrystals, restoreCrystal, setCrystalDomain, updateConfidence, PRIVATE_CRYSTAL_REFUSED } from './edits';
import { forgeCrystal, guessSourceType, NOTICE } from './forge';
import { patchFrontmatter, readFrontmatter } from './frontmatter';
import { citedMarkers, keepCitedMarkers, preMarkParagraphs } from './markers';
import { generateCrystalFilename, reanchorToVault, relativeCrystalPath } from './paths';
import { resolveDerivedCrystals } from './derived';
import type { CrystalValidator } from './validator';

const V = '/V';
const ok: CrystalValidator = async () => ({ ok: true });

describe('preMarkParagraphs', () => {
  it.each([
    ['paragraphs get a trailing marker', 'one\n\ntwo', 'one ^p1\n\ntwo ^p2'],
    ['a list item gets its marker on the next line', 'intro\n3. item\n- dash', 'intro ^p1\n3. item\n^p2\n- dash\n^p3'],
    ['the block between the first two rules is skipped', '---\ntitle: x\n---\nbody\n---\nlater', '---\ntitle: x\n---\nbody ^p1\n--- ^p2\nlater ^p3'],
    ['two rules inside the body bound a block too', 'a\n---\nskip me\n---\nb', 'a ^p1\n---\nskip me\n---\nb ^p2'],
    ['old markers are replaced', 'a ^p9\n- b\n^p4\nc', 'a ^p1\n- b\n^p2\nc ^p3'],
    ['nothing numbered: the text unchanged', '\n\n', '\n\n'],
  ])('%s', (_name, input, expected) => {
    expect(preMarkParagraphs(input)).toBe(expected);
  });

  it('after forging only the cited lines keep markers', () => {
    const source = 'alpha\n\nbeta\n1. gamma';
    const crystal = 'Built on ^p3 and ^p1';
    expect(keepCitedMarkers(source, citedMarkers(crystal))).toBe('alpha ^p1\n\nbeta\n1. gamma\n^p3');
  });
});

describe('confidence ledger', () => {
  const endorse = (c: number, log: ConfidenceSignal[]) => applySignal(c, log, 'endorse', { from: 'detail' });

  it('first endorsement stores birth and five reach the endorse cap; a sixth is a noop', () => {
    let c = 0.5;
    let log: ConfidenceSignal[] = [];
    const seen: number[] = [];
    for (let i = 0; i < 5; i++) {
      const s = endorse(c, log);
      expect(s.status).toBe('updated');
      c = s.to;
      log = s.log;
      seen.push(c);
    }
    expect(log[0].birth).toBe(0.5);
    expect(seen).toEqual([0.65, 0.75, 0.81, 0.84, 0.85]);
    expect(endorse(c, log)).toMatchObject({ status: 'noop', reason: 'cap_reached' });
    expect(confidenceBand(log)).toBe('endorsed');
  });

  it('a proven entry lifts the cap to 0.95; proven needs chat and a ref; a repeated ref is a noop', () => {
    expect(() => applySignal(0.5, [], 'proven', { from: 'detail', ref: 'x' })).toThrow('A proven signal requires from=chat and a stable ref');
    const p = applySignal(0.85, [], 'proven', { from: 'chat', ref: 'use-1' });
    expect(p).toMatchObject({ status: 'updated', to: 0.9 });
    expect(confidenceBand(p.log)).toBe('earned');
    expect(applySignal(p.to, p.log, 'proven', { from: 'chat', ref: 'use-1' })).toMatchObject({ status: 'noop', reason: 'duplicate_ref' });
    expect(applySignal(p.to, p.log, 'endorse', { from: 'detail' })).toMatchObject({ status: 'updated', to: 0.95 });
  });

  it('reads only well-formed entries and derives the baseline without a birth', () => {
    const log = readConfidenceLog([{ type: 'endorse', from: 'detail', at: 'x' }, { type: 'endorse', from: 'nowhere', at: 'x' }, { type: 'proven', from: 'chat' }, 7]);
    expect(log).toHaveLength(1);
    expect(calculateConfidence(0.5, log)).toBe(0.65);
    expect(previewConfidenceUpdate(0.65, log, 'endorse')).toBe(0.75);
    expect(rounded(0.1 + 0.2)).toBe(0.3);
  });

  it('never falls and never passes its cap', () => {
    const signal = fc.record({ type: fc.constantFrom('endorse' as const, 'proven' as const), ref: fc.string({ minLength: 1, maxLength: 3 }) });
    fc.assert(
      fc.property(fc.double({ min: 0, max: 1, noNaN: true }), fc.array(signal, { maxLength: 14 }), (start, signals) => {
        let c = rounded(start);
        let log: ConfidenceSignal[] = [];
        for (const s of signals) {
          const step = s.type === 'proven' ? applySignal(c, log, 'proven', { from: 'chat', ref: s.ref }) : applySignal(c, log, 'endorse', { from: 'inbox' });
          expect(step.to).toBeGreaterThanOrEqual(c);
          if (step.status === 'updated') expect(step.to).toBeLessThanOrEqual(log.concat(step.log).some((e) => e.type === 'proven') ? 0.95 : 0.85);
          c = step.to;
          log = step.log;
        }
      }),
    );
  });
});

describe('crystal paths', () => {
  it.each([
    ['below the Vault stays', '/V/notes/a.md', '/V/notes/a.md'],
    ['the Vault folder name re-anchors a foreign absolute path', '/other/home/V/notes/a.md', '/V/notes/a.md'],
    ['a Windows path re-anchors at the Vault name', 'C:\\Users\\x\\V\\notes\\a.md', '/V/notes/a.md'],
    ['a relative path is joined', 'notes/a.md', '/V/notes/a.md'],
    ['an unrelated absolute path has none', '/etc/passwd', null],
    ['a ".." component has none', 'notes/../../etc/passwd', null],
    ['a ".." after the Vault name has none', '/x/V/../../etc/passwd', null],
    ['empty has none', '  ', null],
    ['the Vault itself is no file', '/V', null],
  ])('reanchorToVault: %s', (_n, input, expected) => {
    expect(reanchorToVault(V, input)).toBe(expected);
  });

  it('reanchorToVault never answers outside the Vault', () => {
    const seg = fc.constantFrom('..', '.', 'V', 'a', 'b.md', '', 'V..', '...');
    fc.assert(
      fc.property(fc.boolean(), fc.array(seg, { maxLength: 7 }), fc.constantFrom('/', '\\'), (abs, parts, sep) => {
        const out = reanchorToVault(V, (abs ? sep : '') + parts.join(sep));
        if (out !== null) {
          expect(out.startsWith('/V/')).toBe(true);
          expect(out.split('/')).not.toContain('..');
        }
      }),
    );
  });

  it('names crystal files and relative paths', () => {
    expect(generateCrystalFilename('a:b*c?.md', new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))).toBe('Crystal_20260102030405_a_b_c_.md');
    expect(generateCrystalFilename('x'.repeat(60), new Date(0))).toBe(`Crystal_19700101000000_${'x'.repeat(50)}.md`);
    expect(relativeCrystalPath(V, '/V/SARVOKETRA/crystals/c.md')).toBe('SARVOKETRA/crystals/c.md');
    expect(relativeCrystalPath(V, '/elsewhere/c.md')).toBe('elsewhere/c.md');
    expect(guessSourceType('my_voice_memo.md')).toBe('voice');
    expect(guessSourceType('截图 1.md')).toBe('screenshot');
    expect(guessSourceType('sarvok_x.md')).toBe('auto');
    expect(guessSourceType('plan.md')).toBe('manual');
  });
});

describe('front matter edits keep the other keys and their order', () => {
  it('sets, adds and removes keys in place', () => {
    const text = '---\ntitle: T\n# a comment\nstatus: raw\nsarv:connections: [a]\n---\nbody\n';
    const next = patchFrontmatter(text, { status: 'archived', updated_at: 'now' });
    expect(next).toBe('---\ntitle: T\n# a comment\nstatus: archived\nsarv:connections: [ a ]\nupdated_at: now\n---\nbody\n');
    expect(readFrontmatter(next)['sarv:connections']).toEqual(['a']);
    expect(patchFrontmatter('plain', { mmc_status: 'crystallized' })).toBe('---\nmmc_status: crystallized\n---\nplain');
  });
});

const crystal = (o: { confidence?: number; status?: string; type?: string; connections?: string[]; domain?: string[] } = {}) =>
  ['---', `type: ${o.type ?? 'crystal'}`, `status: ${o.status ?? 'crystallized'}`, `confidence: ${o.confidence ?? 0.5}`, `domain: [${(o.domain ?? ['A']).join(', ')}]`,
    ...(o.connections ? [`sarv:connections: [${o.connections.join(', ')}]`] : []), 'title: C', '---', 'Body'].join('\n');

describe('crystal edits', () => {
  beforeEach(() => {
    disk.clear();
    setSanctumRoots(['/V/Private'], V);
  });
  afterEach(() => clearSanctumRoots());

  it('endorses through the validator and writes the ledger; a rejection leaves the file', async () => {
    disk.set('/V/c.md', crystal());
    const a = new VaultCoreAdapter(V);
    const r = await updateConfidence(a, '/V/c.md', 'endorse', { from: 'detail' }, ok);
    expect(r).toMatchObject({ status: 'updated', from: 0.5, to: 0.65, band: 'endorsed' });
    const fm = readFrontmatter(disk.get('/V/c.md')!);
    expect(fm.confidence).toBe(0.65);
    expect((fm['sarv:confidence_log'] as unknown[])[0]).toMatchObject({ type: 'endorse', from: 'detail', birth: 0.5 });
    const before = disk.get('/V/c.md');
    await expect(updateConfidence(a, '/V/c.md', 'endorse', { from: 'detail' }, async () => ({ ok: false, error: 'bad shape' })))
      .rejects.toThrow('Canonical crystal validation rejected write: bad shape');
    expect(disk.get('/V/c.md')).toBe(before);
  });

  it('serializes updates of one file', async () => {
    disk.set('/V/c.md', crystal());
    const a = new VaultCoreAdapter(V);
    const rs = await Promise.all([0, 1, 2].map(() => updateConfidence(a, 'c.md', 'endorse', { from: 'inbox' }, ok)));
    expect(rs.map((r) => r.to)).toEqual([0.65, 0.75, 0.81]);
  });

  it('archives, restores and reclassifies', async () => {
    disk.set('/V/c.md', crystal({ domain: ['A', 'B'] }));
    const a = new VaultCoreAdapter(V);
    await archiveCrystal(a, '/V/c.md', ok);
    expect(readFrontmatter(disk.get('/V/c.md')!).status).toBe('archived');
    expect(await restoreCrystal(a, '/V/c.md', ok)).toEqual({ status: 'crystallized' });
    disk.set('/V/n.md', crystal({ type: 'capture', status: 'archived' }));
    expect(await restoreCrystal(a, '/V/n.md', ok)).toEqual({ status: 'raw' });
    expect(await setCrystalDomain(a, '/V/c.md', [' C ', '', 'C', 'D'], ok)).toEqual({ domain: ['C', 'D'] });
    expect(readFrontmatter(disk.get('/V/c.md')!).domain).toEqual(['C', 'D']);
  });

  it('refuses a private crystal before the validator sees it', async () => {
    disk.set('/V/Private/c.md', crystal());
    const seen = vi.fn(ok);
    await expect(archiveCrystal(new VaultCoreAdapter(V), '/V/Private/c.md', seen)).rejects.toThrow(PRIVATE_CRYSTAL_REFUSED);
    expect(seen).not.toHaveBeenCalled();
  });

  it('connects both sides once; an existing link writes only the other side', async () => {
    disk.set('/V/a.md', crystal({ connections: ['b'] }));
    disk.set('/V/b.md', crystal());
    const a = new VaultCoreAdapter(V);
    expect(await connectCrystals(a, ok, V, '/V/a.md', '/V/b.md')).toEqual({ status: 'connected', wrote: ['b.md'] });
    expect(readFrontmatter(disk.get('/V/b.md')!)['sarv:connections']).toEqual(['a']);
    expect(await connectCrystals(a, ok, V, '/V/a.md', '/V/b.md')).toEqual({ status: 'noop', wrote: [] });
    await expect(connectCrystals(a, ok, V, '/V/a.md', '/V/a.md')).rejects.toThrow('A crystal cannot connect to itself');
    await expect(connectCrystals(a, async () => ({ ok: false, error: 'x' }), V, '/V/a.md', '/V/c.md')).rejects.toThrow();
  });
});

describe('forging', () => {
  let fetchMock: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    disk.clear();
    calls.length = 0;
    setSanctumRoots(['/V/Private'], V);
    useAppStore.setState({ vaultPath: V });
    fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
  });
  afterEach(() => {
    clearSanctumRoots();
    vi.unstubAllGlobals();
  });
  const settings = { serverUrl: 'http://127.0.0.1:9', apiKey: 'k', outputLanguage: 'en' };
  const answer = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

  it('sends the marked note, writes the crystal unchanged and marks the cited lines', async () => {
    disk.set('/V/notes/plan.md', 'alpha\n\nbeta');
    fetchMock.mockResolvedValueOnce(answer({ status: 'success', crystal_markdown: '---\ntype: crystal\n---\ncites ^p2' }));
    const statuses: string[] = [];
    const r = await forgeCrystal({ activeFile: '/V/notes/plan.md', vaultPath: V, settings, onStatus: (s) => statuses.push(s) });
    const sent = JSON.parse(fetchMock.mock.calls[0][1].body as string);
    expect(sent).toMatchObject({ content: 'alpha ^p1\n\nbeta ^p2', filename: 'plan.md', source_type: 'manual', trigger: 'single', origin_path: 'notes/plan', output_language: 'en', vault_context: { namespace: 'master' } });
    expect(sent.mmc_event_id).toMatch(/^crystal_[0-9a-f]{32}$/);
    expect(r.crystalPath).toMatch(/^SARVOKETRA\/crystals\/Crystal_\d{14}_plan\.md$/);
    expect(disk.get(`/V/${r.crystalPath}`)).toBe('---\ntype: crystal\n---\ncites ^p2');
    const source = disk.get('/V/notes/plan.md')!;
    expect(source).toMatch(/^---\nmmc_status: crystallized\n---\nalpha\n\nbeta \^p2\n\n---\n> ⬡ Crystallized on \d{4}-\d{2}-\d{2} into \[\[SARVOKETRA\/crystals\/Crystal_\d{14}_plan\]\]$/);
    expect(statuses).toEqual([NOTICE.note, NOTICE.forged(r.crystalPath!.slice('SARVOKETRA/crystals/'.length))]);
  });

  it('two forges in one second get two crystal files', async () => {
    disk.set('/V/n.md', 'text');
    fetchMock.mockImplementation(async () => answer({ status: 'success', crystal_markdown: 'C' }));
    const [a, b] = await Promise.all([
      forgeCrystal({ activeFile: '/V/n.md', vaultPath: V, settings }),
      forgeCrystal({ activeFile: '/V/n.md', vaultPath: V, settings }),
    ]);
    expect(a.crystalPath).not.toBe(b.crystalPath);
    expect([a.crystalPath, b.crystalPath].every((p) => p && disk.get(`/V/${p}`) === 'C')).toBe(true);
  });

  it('keeps typing done meanwhile: markers go in only over the text that was sent', async () => {
    disk.set('/V/n.md', 'alpha');
    fetchMock.mockImplementation(async () => {
      disk.set('/V/n.md', 'alpha\nnew line typed meanwhile');
      return answer({ status: 'success', crystal_markdown: 'cites ^p1' });
    });
    await forgeCrystal({ activeFile: '/V/n.md', vaultPath: V, settings });
    expect(disk.get('/V/n.md')).toMatch(/^---\nmmc_status: crystallized\n---\nalpha\nnew line typed meanwhile\n\n---\n> ⬡ Crystallized/);
  });

  it.each([
    ['a private note sends nothing', '/V/Private/n.md', 'secret', NOTICE.private],
    ['an empty note sends nothing', '/V/e.md', '  \n', NOTICE.empty],
  ])('%s', async (_n, path, text, notice) => {
    disk.set(path, text);
    const r = await forgeCrystal({ activeFile: path, vaultPath: V, settings });
    expect(r).toEqual({ crystalPath: null, lastStatus: notice });
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('a media file over 20 MiB is not sent; TOO_LONG marks the note for review; a failure writes no crystal', async () => {
    disk.set('/V/big.png', 'x');
    const a = new VaultCoreAdapter(V);
    await a.init();
    a.files.get('big.png')!.size = 21 * 1024 * 1024;
    const { crystallizeFile } = await import('./forge');
    const notes: string[] = [];
    expect(await crystallizeFile(a, a.files.get('big.png')!, settings, 'single', (s) => notes.push(s))).toBeNull();
    expect(notes).toEqual([NOTICE.tooLarge]);
    expect(fetchMock).not.toHaveBeenCalled();

    disk.set('/V/long.md', 'long text');
    fetchMock.mockResolvedValueOnce(answer({ status: 'error', code: 'TOO_LONG', message: 'too long' }));
    expect((await forgeCrystal({ activeFile: '/V/long.md', vaultPath: V, settings })).lastStatus).toBe(NOTICE.tooLong);
    expect(readFrontmatter(disk.get('/V/long.md')!).mmc_status).toBe('manual_review');

    fetchMock.mockResolvedValueOnce(new Response('upstream down', { status: 502 }));
    expect((await forgeCrystal({ activeFile: '/V/long.md', vaultPath: V, settings })).lastStatus).toBe(NOTICE.failed('HTTP 502: upstream down'));
    expect([...disk.keys()].some((k) => k.includes('crystals'))).toBe(false);
  });

  it('fails only for a file outside the Vault index', async () => {
    await expect(forgeCrystal({ activeFile: '/V/missing.md', vaultPath: V, settings })).rejects.toThrow('File not found in vault index: missing.md');
  });
});

describe('derived crystals', () => {
  it('tries rel, rel+md, then a unique base name; leaves out the given files themselves', async () => {
    const r = await resolveDerivedCrystals({
      vaultPath: V,
      relPaths: ['notes/a.md', 'b.md', 'deep/uniq.md', 'notes/self.md', 'x/dup.md'],
      basenameCounts: { uniq: 1, dup: 2 },
    });
    expect(r.paths.sort()).toEqual(['/V/SARVOKETRA/crystals/Crystal_a.md', '/V/SARVOKETRA/crystals/Crystal_b.md', '/V/SARVOKETRA/crystals/Crystal_u.md']);
    expect(r.byForm).toEqual({ rel: 1, 'rel+md': 1, basename: 1 });
    expect(r.originsWithCrystals).toBe(3);
  });
});
