// @vitest-environment node
// The HTML pages' ledger on real files in a temporary Vault (through the file
// plug-in as the tests' bridge answers it), and sharing with it against the
// loopback cloud stand-in.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import fc from 'fast-check';

const g = globalThis as unknown as { window?: unknown };
g.window ??= Object.assign(new EventTarget(), { setTimeout, clearTimeout });
vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const ledger = await import('./ledger');
const share = await import('./share');
const { LEDGER_RELATIVE_PATH, clearHtmlArtifactShareMetadata, pluginLedgerFs, readHtmlArtifactLedger, readHtmlArtifactMetadata, upsertHtmlArtifactMetadata } = ledger;
type LedgerFs = import('./ledger').LedgerFs;

let vault = '';
const file = () => join(vault, LEDGER_RELATIVE_PATH);
const onDisk = () => JSON.parse(readFileSync(file(), 'utf8')) as { schema_version: number; artifacts: Record<string, Record<string, unknown>> };
const writeLedger = (artifacts: Record<string, unknown>, schema_version: unknown = 1) => {
  mkdirSync(dirname(file()), { recursive: true });
  writeFileSync(file(), JSON.stringify({ schema_version, artifacts }));
};
const at = (n: number) => new Date(Date.UTC(2026, 0, 1) + n * 1000).toISOString();

beforeEach(() => {
  vault = mkdtempSync(join(tmpdir(), 'sv-ledger-'));
});
afterEach(() => rmSync(vault, { recursive: true, force: true }));

describe('the ledger file', () => {
  it('is created with its folder, pretty-printed, keys in order, and a named empty field removes a value', async () => {
    await upsertHtmlArtifactMetadata(vault, 'pages/a.html', { share_slug: 'abc', quality_status: 'pass', quality_checked_at: at(1), external_domains: ['Fonts.Example.com', 'bad domain'] });
    const text = readFileSync(file(), 'utf8');
    expect(text.endsWith('}\n')).toBe(true);
    expect(text).toContain('\n  "artifacts": {\n    "pages/a.html": {\n      "path": "pages/a.html",');
    const entry = onDisk().artifacts['pages/a.html'];
    expect(Object.keys(entry)).toEqual(['path', 'external_domains', 'quality_status', 'quality_checked_at', 'share_slug', 'updated_at']);
    expect(entry.external_domains).toEqual(['fonts.example.com']);

    // "checking" drops the check time; a field named without a value is removed.
    const next = await upsertHtmlArtifactMetadata(vault, 'pages/a.html', { quality_status: 'checking', share_slug: undefined, quality_repair_count: 1, quality_repair_state: 'requested' });
    expect(next).toMatchObject({ path: 'pages/a.html', quality_status: 'checking', quality_repair_count: 1, quality_repair_state: 'requested' });
    expect(next.share_slug).toBeUndefined();
    expect(next.quality_checked_at).toBeUndefined();
    expect(await readHtmlArtifactMetadata(vault, 'pages/a.html')).toEqual(next);
    expect(await readHtmlArtifactMetadata(vault, 'other.html')).toBeNull();
  });

  it.each([
    ['a path outside the Vault', '../a.html', 'HTML_ARTIFACT_PATH_INVALID'],
    ['an absolute path', '/v/a.html', 'HTML_ARTIFACT_PATH_INVALID'],
    ['a note', 'a.md', 'HTML_ARTIFACT_PATH_INVALID'],
  ])('refuses %s', async (_n, path, code) => {
    await expect(upsertHtmlArtifactMetadata(vault, path, {})).rejects.toMatchObject({ code });
  });

  it('refuses to read or overwrite a file of another shape, and clearing needs the entry', async () => {
    writeLedger({}, 2);
    await expect(readHtmlArtifactLedger(vault)).rejects.toMatchObject({ code: 'HTML_ARTIFACT_LEDGER_INVALID' });
    await expect(upsertHtmlArtifactMetadata(vault, 'a.html', { quality_status: 'pass' })).rejects.toMatchObject({ code: 'HTML_ARTIFACT_LEDGER_INVALID' });
    expect(onDisk().schema_version).toBe(2);
    writeFileSync(file(), '{"schema_version": 1, "artifacts": [');
    await expect(readHtmlArtifactLedger(vault)).rejects.toMatchObject({ code: 'HTML_ARTIFACT_LEDGER_INVALID' });
    writeLedger({ 'a.html': { path: 'a.html', share_url: 'http://plain.example/x', updated_at: 'never' } });
    expect(await readHtmlArtifactMetadata(vault, 'a.html')).toEqual({ path: 'a.html', updated_at: '1970-01-01T00:00:00.000Z' });
    await expect(clearHtmlArtifactShareMetadata(vault, 'b.html')).rejects.toMatchObject({ code: 'HTML_ARTIFACT_METADATA_MISSING' });
  });

  it('reads the last 256 entries in file order and writes the 256 most recently updated, oldest first', async () => {
    // 300 entries; the file order is not the update order.
    const entries: Record<string, unknown> = {};
    const order = Array.from({ length: 300 }, (_, i) => (i * 7) % 300);
    for (const n of order) entries[`p${n}.html`] = { path: `p${n}.html`, updated_at: at(n) };
    writeLedger(entries);
    const read = [...(await readHtmlArtifactLedger(vault)).keys()];
    expect(read).toEqual(order.slice(-256).map((n) => `p${n}.html`));

    await upsertHtmlArtifactMetadata(vault, 'new.html', { quality_status: 'pass' });
    const written = Object.values(onDisk().artifacts);
    expect(written).toHaveLength(256);
    const times = written.map((e) => Date.parse(e.updated_at as string));
    expect(times).toEqual([...times].sort((a, b) => a - b));
    expect(written.at(-1)!.path).toBe('new.html');
    // Of the 256 read, the oldest one gives way to the new entry.
    const kept = order.slice(-256).sort((a, b) => a - b).slice(1).map((n) => `p${n}.html`);
    expect(written.slice(0, -1).map((e) => e.path)).toEqual(kept);
  });
});

describe('the ledger text', () => {
  const { parseLedger, serializeLedger, HtmlArtifactLedgerError } = ledger;
  it('reads any text either as a ledger of clean entries or as HTML_ARTIFACT_LEDGER_INVALID, and what it writes reads back the same', () => {
    const entryish = fc.record(
      {
        path: fc.string(),
        quality_status: fc.constantFrom('checking', 'pass', 'fail', 'bogus'),
        quality_issues: fc.array(fc.string(), { maxLength: 12 }),
        quality_checked_at: fc.oneof(fc.string(), fc.date({ noInvalidDate: true }).map((d) => d.toISOString())),
        quality_repair_count: fc.constantFrom(1, 2),
        quality_repair_state: fc.constantFrom('requested', 'done'),
        share_url: fc.oneof(fc.webUrl(), fc.string()),
        share_slug: fc.string(),
        updated_at: fc.oneof(fc.string(), fc.date({ noInvalidDate: true, min: new Date(0) }).map((d) => d.toISOString())),
      },
      { requiredKeys: [] },
    );
    const doc = fc.record({ schema_version: fc.constantFrom(1, 1, 2, '1'), artifacts: fc.dictionary(fc.oneof(fc.string(), fc.constant('a/b.html')).map((k) => `${k}.html`), fc.oneof(entryish, fc.anything())) });
    fc.assert(
      fc.property(fc.oneof(doc.map((d) => JSON.stringify(d)), fc.string()), (text) => {
        let read;
        try {
          read = parseLedger(text);
        } catch (e) {
          expect(e).toBeInstanceOf(HtmlArtifactLedgerError);
          expect((e as { code: string }).code).toBe('HTML_ARTIFACT_LEDGER_INVALID');
          return;
        }
        for (const [key, e] of read) {
          expect(e.path).toBe(key);
          expect(Number.isNaN(Date.parse(e.updated_at))).toBe(false);
          if (e.quality_repair_state) expect(e.quality_repair_count).toBe(1);
          if (e.quality_status === 'checking') expect(e.quality_checked_at).toBeUndefined();
        }
        const again = parseLedger(serializeLedger(read));
        expect(new Set(again.keys())).toEqual(new Set(read.keys()));
        for (const [key, e] of again) expect(e).toEqual(read.get(key));
      }),
      { numRuns: 300 },
    );
  });
});

describe('windows sharing one ledger', () => {
  // Another window writes right after this window has read the file. The other
  // window's root is spelled with a trailing "/": the same file, but a write chain
  // of its own, as a second window has.
  const racing = (other: () => Promise<unknown>, times = 1): LedgerFs => {
    let left = times;
    return {
      read: async (p) => {
        const text = await pluginLedgerFs.read(p);
        if (left > 0) {
          left -= 1;
          await other();
        }
        return text;
      },
      write: pluginLedgerFs.write,
    };
  };

  it('re-reads before writing, so an entry written meanwhile by another window is kept', async () => {
    await upsertHtmlArtifactMetadata(vault, 'mine.html', { quality_status: 'checking' });
    const fs = racing(() => upsertHtmlArtifactMetadata(`${vault}/`, 'theirs.html', { share_slug: 'their-slug', share_url: 'https://s.example/t' }));
    await upsertHtmlArtifactMetadata(vault, 'mine.html', { quality_status: 'fail', quality_issues: ['320px · light · console_error · boom'] }, fs);
    const all = onDisk().artifacts;
    expect(Object.keys(all).sort()).toEqual(['mine.html', 'theirs.html']);
    expect(all['theirs.html']).toMatchObject({ share_slug: 'their-slug' });
    expect(all['mine.html']).toMatchObject({ quality_status: 'fail', quality_issues: ['320px · light · console_error · boom'] });
  });

  it('merges its change onto the other window\'s version of the same entry', async () => {
    await upsertHtmlArtifactMetadata(vault, 'page.html', { quality_status: 'checking' });
    const fs = racing(() => upsertHtmlArtifactMetadata(`${vault}/`, 'page.html', { share_slug: 'from-b', share_url: 'https://s.example/b' }), 2);
    const mine = await upsertHtmlArtifactMetadata(vault, 'page.html', { quality_status: 'pass', quality_checked_at: at(5) }, fs);
    expect(mine).toMatchObject({ quality_status: 'pass', share_slug: 'from-b' });
    expect(onDisk().artifacts['page.html']).toMatchObject({ quality_status: 'pass', share_slug: 'from-b', share_url: 'https://s.example/b' });
  });

  it('runs one window\'s writes one after another, and a read waits for them', async () => {
    const writes = Array.from({ length: 12 }, (_, i) => upsertHtmlArtifactMetadata(vault, `p${i}.html`, { quality_status: 'pass' }));
    const read = readHtmlArtifactLedger(vault);
    await Promise.all(writes);
    expect((await read).size).toBe(12);
    expect(Object.keys(onDisk().artifacts)).toHaveLength(12);
  });
});

const standinModule = join(__dirname, '../../../../../tests/cloud-standin/standin.mjs');
if (!existsSync(standinModule)) it.skip('sharing with the ledger (needs the cloud stand-in)', () => undefined);
else describe('sharing with the ledger', async () => {
  type Standin = { url: string; close(): Promise<void>; log: { method: string; url: string }[]; route(m: string, p: string, fn: () => unknown): void };
  // @ts-ignore -- plain JavaScript module of the test tree
  const { startCloudStandin } = (await import('../../../../../tests/cloud-standin/standin.mjs')) as { startCloudStandin(o: object): Promise<Standin> };
  let standin: Standin;
  let settings: { serverUrl: string; apiKey: string };
  const html = '<!doctype html><html><head><link rel="stylesheet" href="https://fonts.example.com/a.css"></head><body>x</body></html>';
  const privacy = { ready: true, isPrivate: () => false };
  const calls = (path: string) => standin.log.filter((r) => r.url.startsWith(path)).length;
  beforeAll(async () => {
    standin = await startCloudStandin({ apiKey: 'k' });
    settings = { serverUrl: standin.url, apiKey: 'k' };
  });
  afterAll(() => standin.close());

  // The ledger's writes fail from the `n`-th on (reads stay real).
  const failingFrom = (n: number): LedgerFs => {
    let count = 0;
    return { read: pluginLedgerFs.read, write: async (p, t) => (++count >= n ? Promise.reject(new Error('disk full')) : pluginLedgerFs.write(p, t)) };
  };
  const publish = (extra: Partial<Parameters<typeof share.publishHtmlArtifactWithLedger>[0]> = {}) =>
    share.publishHtmlArtifactWithLedger({ vaultRoot: vault, path: 'report.html', html, settings, metadata: null, privacy, ...extra });

  it('publishes, keeps the quality fields, updates the same link, and revokes (404 counts as revoked)', async () => {
    await upsertHtmlArtifactMetadata(vault, 'report.html', { quality_status: 'pass', quality_checked_at: at(1) });
    const first = await publish({ metadata: await readHtmlArtifactMetadata(vault, 'report.html') });
    expect(first).toMatchObject({ quality_status: 'pass', external_domains: ['fonts.example.com'], share_url: `https://share.standin.test/p/${first.share_slug}` });
    const again = await publish({ metadata: first });
    expect(again.share_slug).toBe(first.share_slug);
    const revoked = await share.revokeHtmlArtifactWithLedger({ vaultRoot: vault, path: 'report.html', settings, metadata: again });
    expect(revoked.share_slug).toBeUndefined();
    expect(revoked.quality_status).toBe('pass');
    // The server no longer knows the link: 404 is a revoked link, and the record is cleared.
    const stale = { ...revoked, share_slug: first.share_slug, share_url: first.share_url };
    expect((await share.revokeHtmlArtifactWithLedger({ vaultRoot: vault, path: 'report.html', settings, metadata: stale })).share_url).toBeUndefined();
  });

  it.each([
    ['no API key', { settings: { serverUrl: 'http://127.0.0.1:9', apiKey: '' } }, 'HTML_SHARE_API_KEY_REQUIRED'],
    ['a private page', { privacy: { ready: true, isPrivate: () => true } }, 'HTML_SHARE_REFUSED'],
    ['private folders not known yet', { privacy: { ready: false, isPrivate: () => false } }, 'HTML_SHARE_REFUSED'],
    ['a ledger known to be unwritable', { metadataBlocked: true }, 'HTML_SHARE_METADATA_BLOCKED'],
    ['a ledger that cannot take the record first', { fs: failingFrom(1) }, 'HTML_SHARE_METADATA_BLOCKED'],
  ])('refuses before uploading: %s', async (_n, extra, code) => {
    const before = calls('/api/prism/share/upload');
    await expect(publish(extra as never)).rejects.toMatchObject({ code });
    expect(calls('/api/prism/share/upload')).toBe(before);
  });

  it('revokes a first link at once when its record cannot be saved', async () => {
    const revokes = calls('/api/prism/share/revoke');
    const e = await publish({ path: 'first.html', fs: failingFrom(2) }).catch((x: unknown) => x);
    expect(e).toMatchObject({ code: 'HTML_SHARE_LOCAL_ROLLBACK' });
    expect(calls('/api/prism/share/revoke')).toBe(revokes + 1);
    expect(await readHtmlArtifactMetadata(vault, 'first.html')).not.toHaveProperty('share_slug');
  });

  it('keeps the live link to show when the rollback or an update cannot be saved', async () => {
    const failedRevoke = await publish({ path: 'second.html', fs: failingFrom(2), revoke: () => Promise.reject(new Error('offline')) }).catch((x: unknown) => x);
    expect(failedRevoke).toMatchObject({ code: 'HTML_SHARE_LOCAL_UNSAVED', metadata: { path: 'second.html', share_url: expect.stringMatching(/^https:\/\//) } });
    const existing = await publish({ path: 'third.html' });
    const revokes = calls('/api/prism/share/revoke');
    const update = await publish({ path: 'third.html', metadata: existing, fs: failingFrom(2) }).catch((x: unknown) => x);
    expect(update).toMatchObject({ code: 'HTML_SHARE_LOCAL_UNSAVED', metadata: { share_slug: existing.share_slug } });
    expect(calls('/api/prism/share/revoke')).toBe(revokes);
  });

  it('revoking needs a slug, proves the record writable first, and reports an unsaved clearing with the real state', async () => {
    await expect(share.revokeHtmlArtifactWithLedger({ vaultRoot: vault, path: 'x.html', settings, metadata: null })).rejects.toMatchObject({ code: 'HTML_SHARE_SLUG_MISSING' });
    const live = await publish({ path: 'fourth.html' });
    const before = calls('/api/prism/share/revoke');
    await expect(share.revokeHtmlArtifactWithLedger({ vaultRoot: vault, path: 'fourth.html', settings, metadata: live, fs: failingFrom(1) })).rejects.toMatchObject({
      code: 'HTML_SHARE_METADATA_BLOCKED',
    });
    expect(calls('/api/prism/share/revoke')).toBe(before);
    const e = await share.revokeHtmlArtifactWithLedger({ vaultRoot: vault, path: 'fourth.html', settings, metadata: live, fs: failingFrom(2) }).catch((x: unknown) => x);
    expect(e).toMatchObject({ code: 'HTML_REVOKE_LOCAL_UNSAVED' });
    expect((e as { metadata: object }).metadata).not.toHaveProperty('share_slug');
    expect(calls('/api/prism/share/revoke')).toBe(before + 1);
  });

  it('a legacy link the server cannot revoke fails without touching the record', async () => {
    const live = await publish({ path: 'legacy.html' });
    standin.route('POST', '/api/prism/share/revoke', () => ({ status: 409, body: { code: 'LEGACY' } }));
    await expect(share.revokeHtmlArtifactWithLedger({ vaultRoot: vault, path: 'legacy.html', settings, metadata: live })).rejects.toMatchObject({ code: 'LEGACY_SHARE_REVOKE_UNSUPPORTED' });
    expect((await readHtmlArtifactMetadata(vault, 'legacy.html'))?.share_slug).toBe(live.share_slug);
  });
});
