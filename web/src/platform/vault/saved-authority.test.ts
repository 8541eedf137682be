// The saved Vault's authority at start-up: the bookmark and the authority asked at
// once, the first script's early answer taken once and only for the path it was
// asked for, a refusal carried to the start-up as a value.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { forgetEarlyReads } from '../ipc';
import { askSavedVaultAuthorityEarly, savedVaultAuthority, VaultFilesystemAuthorityError } from './authority';
import { installTestHost } from '../../../test-support/bridge-events';

type Sent = { cmd: string; path: string };

// A shell that answers each call only when the test lets it: `bookmarks` maps a
// saved path to the folder its bookmark resolves to, `refused` lists the folders the
// authority refuses; every other folder is authorized as itself.
let sent: Sent[] = [];
let held: Array<() => void> = [];
let bookmarks: Record<string, string> = {};
let refused: string[] = [];
let uninstall: () => void = () => undefined;

beforeEach(() => {
  sent = [];
  held = [];
  bookmarks = {};
  refused = [];
  uninstall = installTestHost(async (cmd, args) => {
    const path = String(args.path);
    sent.push({ cmd, path });
    await new Promise<void>((r) => held.push(r));
    if (cmd === 'resolve_vault_bookmark') return bookmarks[path] ?? null;
    if (cmd === 'authorize_windows_vault_root') {
      if (refused.includes(path)) throw new Error(`WINDOWS_VAULT_AUTHORITY_INVALID_ROOT: ${path} is gone`);
      return path;
    }
    throw new Error(`unexpected ${cmd}`);
  });
});
afterEach(() => {
  forgetEarlyReads();
  uninstall();
});

const tick = () => new Promise((r) => setTimeout(r, 0));
// Lets every call held so far answer, until nothing more is sent.
async function answerAll<T>(p: Promise<T>): Promise<T> {
  for (let i = 0; i < 20; i++) {
    await tick();
    for (const release of held.splice(0)) release();
  }
  return p;
}

describe('the saved Vault authority', () => {
  it('asks the bookmark and the authority of the saved path at once', async () => {
    const answer = savedVaultAuthority('/v/A');
    await tick();
    expect(sent).toEqual([
      { cmd: 'resolve_vault_bookmark', path: '/v/A' },
      { cmd: 'authorize_windows_vault_root', path: '/v/A' },
    ]);
    expect(await answerAll(answer)).toEqual({ path: '/v/A', authorized: '/v/A' });
  });

  it.each([
    ['the bookmark answers another folder: that folder is authorized', { '/v/A': '/moved/A' }, [], { path: '/moved/A', authorized: '/moved/A' }],
    ['the saved path refused, the moved folder authorized', { '/v/A': '/moved/A' }, ['/v/A'], { path: '/moved/A', authorized: '/moved/A' }],
  ])('%s', async (_what, marks, no, want) => {
    bookmarks = marks;
    refused = no;
    expect(await answerAll(savedVaultAuthority('/v/A'))).toEqual(want);
  });

  it('carries a refusal as the authority error', async () => {
    refused = ['/v/gone'];
    const r = await answerAll(savedVaultAuthority('/v/gone'));
    expect('refused' in r && r.refused).toBeInstanceOf(VaultFilesystemAuthorityError);
    expect('refused' in r && String(r.refused)).toContain('/v/gone is gone');
  });

  it("takes the first script's answer once, for the path it asked for", async () => {
    askSavedVaultAuthorityEarly(Promise.resolve('/v/A'));
    await answerAll(Promise.resolve());
    expect(sent).toHaveLength(2);
    expect(await answerAll(savedVaultAuthority('/v/A'))).toEqual({ path: '/v/A', authorized: '/v/A' });
    expect(sent).toHaveLength(2);
    // Taken: the next ask goes to the shell.
    await answerAll(savedVaultAuthority('/v/A'));
    expect(sent).toHaveLength(4);
  });

  it.each([
    ['the saved path changed since', () => Promise.resolve('/v/A'), '/v/B'],
    ['nothing was saved then', () => Promise.resolve(null), '/v/B'],
    ['the early read failed', () => Promise.reject(new Error('store closed')), '/v/B'],
  ])('asks afresh where %s', async (_what, early, saved) => {
    askSavedVaultAuthorityEarly(early());
    await answerAll(Promise.resolve());
    const before = sent.length;
    expect(await answerAll(savedVaultAuthority(saved))).toEqual({ path: saved, authorized: saved });
    expect(sent.slice(before)).toEqual([
      { cmd: 'resolve_vault_bookmark', path: saved },
      { cmd: 'authorize_windows_vault_root', path: saved },
    ]);
  });

  it('asks afresh once the start-up has ended', async () => {
    askSavedVaultAuthorityEarly(Promise.resolve('/v/A'));
    await answerAll(Promise.resolve());
    forgetEarlyReads();
    await answerAll(savedVaultAuthority('/v/A'));
    expect(sent).toHaveLength(4);
  });
});
