import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import fc from 'fast-check';

const disk = vi.hoisted(() => new Map<string, string>());
vi.mock('../../../platform/ipc', async (orig) => {
  const real = await orig<typeof import('../../../platform/ipc')>();
  const { memoryVaultDoor } = await import('../../../../test-support/memory-door');
  const door = memoryVaultDoor(disk);
  return { ...real, invoke: ((name: string, args: Record<string, unknown>) => (name.startsWith('vault_file_') ? door(name, args) : Promise.resolve(null))) as typeof real.invoke };
});

import { setSanctumRoots, clearSanctumRoots } from '../../../platform/private-domain';
import { buildCaptureRequest, captureTargets, pollUntilTerminal, writeCaptureResult, CaptureRefused } from './capture';
import { computeBlackHoleStats, extractBlackHolePreview, parseBlackHoleCapture, unwrapOriginalPath } from './parse';

const V = '/home/u/Memory';

describe('capture paths', () => {
  beforeEach(() => setSanctumRoots([`${V}/Private`], V));
  afterEach(() => clearSanctumRoots());

  it.each([
    ['a note and an asset of the capture folders', { crystal_path: 'Rived Evor/a.md', asset_path: 'Rived Evor/Assets/a.png' }, { note: `${V}/Rived Evor/a.md`, asset: `${V}/Rived Evor/Assets/a.png` }],
    ['the first of asset_paths wins', { crystal_path: 'Rived Evor/a.md', asset_paths: ['Rived Evor/Assets/b.png', 'x'] }, { note: `${V}/Rived Evor/a.md`, asset: `${V}/Rived Evor/Assets/b.png` }],
    ['no asset', { crystal_path: 'Rived Evor/t.md' }, { note: `${V}/Rived Evor/t.md`, asset: null }],
  ])('%s', (_n, result, want) => expect(captureTargets(V, result)).toEqual(want));

  it.each([
    ['climbing', { crystal_path: '../x.md' }],
    ['climbing from inside', { crystal_path: 'Rived Evor/../x.md' }],
    ['absolute', { crystal_path: '/etc/x.md' }],
    ['the hidden folder', { crystal_path: '.sarvoketra/x.md' }],
    ['an existing note elsewhere', { crystal_path: 'notes/pricing.md' }],
    ['a subfolder', { crystal_path: 'Rived Evor/sub/x.md' }],
    ['a hidden name', { crystal_path: 'Rived Evor/.x.md' }],
    ['not Markdown', { crystal_path: 'Rived Evor/x.sh' }],
    ['an asset outside Assets', { crystal_path: 'Rived Evor/a.md', asset_path: 'notes/a.png' }],
    ['an asset climbing', { crystal_path: 'Rived Evor/a.md', asset_path: 'Rived Evor/Assets/../../x' }],
  ])('refuses %s', (_n, result) => expect(() => captureTargets(V, result)).toThrow(CaptureRefused));

  it('refuses when Rived Evor is private', () => {
    setSanctumRoots([`${V}/Rived Evor`], V);
    expect(() => captureTargets(V, { crystal_path: 'Rived Evor/a.md' })).toThrow('private folder');
  });

  it('never answers outside the capture folders', () => {
    const seg = fc.constantFrom('..', '.', 'Rived Evor', 'Assets', 'a.md', 'b.png', '', '.h', 'x\\..', '/');
    fc.assert(fc.property(fc.array(seg, { maxLength: 6 }), fc.array(seg, { maxLength: 6 }), (a, b) => {
      try {
        const r = captureTargets(V, { crystal_path: a.join('/'), asset_path: b.join('/') || undefined });
        expect(r.note.startsWith(`${V}/Rived Evor/`) && !r.note.slice(V.length + 12).includes('/')).toBe(true);
        if (r.asset) expect(r.asset.startsWith(`${V}/Rived Evor/Assets/`) && !r.asset.slice(V.length + 19).includes('/')).toBe(true);
      } catch (e) {
        expect(e).toBeInstanceOf(CaptureRefused);
      }
    }));
  });

  it('never writes over an existing file: numbered variants', async () => {
    disk.clear();
    disk.set(`${V}/Rived Evor/a.md`, 'old note');
    disk.set(`${V}/Rived Evor/Assets/a.png`, 'old asset');
    const markdown = 'sarv:original_file: "[[Rived Evor/Assets/a.png]]"\n![[Rived Evor/Assets/a.png]] and Rived Evor/Assets/a.png.txt';
    const r = await writeCaptureResult(V, { crystal_path: 'Rived Evor/a.md', asset_path: 'Rived Evor/Assets/a.png', markdown }, new Uint8Array([1, 2]));
    expect(r).toEqual({ note: `${V}/Rived Evor/a_2.md`, asset: `${V}/Rived Evor/Assets/a_2.png` });
    expect(disk.get(`${V}/Rived Evor/a.md`)).toBe('old note');
    expect(disk.get(`${V}/Rived Evor/Assets/a.png`)).toBe('old asset');
    // the new note points at the asset it came with
    expect(disk.get(`${V}/Rived Evor/a_2.md`)).toBe('sarv:original_file: "[[Rived Evor/Assets/a_2.png]]"\n![[Rived Evor/Assets/a_2.png]] and Rived Evor/Assets/a.png.txt');
  });
});

describe('capture request', () => {
  it('a pasted link has an empty ext and the url file name; text is txt; a note only when not blank', async () => {
    const link = await buildCaptureRequest({ text: 'https://example.com/x', mode: 'auto', note: '  ', outputLanguage: 'en', userAgent: 'X11; Linux' });
    expect(link).toMatchObject({ ext: '', filename: 'captured-url.txt', output_language: 'en', device_platform: 'macos' });
    expect(link).not.toHaveProperty('mode');
    expect(link).not.toHaveProperty('note');
    expect(atob(String(link.content))).toBe('https://example.com/x');
    expect(link.file_hash).toMatch(/^[0-9a-f]{64}$/);
    const text = await buildCaptureRequest({ text: 'a thought', mode: 'text', note: ' why ', outputLanguage: 'ja', userAgent: 'Windows NT' });
    expect(text).toMatchObject({ ext: 'txt', filename: 'captured-text.txt', mode: 'text', note: 'why', device_platform: 'windows' });
  });
});

describe('polling', () => {
  const fetchMock = vi.fn();
  beforeEach(() => vi.stubGlobal('fetch', fetchMock));
  afterEach(() => vi.unstubAllGlobals());
  const clock = () => {
    let now = 0;
    return { now: () => now, wait: async (ms: number) => void (now += ms) };
  };
  const s = { serverUrl: 'http://127.0.0.1:9', apiKey: 'k' };
  it('a "queued" state fails with the invalid-state message; network errors are retried', async () => {
    fetchMock.mockRejectedValueOnce(new TypeError('net down')).mockResolvedValueOnce(new Response('{"status":"queued"}'));
    await expect(pollUntilTerminal(s, 't1', clock())).rejects.toThrow('Rived Evor poll returned an invalid task state');
    fetchMock.mockReset().mockResolvedValueOnce(new Response('{"status":"running"}')).mockResolvedValueOnce(new Response('{"status":"failed","error_message":"boom"}'));
    expect(await pollUntilTerminal(s, 't2', clock())).toEqual({ status: 'failed', error_message: 'boom' });
    fetchMock.mockReset().mockRejectedValue(new TypeError('still down'));
    await expect(pollUntilTerminal(s, 't3', clock())).rejects.toThrow('still down');
  });
});

describe('capture notes', () => {
  it.each([
    ['a wiki link with an alias', '![[Assets/a.png|photo]]', `${V}/Assets/a.png`],
    ['a relative path', 'Rived Evor\\Assets\\b.pdf', `${V}/Rived Evor/Assets/b.pdf`],
    ['an absolute path', '/elsewhere/c.png', '/elsewhere/c.png'],
    ['a climbing path', '../outside/d.png', null],
    ['a web address', 'https://x.test/a.png', null],
    ['not text', 42, null],
  ])('unwrapOriginalPath: %s', (_n, v, want) => expect(unwrapOriginalPath(v, V)).toBe(want));

  it.each([
    ['a tag line wins', '# Title\n\n#alpha #beta · #gamma\n\nBody text.', 'T', '#alpha · #beta · #gamma'],
    ['a tag line with words is not one', '#alpha #beta are good tags here', 'T', '#alpha #beta are good tags here'],
    ['a bold label gives the text after it, two sentences', '# H\n- bullet\n**Summary**: One. Two! Three.', 'T', 'One. Two!'],
    ['Chinese sentence ends', '第一句。第二句！第三句。', 'T', '第一句。第二句！'],
    ['links keep their text', 'See [the site](https://x) and [[Note|alias]] now.', 'T', 'See the site and alias now.'],
    ['nothing usable: the title', '# Only a heading\n> quote\n---', 'The title', 'The title'],
  ])('extractBlackHolePreview: %s', (_n, body, title, want) => expect(extractBlackHolePreview(body, title, 'file')).toBe(want));

  it('lists only capture notes, and counts today and pending in local time', () => {
    const now = new Date(2026, 11, 27, 12);
    const note = (type: string, created: Date, status?: string) => `---\ntype: ${type}\ncreated_at: ${created.toISOString()}\n${status ? `status: ${status}\n` : ''}sarv:carrier_type: Image\nuser:tags: one\n---\nBody.`;
    expect(parseBlackHoleCapture(note('crystal', now), `${V}/Rived Evor/x.md`, V)).toBeNull();
    const a = parseBlackHoleCapture(note('capture', new Date(2026, 11, 27, 0, 30)), `${V}/Rived Evor/a.md`, V)!;
    const b = parseBlackHoleCapture(note('capture', new Date(2026, 11, 20), 'crystallized'), `${V}/Rived Evor/b.md`, V)!;
    expect(a).toMatchObject({ fileName: 'a', title: 'a', status: 'raw', carrier: 'image', platform: 'unknown', tags: ['one'], confidence: 0 });
    expect(computeBlackHoleStats([a, b], now)).toEqual({ today: 1, pending: 1, total: 2, byCarrier: { image: 2 } });
  });
});
