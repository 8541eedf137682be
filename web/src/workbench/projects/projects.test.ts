// Project membership against the real native core (the headless command host) on
// a temporary Vault, and the pure rules beside it.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import fc from 'fast-check';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, renameSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../test-support/native-host';
import { clearSanctumRoots, setSanctumRoots } from '../../platform/private-domain';
import { useVaultManifest } from '../index-drive/manifest-store';
import { buildVaultManifest } from '../index-drive/manifest';
import {
  addRelPathsToProject,
  createAndSaveProject,
  createProjectFromRelPaths,
  expandFolderToMembers,
  vaultMarkdownPaths,
  isManagedPath,
  landExternalBytes,
  listProjects,
  normalizeMemberPath,
  normalizeVaultPath,
  parseLedger,
  readMdProjects,
  readProject,
  renderLedger,
  resolveProjectMembers,
  unstampMdFromProject,
  updateProject,
  withLock,
  withMdProjects,
  PROJECT_LEDGER_CONFLICT,
  type Project,
  pathsSignature,
  rewriteSessionProjects,
  parseSessionProjects,
  parseSessionScope,
  sessionHistoryEpochForLoad,
  loadProjectMdIndex,
  patchProjectMdIndex,
  listProjectSessions,
  moveProjectSessionMembership,
  toggleProjectSessionPin,
  renameProjectSession,
  deleteProjectSession,
} from '.';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

describe('member paths', () => {
  it.each([
    ['notes/a.md', 'notes/a.md'],
    ['./notes//a.md', 'notes/a.md'],
    ['notes\\sub\\b.pdf', 'notes/sub/b.pdf'],
    ['a/../b.md', 'b.md'],
    ['a/./b/', 'a/b'],
    ['../x.md', null],
    ['a/../../x.md', null],
    ['/etc/passwd', null],
    ['C:/x.md', null],
    ['c:x.md', null],
    ['', null],
    ['a\0b', null],
    ['.', null],
  ])('normalizeMemberPath(%j) is %j', (raw, want) => {
    expect(normalizeMemberPath(raw)).toBe(want);
  });

  it.each([
    ['.sarvoketra', true],
    ['.Sarvoketra/projects/p.yaml', true],
    ['SARVOKETRA/History/chat.md', true],
    ['sarvoketra/historyless.md', false],
    ['SARVOKETRA/Welcome.md', false],
    ['notes/.sarvoketra', false],
  ])('isManagedPath(%j) is %j', (p, want) => {
    expect(isManagedPath(p)).toBe(want);
  });
});

const arbProject = fc.record({
  id: fc.stringMatching(/^proj-[a-z0-9-]{4,20}$/),
  title: fc.string({ minLength: 1 }).filter((s) => s.trim() !== '').map((s) => s.trim()),
  created_at: fc.constant('2026-01-01T00:00:00.000Z'),
  updated_at: fc.date({ min: new Date(0), max: new Date(4e12), noInvalidDate: true }).map((d) => d.toISOString()),
  members: fc.record({
    files: fc.uniqueArray(
      fc.record(
        {
          path: fc.stringMatching(/^[A-Za-z0-9 _-]{1,8}(\/[A-Za-z0-9 _.-]{1,8}){0,2}\.(pdf|png)$/),
          content_hash: fc.stringMatching(/^[0-9a-f]{64}$/),
          observation: fc.record({ byte_length: fc.nat(), modified_ns: fc.stringMatching(/^[0-9]{1,19}$/) }, { requiredKeys: ['byte_length'] }),
        },
        { requiredKeys: ['path'] },
      ),
      { selector: (m) => m.path.trim(), maxLength: 5 },
    ),
  }),
});

describe('the ledger text', () => {
  it('renders a record that reads back as the same record', () => {
    fc.assert(
      fc.property(arbProject, (p) => {
        const files = p.members.files.map((m) => ({ ...m, path: normalizeVaultPath(m.path) })).filter((m, i, all) => m.path && all.findIndex((x) => x.path === m.path) === i);
        const project = { ...p, members: { files } } as Project;
        const text = renderLedger(project);
        expect(text.startsWith('---\n')).toBe(true);
        expect(text.endsWith('---\n\n')).toBe(true);
        expect(parseLedger(text)).toEqual(project);
      }),
      { numRuns: 60 },
    );
  });

  it('keeps the key order and drops what it cannot vouch for', () => {
    const text = `---\ntitle: " T "\nid: proj-abc\nmembers:\n  files:\n    - plain.pdf\n    - path: plain.pdf\n    - path: b.png\n      content_hash: "  ${'A'.repeat(64)} "\n      observation: { byte_length: -1 }\nprovenance:\n  b.png: { by: you, via: pick }\n  c.png: { by: someone, via: pick }\n---\n\n`;
    const p = parseLedger(text)!;
    expect(p.title).toBe('T');
    expect(p.members.files).toEqual([{ path: 'plain.pdf' }, { path: 'b.png', content_hash: 'a'.repeat(64) }]);
    expect(p.provenance).toEqual({ 'b.png': { by: 'you', via: 'pick' } });
    expect(Object.keys(parseLedger(renderLedger(p))!)).toEqual(['id', 'title', 'created_at', 'updated_at', 'members', 'provenance']);
    expect(parseLedger('---\nid: proj-x\n---\n')).toBeNull();
  });
});

describe('the ledger lock', () => {
  it('runs the work of one key in call order, a failure included', async () => {
    const order: number[] = [];
    const slow = (n: number, ms: number, fail = false) => () =>
      new Promise<number>((resolve, reject) =>
        setTimeout(() => {
          order.push(n);
          if (fail) reject(new Error('x'));
          else resolve(n);
        }, ms),
      );
    const all = [withLock('k', slow(1, 30)), withLock('k', slow(2, 1, true)), withLock('k', slow(3, 10)), withLock('other', slow(9, 0))];
    const settled = await Promise.allSettled(all);
    expect(order.filter((n) => n !== 9)).toEqual([1, 2, 3]);
    expect(settled.map((s) => s.status)).toEqual(['fulfilled', 'rejected', 'fulfilled', 'fulfilled']);
  });
});

describe('Markdown membership', () => {
  it('adds and removes one id and leaves the rest of the file as it was', () => {
    const text = '---\ntitle: Note # kept\ntags: [a, b]\n---\nBody\n';
    const one = withMdProjects(text, ['proj-1']);
    expect(readMdProjects(one)).toEqual(['proj-1']);
    expect(one).toContain('title: Note # kept');
    expect(one.endsWith('---\nBody\n')).toBe(true);
    expect(withMdProjects(one, [])).toBe(text);
    expect(readMdProjects(withMdProjects('plain text\n', ['proj-2']))).toEqual(['proj-2']);
    expect(readMdProjects('---\nuser:projects: " proj-3 "\n---\n')).toEqual(['proj-3']);
  });
});

let vault = '';
let outside = '';
beforeAll(() => {
  vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-projects-')));
  outside = realpathSync(mkdtempSync(join(tmpdir(), 'sv-projects-out-')));
  if (nativeHostBinary()) startNativeHost([vault]);
  setSanctumRoots([join(vault, 'Private')], vault);
});
afterAll(async () => {
  clearSanctumRoots();
  await stopNativeHost();
  rmSync(vault, { recursive: true, force: true });
  rmSync(outside, { recursive: true, force: true });
});

const put = (rel: string, text: string | Buffer) => {
  mkdirSync(join(vault, rel, '..'), { recursive: true });
  writeFileSync(join(vault, rel), text);
};
const read = (rel: string) => readFileSync(join(vault, rel), 'utf8');

describe.skipIf(!nativeHostBinary())('projects on the native core', () => {
  it('adds a note by its front matter and a PDF by the ledger, with closed counts', async () => {
    put('notes/a.md', '---\ntitle: A\n---\nText\n');
    put('files/paper.pdf', Buffer.from('%PDF-1.4 paper'));
    put('Private/secret.md', 'secret');
    const project = await createAndSaveProject(vault, { title: 'Research', now: '2026-01-01T00:00:00.000Z' });
    const input = ['notes/a.md', './notes/a.md', 'files/paper.pdf', 'Private/secret.md', '../escape.md', '.sarvoketra/x', 'gone.md'];
    const r = await addRelPathsToProject(vault, project.id, input, 'pick');
    expect(r).toMatchObject({ added: 2, blocked_private: 1, rejected: 2, missing: ['gone.md'], stamped_md: ['notes/a.md'], ledger_files: ['files/paper.pdf'] });
    expect(readMdProjects(read('notes/a.md'))).toEqual([project.id]);
    expect(read('Private/secret.md')).toBe('secret');
    const stored = (await readProject(vault, project.id))!;
    expect(stored.members.files.map((m) => m.path)).toEqual(['files/paper.pdf']);
    expect(stored.members.files[0].content_hash).toMatch(/^[0-9a-f]{64}$/);
    expect(stored.provenance?.['notes/a.md']).toMatchObject({ by: 'you', via: 'pick' });
    // Adding again stamps nothing new and keeps the first provenance.
    const again = await addRelPathsToProject(vault, project.id, ['notes/a.md'], 'agent');
    expect(again.added).toBe(1);
    expect((await readProject(vault, project.id))!.provenance?.['notes/a.md']?.via).toBe('pick');
    const un = await unstampMdFromProject(vault, project.id, ['notes/a.md', 'notes/a.md', 'nope.md', '../x']);
    expect(un).toEqual({ removed: 1, cleared_key: 1, missing: ['nope.md'], rejected: 1, unstamped: 1 });
    expect(read('notes/a.md')).toBe('---\ntitle: A\n---\nText\n');
  });

  it('finds a moved PDF by its hash and leaves it missing when two copies match', async () => {
    put('docs/report.pdf', Buffer.from('%PDF-1.4 report body'));
    const r = await createProjectFromRelPaths(vault, '  ', ['docs/report.pdf'], 'pick');
    const project = r.project!;
    expect(project.title).toBe('Project');
    mkdirSync(join(vault, 'moved'), { recursive: true });
    renameSync(join(vault, 'docs/report.pdf'), join(vault, 'moved/report.pdf'));
    const resolved = await resolveProjectMembers(vault, (await readProject(vault, project.id))!);
    expect(resolved).toMatchObject({ files: ['moved/report.pdf'], missingFiles: [], blockedByPrivate: 0 });
    const repaired = (await readProject(vault, project.id))!;
    expect(repaired.members.files.map((m) => m.path)).toEqual(['moved/report.pdf']);
    expect(Object.keys(repaired.provenance ?? {})).toEqual(['moved/report.pdf']);
    // Moved again, now with a second copy: ambiguous, so missing.
    mkdirSync(join(vault, 'twice'), { recursive: true });
    renameSync(join(vault, 'moved/report.pdf'), join(vault, 'twice/one.pdf'));
    copyFileSync(join(vault, 'twice/one.pdf'), join(vault, 'twice/two.pdf'));
    const lost = await resolveProjectMembers(vault, repaired);
    expect(lost).toMatchObject({ files: [], missingFiles: ['moved/report.pdf'] });
  });

  it('refuses a stale copy, creates nothing from absent paths and leaves a crystal alone without the cloud', async () => {
    const p = await createAndSaveProject(vault, { title: 'Versions', now: '2026-02-01T00:00:00.000Z' });
    await updateProject(vault, p, '2026-02-02T00:00:00.000Z');
    await expect(updateProject(vault, p, '2026-02-03T00:00:00.000Z')).rejects.toThrow(PROJECT_LEDGER_CONFLICT);
    const none = await createProjectFromRelPaths(vault, 'Nothing', ['absent/one.md', 'absent/two.pdf'], 'pick');
    expect(none).toMatchObject({ project: null, added: 0, missing: ['absent/one.md', 'absent/two.pdf'] });
    put('crystals/c.md', '---\nsarv_id: c-1\ntitle: C\n---\nBody\n');
    const before = read('crystals/c.md');
    const r = await addRelPathsToProject(vault, p.id, ['crystals/c.md'], 'pick', null);
    expect(r).toMatchObject({ added: 0, missing: ['crystals/c.md'] });
    expect(read('crystals/c.md')).toBe(before);
    // A ledger whose id is not its file's name is not listed; an id that climbs names nothing.
    put('.sarvoketra/projects/proj-other.yaml', renderLedger({ ...p, id: 'proj-elsewhere' }));
    const ids = (await listProjects(vault)).map((x) => x.id);
    expect(ids).toContain(p.id);
    expect(ids).not.toContain('proj-elsewhere');
    expect(await readProject(vault, '../../x')).toBeNull();
  });

  it('expands a folder without hidden or private files and names imports apart', async () => {
    put('tree/a.md', 'a');
    put('tree/.hidden.md', 'h');
    put('tree/__pycache__/x.pyc', 'x');
    put('tree/sub/b.png', 'b');
    put('Private/tree/c.md', 'c');
    expect(await expandFolderToMembers(vault, join(vault, 'tree'))).toEqual({ paths: ['tree/a.md', 'tree/sub/b.png'], blockedByPrivate: 0, truncated: false });
    // The same answer from the Vault's file manifest; a private folder below is only counted.
    useVaultManifest.getState().setEntries(await buildVaultManifest(vault));
    try {
      expect(await expandFolderToMembers(vault, join(vault, 'tree'))).toEqual({ paths: ['tree/a.md', 'tree/sub/b.png'], blockedByPrivate: 0, truncated: false });
      put('Private/tree/d.md', 'd');
      useVaultManifest.getState().setEntries(await buildVaultManifest(vault));
      const { paths, blockedByPrivate } = await expandFolderToMembers(vault, vault);
      expect(blockedByPrivate).toBeGreaterThanOrEqual(2);
      expect(paths.some((p) => p.startsWith('Private/'))).toBe(false);
      expect(paths.filter((p) => p.startsWith('tree/'))).toEqual(['tree/a.md', 'tree/sub/b.png']);
      expect(await expandFolderToMembers(vault, '/elsewhere/tree')).toEqual({ paths: [], blockedByPrivate: 0, truncated: false });
      expect(await vaultMarkdownPaths(vault)).toContain(join(vault, 'tree/a.md'));
    } finally {
      useVaultManifest.getState().setEntries([]);
    }
    const names = [];
    for (const name of ['scan.pdf', 'scan.pdf', '.profile', '.profile', '']) names.push(await landExternalBytes(vault, name, new Uint8Array([1, 2])));
    expect(names).toEqual(['Imports/scan.pdf', 'Imports/scan (1).pdf', 'Imports/.profile', 'Imports/.profile (1)', 'Imports/file']);
    expect(existsSync(join(vault, 'Imports/scan (1).pdf'))).toBe(true);
  });

  it('closes the counts for any mix of paths', async () => {
    put('mix/n1.md', 'one');
    put('mix/f1.pdf', 'pdf one');
    put('Private/p.md', 'p');
    const p = await createAndSaveProject(vault, { title: 'Mix', now: '2026-03-01T00:00:00.000Z' });
    const pool = ['mix/n1.md', 'mix/f1.pdf', 'Private/p.md', 'mix/absent.md', '../up.md', '.sarvoketra/projects', 'mix//n1.md', '/abs.md'];
    await fc.assert(
      fc.asyncProperty(fc.array(fc.constantFrom(...pool), { maxLength: 10 }), async (paths) => {
        const r = await addRelPathsToProject(vault, p.id, paths, 'pick');
        const distinct = new Set(paths.map(normalizeMemberPath).filter((x) => x !== null && !isManagedPath(x))).size;
        const rejected = new Set(paths.filter((x) => normalizeMemberPath(x) === null || isManagedPath(normalizeMemberPath(x)!))).size;
        expect(r.added + r.blocked_private + r.rejected + r.missing.length).toBe(distinct + rejected);
      }),
      { numRuns: 15 },
    );
  });
});

describe('the project Markdown index and conversation keys', () => {
  it.each([
    [[], '0:811c9dc5'],
    [['a'], '1:2b24d044'],
    [['a', 'b'], '2:81977b96'],
    [['ab'], '1:3b481cfe'],
    [['notes/é.md'], '1:1afec1e7'],
  ])('pathsSignature(%j) is %s', (paths, want) => {
    expect(pathsSignature(paths)).toBe(want);
  });

  it('rewrites a conversation binding and keeps the rest of the file byte for byte', () => {
    const id = 'proj-0123456789abcdef0123456789abcdef0123';
    fc.assert(
      fc.property(fc.array(fc.stringMatching(/^[a-z]{1,6}: [^\n]{0,12}$/), { maxLength: 4 }), fc.string(), fc.constantFrom<'only' | 'all'>('only', 'all'), fc.nat(20), (keys, body, scope, epoch) => {
        const clean = keys.filter((k) => !/^(user:projects|project_scope|project_history_epoch):/.test(k));
        const text = `---\n${clean.join('\n')}\n---\n${body}`;
        const out = rewriteSessionProjects(text, [id], scope, epoch);
        expect(out.endsWith(`\n---\n${body}`)).toBe(true);
        expect(out.startsWith(`---\n${clean.join('\n')}${clean.length ? '\n' : ''}user:projects:\n  - ${id}\n`)).toBe(true);
        expect(parseSessionProjects(out)).toEqual([id]);
        expect(parseSessionScope(out)).toBe(scope);
        expect(rewriteSessionProjects(out, [], scope, epoch)).toBe(`---\n${clean.join('\n')}\n---\n${body}`.replace('---\n\n---', '---\n\n---'));
      }),
      { numRuns: 80 },
    );
    expect(parseSessionProjects(`user:projects: [${id}, "proj-short", ${id}]`)).toEqual([id]);
    expect(sessionHistoryEpochForLoad(`user:projects:\n  - ${id}`, 7, true, 'only')).toBe(7);
    expect(sessionHistoryEpochForLoad('project_history_epoch: 99', 7, true, 'only')).toBe(7);
    expect(sessionHistoryEpochForLoad('project_history_epoch: -1', 7, true, 'only')).toBe(0);
  });
});

describe.skipIf(!nativeHostBinary())('project conversations and the index on the native core', () => {
  const a = 'proj-aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa';
  const b = 'proj-bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb';

  it('indexes notes under each of their projects and patches a change in', async () => {
    put('idx/one.md', `---\nuser:projects:\n  - ${a}\n  - ${b}\n---\n`);
    put('idx/two.md', `---\nuser:projects: ${a}\n---\n`);
    put('SARVOKETRA/history/chat.md', `---\nuser:projects:\n  - ${a}\n---\n`);
    const paths = [join(vault, 'idx/one.md'), join(vault, 'idx/two.md'), join(vault, 'SARVOKETRA/history/chat.md')];
    const index = await loadProjectMdIndex(vault, paths);
    expect(index.get(a)).toEqual(['idx/one.md', 'idx/two.md']);
    expect(index.get(b)).toEqual(['idx/one.md']);
    expect(await loadProjectMdIndex(vault, paths)).toBe(index);
    put('idx/one.md', 'no projects now');
    const patched = await patchProjectMdIndex(index, vault, [join(vault, 'idx/one.md')]);
    expect(patched.get(a)).toEqual(['idx/two.md']);
    expect(patched.has(b)).toBe(false);
  });

  it('moves, pins, renames and deletes a project conversation', async () => {
    const body = '## User\nq\n## Assistant\nr\n'.repeat(5);
    put('SARVOKETRA/history/20260101_101500.md', `---\ntitle: "Plan"\nuser:projects:\n  - ${a}\n---\n${body}`);
    const name = '20260101_101500.md';
    expect((await listProjectSessions(vault, a)).map((s) => [s.filename, s.messageCount])).toContainEqual([name, 10]);
    expect(await moveProjectSessionMembership(vault, name, a, b)).toEqual([b]);
    expect(read(`SARVOKETRA/history/${name}`)).toContain('project_history_epoch: 10');
    await expect(moveProjectSessionMembership(vault, name, a, b)).rejects.toThrow('session-project-membership-stale');
    expect(await toggleProjectSessionPin(vault, name)).toBe(true);
    await renameProjectSession(vault, name, 'Say "hi"');
    expect(read(`SARVOKETRA/history/${name}`)).toContain('title: "Say \\"hi\\""');
    await expect(renameProjectSession(vault, name, '   ')).rejects.toThrow('session-title-empty');
    expect(await moveProjectSessionMembership(vault, name, b, null)).toEqual([]);
    expect(read(`SARVOKETRA/history/${name}`)).not.toMatch(/project_scope|project_history_epoch|user:projects/);
    put('SARVOKETRA/history/bare.md', 'no front matter');
    await expect(toggleProjectSessionPin(vault, 'bare.md')).rejects.toThrow('session-frontmatter-missing');
    await deleteProjectSession(vault, name);
    expect(existsSync(join(vault, `SARVOKETRA/history/${name}`))).toBe(false);
  });

});
