import { beforeEach, describe, expect, it, vi } from 'vitest';

const disk = vi.hoisted(() => new Map<string, string>());
vi.mock('../../platform/ipc', async (orig) => {
  const real = await orig<typeof import('../../platform/ipc')>();
  const { memoryVaultDoor } = await import('../../../test-support/memory-door');
  const door = memoryVaultDoor(disk);
  return {
    ...real,
    invoke: ((name: string, args: Record<string, unknown>, ...rest: unknown[]) =>
      name.startsWith('vault_file_') ? door(name, args) : (real.invoke as (...a: unknown[]) => unknown)(name, args, ...rest)) as typeof real.invoke,
  };
});
import { replaceEngine, type InjectableIsotope } from '../../workbench';
import { deleteIsotope, mirrorSections, reanchorToVault, resolveIsotopeSource, restoreIsotope, setIsotopeMuted } from './logic';

const V = '/home/me/Alpha';
const md = (origin: string, muted = false) =>
  `---\nid: iso-aaaaaaaa\nconfidence: 0.9\nisotope:trait_type: tone\nisotope:tier: A\nsarv:origin_source: "[[${origin}]]"\n${muted ? 'isotope:muted: true\n' : ''}---\nStatement.\n`;
const file = `${V}/.sarvoketra/isotopes/iso-aaaaaaaa.md`;

replaceEngine('private-domain', { isSanctumPath: (p: string) => p.includes('/Private/') });

beforeEach(() => disk.clear());

describe('the Mirror sections', () => {
  const iso = (id: string, confidence: number, o: Partial<InjectableIsotope> = {}): InjectableIsotope => ({
    id, traitType: 'tone', tier: 'A', confidence, title: null, statement: id, originSource: '', signal: '', createdAt: '', updatedAt: '',
    resonanceCount: 1, lastResonanceAt: '', domain: [], muted: false, ...o,
  });

  it('splits shaping, muted, formed-but-not-picked, forming and accumulating', () => {
    const all = [
      ...Array.from({ length: 9 }, (_, i) => iso(`s${i}`, 0.9 - i * 0.005, { resonanceCount: 3 })),
      iso('m', 0.95, { muted: true }),
      iso('f', 0.65, { resonanceCount: 2 }),
      iso('a', 0.4, { tier: 'B', resonanceCount: 1 }),
    ];
    const s = mirrorSections(all, 'en', () => false);
    expect(s.shapingCount).toBe(8);
    expect(s.readyExtra.map((i) => i.id)).toEqual(['s8']);
    expect(s.muted.map((i) => i.id)).toEqual(['m']);
    expect(s.forming.map((i) => i.id)).toEqual(['f']);
    expect(s.accumulating.map((i) => i.id)).toEqual(['a']);
  });
});

describe('isotope sources', () => {
  it.each([
    ['', null],
    [`${V}/n.md`, `${V}/n.md`],
    ['/other/machine/Alpha/notes/n.md', `${V}/notes/n.md`],
    ['/elsewhere/n.md', null],
    ['notes/n.md', `${V}/notes/n.md`],
  ])('re-anchors %j to %j', (p, want) => expect(reanchorToVault(V, p)).toBe(want));

  it('finds the first existing candidate, shows a private origin only as private', async () => {
    disk.set(`${V}/notes/n.md`, 'x');
    expect(await resolveIsotopeSource(V, '[[/old/Vault/notes/n.md]]')).toBe(`${V}/notes/n.md`);
    expect(await resolveIsotopeSource(V, '[[/x/Alpha/Private/d.md]]')).toBe('private');
    expect(await resolveIsotopeSource(V, '[[/old/Vault/gone.md]]')).toBeNull();
  });
});

describe('Mirror operations', () => {
  it('mutes through the validator, writes nothing when the flag is already set, refuses private origins and invalid ids', async () => {
    disk.set(file, md(`${V}/notes/a.md`));
    const validate = vi.fn(async () => true);
    expect(await setIsotopeMuted(V, 'iso-aaaaaaaa', true, validate)).toBe(true);
    expect(disk.get(file)).toContain('isotope:muted: true');
    expect(await setIsotopeMuted(V, 'iso-aaaaaaaa', true, validate)).toBe(false);
    expect(validate).toHaveBeenCalledTimes(1);
    expect(await setIsotopeMuted(V, 'iso-aaaaaaaa', false, validate)).toBe(true);
    expect(disk.get(file)).not.toContain('isotope:muted');

    const before = disk.get(file);
    await expect(setIsotopeMuted(V, 'iso-aaaaaaaa', true, async () => false)).rejects.toThrow('ISOTOPE_FORMAT_LEGACY');
    expect(disk.get(file)).toBe(before);
    disk.set(file, md(`${V}/Private/diary.md`));
    await expect(setIsotopeMuted(V, 'iso-aaaaaaaa', true, validate)).rejects.toThrow('ISOTOPE_PRIVATE_ORIGIN');
    await expect(setIsotopeMuted(V, '../notes/x', true, validate)).rejects.toThrow('invalid isotope id: ../notes/x');
  });

  it('deletes both files and undo writes them back; a missing vector is ignored', async () => {
    disk.set(file, md('')).set(file.replace('.md', '.vec'), '[1,2]');
    const snap = await deleteIsotope(V, 'iso-aaaaaaaa');
    expect(disk.size).toBe(0);
    await restoreIsotope(V, snap);
    expect(disk.get(file.replace('.md', '.vec'))).toBe('[1,2]');
    disk.delete(file.replace('.md', '.vec'));
    expect((await deleteIsotope(V, 'iso-aaaaaaaa')).vector).toBeNull();
  });
});
