import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { ROW_HEIGHT, bySlot, renderBlock, renderedRows, slotCount, visibleRange } from './components/rows';
import { compareBySort, compareScan, extOf, isHiddenEntry, isTreeFile, toMillis } from './logic/filters';
import { fuzzyMatch, searchManifest } from './logic/fuzzy';
import {
  canDropOnTarget, duplicateName, isBlockingRenameDestination, isWindowsCaseOnlyPathRename, movedPath, moveDestinations,
  nextNewFolderName, numberedName, reconcileOpenTabsAfterRename,
} from './logic/ops';
import { buildTagIndex, extractTagsFromText } from './logic/tags';
import { crystalConnections, isCrystalPath, originSource, originSourceCandidates, parseRododSettings, withRododFolder } from './logic/crystal';
import { fileNameHits, hitModality, isTagQuery, modalityCounts, tagHits, vaultHits } from './logic/search';

const collate = (a: string, b: string) => a.localeCompare(b);

describe('scan filters', () => {
  it.each([
    ['node_modules', true, true], ['.git', true, true], ['.obsidian', true, true], ['notes', true, false],
    ['Thumbs.db', false, true], ['.gitignore', false, true], ['a.md', false, false],
  ])('hidden(%s, dir=%s) = %s', (name, dir, hidden) => expect(isHiddenEntry(name, dir)).toBe(hidden));

  it.each([
    ['~$report.docx', false], ['scratch.tmp', false], ['Thumbs.db', false], ['desktop.ini', false], ['DESKTOP.INI', false],
    ['Icon\r', false], ['x.SWP', false], ['note.md', true], ['photo.png', true], ['archive.zip', true],
  ])('tree shows %j: %s', (name, shown) => expect(isTreeFile(name)).toBe(shown));

  it.each([['a.MD', 'md'], ['.bashrc', ''], ['README', ''], ['a.tar.gz', 'gz']])('ext(%j)=%j', (n, e) => expect(extOf(n)).toBe(e));

  it('orders folders first, then by scan priority, then by name', () => {
    const nodes = [
      { name: 'zeta.md', isDir: false }, { name: 'Alpha', isDir: true }, { name: 'SARVOKETRA', isDir: true },
      { name: '00_Chaos', isDir: true }, { name: 'beta.md', isDir: false },
    ];
    expect([...nodes].sort(compareScan(collate)).map((n) => n.name)).toEqual(['00_Chaos', 'SARVOKETRA', 'Alpha', 'beta.md', 'zeta.md']);
    // names of an object's own members are plain names, after the system folders
    const folders = ['constructor', 'toString', 'Alpha', 'SARVOKETRA'].map((name) => ({ name, isDir: true }));
    const cmp = compareScan(collate);
    expect(cmp(folders[3], folders[0])).toBeLessThan(0);
    expect(folders.sort(cmp).map((n) => n.name)).toEqual(['SARVOKETRA', 'Alpha', 'constructor', 'toString']);
  });

  it.each([
    ['name-asc', ['D', 'a', 'b']], ['name-desc', ['D', 'b', 'a']], ['modified-new', ['D', 'b', 'a']], ['modified-old', ['D', 'a', 'b']],
    ['created-new', ['D', 'a', 'b']], ['created-old', ['D', 'b', 'a']],
  ])('sort mode %s', (mode, want) => {
    const nodes = [
      { name: 'b', isDir: false, modifiedAt: 20, createdAt: 1 }, { name: 'a', isDir: false, createdAt: 5 },
      { name: 'D', isDir: true },
    ];
    expect([...nodes].sort(compareBySort(mode, collate)).map((n) => n.name)).toEqual(want);
  });

  it.each([[1_700_000_000, 1_700_000_000_000], [1_700_000_000_123, 1_700_000_000_123], [undefined, undefined], [-5, undefined]])(
    'time %j → %j ms', (t, ms) => expect(toMillis(t)).toBe(ms));
});

describe('fuzzyMatch and searchManifest', () => {
  it.each([
    ['ab', 'xyz', -1], ['abc', 'ab', -1],
    ['a', 'a', 1 + 5 + 1 - 0.1], // first character, same case
    ['ab', 'ab', 7 + (1 + 1 + 2) - 0.2], // second match continues the run (run 1 → +2)
    ['A', 'a', 1 + 5 - 0.1], // case differs: no case bonus
    ['b', 'a_b', 1 + 5 + 1 - 0.30000000000000004],
  ])('fuzzyMatch(%j, %j) = %d', (q, t, s) => expect(fuzzyMatch(q, t)).toBeCloseTo(s as number, 6));

  it('ranks boundaries and runs higher, skips what is not displayable, caps the count', () => {
    const e = (rel: string, isDir = false) => {
      const nameWithExt = rel.slice(rel.lastIndexOf('/') + 1);
      return { relativePath: rel, nameWithExt, ext: extOf(nameWithExt), isDir };
    };
    const m = [e('misc/project-plan.md'), e('a/xpxlxaxn.md'), e('plan.zip'), e('deep/plan.md')];
    expect(searchManifest(m, 'plan').map((x) => x.relativePath)).toEqual(['deep/plan.md', 'misc/project-plan.md', 'a/xpxlxaxn.md']);
    expect(searchManifest(m, 'plan', 20, false).map((x) => x.relativePath)).toContain('plan.zip');
    expect(searchManifest(m, 'plan', 1)).toHaveLength(1);
    expect(searchManifest(m, '  ')).toEqual([]);
  });
});

describe('tags', () => {
  it.each([
    ['---\ntags: [Work, "Ideas"]\n---\nbody #Later and#not', ['work', 'ideas', 'later']],
    ['---\ntags:\n  - alpha\n  - "#beta"\ntitle: x\n---\n', ['alpha', 'beta']],
    ['---\ntags: solo\n---\n# Heading\n#tag-one #中文 #-bad', ['solo', 'tag-one', '中文']],
    ['no front matter #a #a #B', ['a', 'b']],
    ['```\ncode\n```\n##double is a heading', []],
  ])('extractTagsFromText(%j)', (text, tags) => expect(extractTagsFromText(text)).toEqual(tags));

  it('counts per file, orders by count then name, and tiers by the largest count', () => {
    const files = [
      ...Array.from({ length: 40 }, () => ({ isDir: false, tags: ['top'] })),
      ...Array.from({ length: 10 }, () => ({ isDir: false, tags: ['#Mid', ' '] })),
      ...Array.from({ length: 7 }, () => ({ isDir: false, tags: ['low'] })),
      ...Array.from({ length: 20 }, () => ({ isDir: false, tags: ['half'] })),
      { isDir: true, tags: ['top'] },
    ];
    expect(buildTagIndex(files)).toEqual([
      { tag: 'top', count: 40, tier: 1 }, { tag: 'half', count: 20, tier: 1 },
      { tag: 'mid', count: 10, tier: 2 }, { tag: 'low', count: 7, tier: 3 },
    ]);
  });
});

describe('file operation rules', () => {
  it('names new folders "New Folder", then "New Folder 1", …', () => {
    expect(nextNewFolderName([])).toBe('New Folder');
    expect(nextNewFolderName(['New Folder'])).toBe('New Folder 1');
    expect(nextNewFolderName(['New Folder', 'New Folder 1', 'New Folder 3'])).toBe('New Folder 2');
  });

  it.each([['photo.png', 'photo copy.png'], ['Makefile', 'Makefile copy'], ['a.b.txt', 'a.b copy.txt']])(
    'duplicate of %j is %j', (n, d) => expect(duplicateName(n)).toBe(d));

  it('numbers a taken name from 1', () => {
    const taken = new Set(['img.png', 'img (1).png']);
    expect(numberedName('img.png', (c) => taken.has(c))).toBe('img (2).png');
    expect(numberedName('README', () => false)).toBe('README (1)');
  });

  it.each([
    ['/v/a', '/v/a', false], ['/v/a', '/v/a/b', false], ['/v/a/x.md', '/v/a', false], ['/v/a/x.md', '/v/b', true],
    ['/v/a', '/v/ab', true], ['/v/a/b', '/v', true],
  ])('canDropOnTarget(%j, %j) = %s', (s, t, ok) => expect(canDropOnTarget(s, t)).toBe(ok));

  it.each([
    ['C:\\v\\Note.md', 'C:\\v\\note.md', true], ['C:\\V\\a.md', 'c:\\v\\A.md', true], ['C:\\v\\a.md', 'C:\\v\\a.md', false],
    ['C:\\v\\a.md', 'C:\\v\\b.md', false], ['/v/Note.md', '/v/note.md', false], ['\\\\srv\\share\\a', '\\\\srv\\share\\A', true],
  ])('case-only rename %j → %j: %s', (a, b, yes) => expect(isWindowsCaseOnlyPathRename(a, b)).toBe(yes));

  it('blocks a rename onto an existing name except a Windows case-only one', () => {
    expect(isBlockingRenameDestination(true, '/v/a.md', '/v/b.md')).toBe(true);
    expect(isBlockingRenameDestination(false, '/v/a.md', '/v/b.md')).toBe(false);
    expect(isBlockingRenameDestination(true, 'C:\\v\\a.md', 'C:\\v\\A.md')).toBe(false);
  });

  it('moves paths at and below the old one only', () => {
    expect(movedPath('/v/a/x.md', '/v/a', '/v/b/a')).toBe('/v/b/a/x.md');
    expect(movedPath('/v/ab/x.md', '/v/a', '/v/b/a')).toBe('/v/ab/x.md');
    expect(reconcileOpenTabsAfterRename(['/v/a.md', '/v/a.md/x', '__audio_engine__'], '/v/a.md', '/v/b.md'))
      .toEqual(['/v/b.md', '/v/a.md/x', '__audio_engine__']);
  });

  it('lists move destinations without the source, its descendants or its parent, filtered by name', () => {
    const folders = ['/v', '/v/a', '/v/a/sub', '/v/b', '/v/Books'];
    expect(moveDestinations(folders, '/v/a', '')).toEqual(['/v/b', '/v/Books']);
    expect(moveDestinations(folders, '/v/a/sub/n.md', 'B')).toEqual(['/v/b', '/v/Books']);
    expect(moveDestinations(folders, '/v/a/sub/n.md', 'oo')).toEqual(['/v/Books']);
  });
});

describe('search panel queries', () => {
  const entry = (rel: string, tags: string[] = []) => {
    const nameWithExt = rel.slice(rel.lastIndexOf('/') + 1);
    const ext = extOf(nameWithExt);
    return { path: `/v/${rel}`, relativePath: rel, nameWithExt, name: ext ? nameWithExt.slice(0, nameWithExt.lastIndexOf('.')) : nameWithExt, ext, isDir: false, tags };
  };
  const m = [entry('plan.md', ['work', 'q3']), entry('notes/planning.md', ['homework']), entry('x/my plan.md'), entry('img/plan.png')];
  it.each([
    ['pl', ['/v/plan.md', '/v/notes/planning.md', '/v/img/plan.png']],
    ['p', []], ['my plan', []], ['an.png', ['/v/img/plan.png']],
  ])('file names for %j', (q, want) => expect(fileNameHits(m, q).map((e) => e.path).sort()).toEqual([...want].sort()));
  it('tag queries match tags containing the text', () => {
    expect(isTagQuery('#')).toBe(false);
    expect(tagHits(m, '#WORK').map((e) => e.path)).toEqual(['/v/plan.md', '/v/notes/planning.md']);
  });
});

describe('full-text hits by modality', () => {
  it.each([
    ['/v/a.md', 'document'], ['/v/scan.PDF', 'document'], ['/v/p.heif', 'image'], ['/v/x.JPG', 'image'],
    ['/v/talk.m4a', 'audio'], ['/v/clip.avi', 'video'], ['/v/.mp4', 'document'], ['/v/mp4', 'document'], ['/v/d.mp4/readme', 'document'],
  ])('%s is %s', (path, want) => expect(hitModality(path)).toBe(want));
  it('counts every bucket and keeps only the open Vault\'s hits of the chosen one', () => {
    const hits = [{ path: '/v/a.md' }, { path: '/v/b.png' }, { path: '/v/c.png' }, { path: '/vault2/d.md' }, { path: '/v' }];
    expect(modalityCounts(hits)).toEqual({ all: 5, document: 3, image: 2, audio: 0, video: 0 });
    expect(vaultHits(hits, '/v/', 'all').map((h) => h.path)).toEqual(['/v/a.md', '/v/b.png', '/v/c.png', '/v']);
    expect(vaultHits(hits, '/v', 'image').map((h) => h.path)).toEqual(['/v/b.png', '/v/c.png']);
    expect(vaultHits(hits, '/v', 'video')).toEqual([]);
  });
  it('takes the bucket from the hit\'s media type before its extension', () => {
    const hits = [{ path: '/v/frame.bin', mediaType: 'image' }, { path: '/v/x.png', mediaType: 'text' }, { path: '/v/y.mp4', mediaType: 'other' }];
    expect(modalityCounts(hits)).toEqual({ all: 3, document: 1, image: 1, audio: 0, video: 1 });
  });
});

describe('crystal menu entries', () => {
  it.each([
    ['/v/SARVOKETRA/crystals/a.md', true], ['/v/x/crystals/Crystal_1.md', true], ['/v/crystals/other.md', false],
  ])('%s is a crystal: %s', (p, want) => expect(isCrystalPath(p)).toBe(want));
  it.each([
    ['---\norigin_source: "[[Notes/Plan]]"\n---\nbody', 'Notes/Plan'],
    ["---\norigin_source: '/abs/Plan.md'\n---\n", '/abs/Plan.md'],
    ['---\ntitle: x\n---\norigin_source: outside', null],
    ['no front matter', null],
  ])('origin_source of %j', (text, want) => expect(originSource(text)).toBe(want));
  it('tries the value under the Vault or as an absolute path, then with .md', () => {
    expect(originSourceCandidates('Notes/Plan', '/v/')).toEqual(['/v/Notes/Plan', '/v/Notes/Plan.md']);
    expect(originSourceCandidates('/abs/Plan', '/v')).toEqual(['/abs/Plan', '/abs/Plan.md']);
  });
  it.each([
    ['---\nlinks: [[a]]\n---\nsee [[One]] and [[Two|2]]', { kind: 'links', count: 2 }],
    ['---\nrelated: [A, B]\n---\nno links', { kind: 'frontmatter' }],
    ['---\nrelated:\n  - A\n---\nplain', { kind: 'none' }],
    ['[[]] and [[x\ny]]', { kind: 'none' }],
  ])('connections of %j', (text, want) => expect(crystalConnections(text)).toEqual(want));
});

describe('Rodod Uzori folders', () => {
  it.each([
    [null, { version: 1, folders: [] }],
    ['not json', { version: 1, folders: [] }],
    ['{"version":"2","folders":["a"," ",3,"a","b"]}', { version: 1, folders: ['a', 'b'] }],
    ['{"version":2,"folders":"a"}', { version: 2, folders: [] }],
  ])('reads %j tolerantly', (text, want) => expect(parseRododSettings(text)).toEqual(want));
  it('adds a folder once, Vault-relative and sorted', () => {
    const s = { version: 1, folders: ['zeta', '/v/alpha/'] };
    expect(withRododFolder(s, '/v', '/v/Mid/Sub/')).toEqual({ version: 1, folders: ['Mid/Sub', 'alpha', 'zeta'] });
    expect(withRododFolder(s, '/v', '/v/alpha')).toBeNull();
    expect(withRododFolder(s, '/v', '/v')).toBeNull();
  });
});

describe('tree rows keyed by slot', () => {
  it('never render more rows than there are slots, so no two rows share a key', () => {
    fc.assert(fc.property(fc.nat(60_000), fc.nat(60_000), fc.integer({ min: 1, max: 4000 }), (count, row, height) => {
      const [first, last] = visibleRange(count, row * ROW_HEIGHT, height + ROW_HEIGHT);
      expect(last - first).toBeLessThanOrEqual(slotCount(height + ROW_HEIGHT));
    }));
  });

  it('render in blocks that hold every visible row, within their slots', () => {
    fc.assert(fc.property(fc.nat(60_000), fc.nat(60_000 * ROW_HEIGHT), fc.integer({ min: 1, max: 4000 }), (count, scrollTop, height) => {
      const { first, last, slots } = renderedRows(count, renderBlock(scrollTop), height);
      const [seenFirst, seenLast] = visibleRange(count, scrollTop, height, 0);
      if (seenFirst < seenLast) {
        expect(first).toBeLessThanOrEqual(seenFirst);
        expect(last).toBeGreaterThanOrEqual(seenLast);
      }
      expect(last - first).toBeLessThanOrEqual(slots);
    }));
  });

  it('come in the order of their slots, so a refilled row is never moved among its siblings', () => {
    fc.assert(fc.property(fc.nat(60_000), fc.nat(60_000 * ROW_HEIGHT), fc.integer({ min: 1, max: 4000 }), (count, scrollTop, height) => {
      const { first, last, slots } = renderedRows(count, renderBlock(scrollTop), height);
      const rows = bySlot(first, last, slots);
      expect([...rows].sort((a, b) => a - b)).toEqual(Array.from({ length: last - first }, (_, i) => first + i));
      const keys = rows.map((i) => i % slots);
      expect(keys).toEqual([...keys].sort((a, b) => a - b));
    }));
  });
});
