// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startCloudStandin, type CloudStandin } from '../../../../tests/cloud-standin/standin.mjs';
import { audioFormatOf, briefBaseName, briefPollClock, briefScriptText, generateAudioBrief, safeTitle } from './brief';
import { audioItemId, decodeHistory, encodeHistory, findCompanionScript, mergeHistory, safeRelative, titleFromFileName, type HistoryItem } from './history';
import { isBriefSource } from './panel';
import { highlightedBlock, parseScript } from './script';

vi.mock('../../platform/ipc/bridge', () => ({
  invokeRaw: vi.fn(async (cmd: string, args: { filename?: string }) => {
    if (cmd === 'audio_write_to_vault') return { saved_path: `SARVOKETRA_Audio/${args.filename}`, abs_path: `/v/SARVOKETRA_Audio/${args.filename}`, bytes_written: 4 };
    if (cmd === 'vault_file_write') return { revision: 'sha256:x', created: true, size: 1 };
    throw new Error(`unexpected ${cmd}`);
  }),
  listen: () => () => undefined,
}));

describe('parseScript', () => {
  it('two speaker lines give two speaker blocks', () => {
    expect(parseScript('HOST: Welcome\nGUEST: Thanks')).toEqual([{ speaker: 'HOST', text: 'Welcome' }, { speaker: 'GUEST', text: 'Thanks' }]);
  });
  it('without speakers, one raw paragraph per blank-line part (front matter skipped)', () => {
    expect(parseScript('---\nmode: deep\n---\nFirst part\nstill first.\n\nSecond part.')).toEqual([
      { text: 'First part\nstill first.', isRawParagraph: true },
      { text: 'Second part.', isRawParagraph: true },
    ]);
  });
  it.each([
    ['**Ana**: hi\nmore words', [{ speaker: 'Ana', text: 'hi more words' }]],
    ['**李雷**：你好', [{ speaker: '李雷', text: '你好' }]],
    ['[Host] Hello', [{ speaker: 'Host', text: 'Hello' }]],
    ['lead text dropped\nHOST: a\n---\nGUEST: b', [{ speaker: 'HOST', text: 'a' }, { isSectionDivider: true }, { speaker: 'GUEST', text: 'b' }]],
    ['HOST: a\n— Part two —\n## Close\nHOST: b', [{ speaker: 'HOST', text: 'a' }, { isSectionDivider: true, sectionLabel: 'Part two' }, { isSectionDivider: true, sectionLabel: 'Close' }, { speaker: 'HOST', text: 'b' }]],
    ['lowercase: not a speaker\nA name longer than twenty one: no', [{ text: 'lowercase: not a speaker\nA name longer than twenty one: no', isRawParagraph: true }]],
    ['', []],
  ])('%j', (text, want) => expect(parseScript(text)).toEqual(want));
  it('highlights the block holding the playback fraction by text length', () => {
    const blocks = parseScript('A: xxxxxxxxxx\n---\nB: yyyyyyyyyyyyyyyyyyyyyyyyyyyyyy');
    expect([0, 0.2, 0.3, 1].map((f) => highlightedBlock(blocks, f))).toEqual([0, 0, 2, 2]);
  });
});

describe('names', () => {
  it('a metadata title "Quarterly review: Q3/Q4" gives Quarterly_review__Q3_Q4 and the stamp', () => {
    expect(briefBaseName('Quarterly review: Q3/Q4', new Date(Date.UTC(2025, 4, 2, 7, 5, 7, 123)))).toBe('Quarterly_review__Q3_Q4_2025-05-02T07-05-07-123Z');
    expect(safeTitle('会议纪要 — 第三季度（总结）and more text here!')).toBe('会议纪要___第三季度_总结_and_more_text_h');
  });
  it.each([
    ['audio/mpeg', 'mp3'], ['audio/wav; codecs=1', 'wav'], ['audio/ogg', 'bin'], [null, 'bin'],
  ])('content type %s is stored as .%s', (type, ext) => expect(audioFormatOf(type)).toBe(ext));
  it.each([
    ['Quarterly_review_2025-05-02T07-05-07-123Z.mp3', 'Quarterly review'],
    ['team-sync_notes.wav', 'team sync notes'],
    ['___.m4a', '___'],
    ['Plain.flac', 'Plain'],
  ])('scan title of %s is %s', (name, title) => expect(titleFromFileName(name)).toBe(title));
  it('scan ids hash the relative path to 32 bits in base 36', () => {
    expect(audioItemId('a')).toBe('audio_2p');
    expect(audioItemId('SARVOKETRA_Audio/x.mp3')).toMatch(/^audio_[0-9a-zn]+$/);
    expect(audioItemId('SARVOKETRA_Audio/x.mp3')).toBe(audioItemId('SARVOKETRA_Audio/x.mp3'));
  });
  it('finds a podcast’s script by name, by the part before the stamp, or by its audio line', async () => {
    const none = async () => null;
    expect(await findCompanionScript('Quarterly_review_2025-05-02T07-05-07-123Z.mp3', 'SARVOKETRA_Audio/Quarterly_review_2025-05-02T07-05-07-123Z.mp3',
      ['other.md', 'Quarterly_review_2025-05-02T07-05-07-123Z.md'], none)).toBe('Quarterly_review_2025-05-02T07-05-07-123Z.md');
    expect(await findCompanionScript('Q_2025-05-02T07-05-07-123Z.mp3', 'SARVOKETRA_Audio/Q_2025-05-02T07-05-07-123Z.mp3', ['Q_2025-05-02T07-05-09-000Z.md'], none)).toBe('Q_2025-05-02T07-05-09-000Z.md');
    expect(await findCompanionScript('talk.mp3', 'SARVOKETRA_Audio/talk.mp3', ['a.md', 'b.md'], async (n) => (n === 'b.md' ? '---\naudio: SARVOKETRA_Audio/talk.mp3\n---\n' : null))).toBe('b.md');
  });
  it('briefs read only Vault-relative Markdown and PDF paths', () => {
    expect(['notes/a.md', 'b.PDF', '/etc/passwd.md', '../x.md', 'a/../../b.md', 'C:/x.md', 'a.txt', ''].map(isBriefSource)).toEqual([true, true, false, false, false, false, false, false]);
  });
  it('the script front matter keeps every value on one line; a bad duration is 0', () => {
    const text = briefScriptText({ mode: 'deep', output_language: 'en', title: 'Hi "you"\nsarv_id: x', duration_seconds: Number.NaN, script: 'HOST: hi' }, 'SARVOKETRA_Audio/a.mp3', new Date(0));
    const fm = text.split('\n---\n')[0].split('\n');
    expect(fm.slice(1, 6)).toEqual(['mode: deep', 'lang: en', 'title: Hi \\"you\\" sarv_id: x', 'duration: 0', 'audio: SARVOKETRA_Audio/a.mp3']);
    expect(text.endsWith('---\nHOST: hi')).toBe(true);
  });
});

describe('the history file', () => {
  const item = (id: string, over: Partial<HistoryItem> = {}): HistoryItem => ({ id, title: id, duration: 1, date: '', filePath: `SARVOKETRA_Audio/${id}.mp3`, scriptPath: '', mode: 'deep', lang: 'en', favorite: false, playlists: [], ...over });
  it('reads the old array form with its playlists file; a playlist loses entries of deleted items', () => {
    const h = decodeHistory(JSON.stringify([{ id: 'a', title: 'A', filePath: 'SARVOKETRA_Audio/a.mp3' }, { title: '' }]), JSON.stringify([{ id: 'p', name: 'P', itemIds: ['a', 'gone'], createdAt: 'x' }]));
    expect(h.oldForm).toBe(true);
    expect(h.items[0]).toMatchObject({ id: 'a', title: 'A', mode: 'deep', lang: 'en', favorite: false, playlists: [] });
    expect(h.items[1]).toMatchObject({ title: 'Untitled', duration: 0, date: '' });
    expect(h.playlists).toEqual([{ id: 'p', name: 'P', itemIds: ['a'], createdAt: 'x' }]);
    const again = decodeHistory(encodeHistory(h.items, h.playlists), null);
    expect(again.oldForm).toBe(false);
    expect(JSON.parse(encodeHistory(h.items, h.playlists)).items[0]).toEqual({ id: 'a', title: 'A', duration: 0, date: '', mode: 'deep', lang: 'en', filePath: 'SARVOKETRA_Audio/a.mp3', favorite: false });
  });
  it('drops paths that leave the Vault', () => {
    expect(['SARVOKETRA_Audio/a.mp3', '../a.mp3', 'x/../../a', '/etc/passwd', 'C:/a', '\\\\srv\\a', ''].map(safeRelative)).toEqual(['SARVOKETRA_Audio/a.mp3', '', '', '', '', '', '']);
    const h = decodeHistory(JSON.stringify({ items: [{ id: 'a', filePath: '../../outside.mp3', scriptPath: '/etc/x.md' }], playlists: [] }), null);
    expect(h.items[0]).toMatchObject({ filePath: '', scriptPath: '' });
  });
  it('merges another window’s items by id, keeping what this window removed out', () => {
    const merged = mergeHistory({ items: [item('b'), item('a', { title: 'mine' })], playlists: [] },
      { items: [item('a', { title: 'theirs' }), item('c'), item('gone')], playlists: [{ id: 'p', name: 'P', itemIds: [], createdAt: '' }] },
      { items: new Set(['gone']), playlists: new Set() });
    expect(merged.items.map((i) => `${i.id}:${i.title}`)).toEqual(['b:b', 'a:mine', 'c:c']);
    expect(merged.playlists.map((p) => p.id)).toEqual(['p']);
  });
  it('keeps the first 200 items', () => {
    const items = Array.from({ length: 205 }, (_, i) => item(String(i)));
    expect(JSON.parse(encodeHistory(items, [])).items).toHaveLength(200);
  });
});

describe('generateAudioBrief against the cloud stand-in', () => {
  let standin: CloudStandin;
  let settings: { serverUrl: string; apiKey: string };
  const wav = Buffer.from('RIFFxxxxWAVE').toString('base64');
  beforeAll(async () => {
    standin = await startCloudStandin({ apiKey: 'sk-brief-canary-42', frameIntervalMs: 1 });
    settings = { serverUrl: standin.url, apiKey: standin.apiKey };
    briefPollClock.intervalMs = 5;
  });
  afterAll(() => standin.close());
  beforeEach(() => {
    standin.reset();
    const store = new Map<string, string>();
    vi.stubGlobal('localStorage', { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) });
    vi.stubGlobal('window', { addEventListener: () => undefined, removeEventListener: () => undefined });
    vi.stubGlobal('document', { addEventListener: () => undefined, removeEventListener: () => undefined, visibilityState: 'hidden' });
  });

  it('submits the request, follows the stream, writes the audio and its script', async () => {
    standin.script({ frames: [{ type: 'progress' }], resultBase64: wav, resultContentType: 'audio/mpeg', aux: { 'meta.json': JSON.stringify({ title: 'Quarterly review: Q3/Q4', script: 'HOST: hi', duration_seconds: 61 }) } });
    const r = await generateAudioBrief(settings, '/v', { content: '\n\n---\n\nNotes', instruction: 'Focus', mode: 'boardroom', output_language: 'ja' }, {}, undefined, false, 'ja');
    expect(r.audioFormat).toBe('mp3');
    expect(r.vaultFilePath).toMatch(/^SARVOKETRA_Audio\/Quarterly_review__Q3_Q4_\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z\.mp3$/);
    expect(r.scriptVaultPath).toBe(r.vaultFilePath.replace(/\.mp3$/, '.md'));
    const submit = standin.log.find((l) => l.url.endsWith('/api/task/submit-async'))!;
    const body = JSON.parse(submit.body);
    expect(body).toMatchObject({ name: 'audio.brief', params: { content: '\n\n---\n\nNotes', instruction: 'Focus', mode: 'boardroom', output_language: 'ja' }, push_enabled: false, locale: 'ja' });
    expect(body.nonce).toMatch(/^audio-[0-9a-f-]{36}$/);
    expect(standin.log.every((l) => l.headers.authorization === 'Bearer sk-brief-canary-42')).toBe(true);
    expect(localStorage.getItem('sarvoketra.audio.brief.pending_task_id')).toBeNull();
  });

  it('a dropped stream falls back to polling and still saves the audio; a missing meta file only logs', async () => {
    standin.script({ frames: [{ type: 'progress' }, { type: 'progress' }, { type: 'partial' }], dropStreamAtSeq: 1, frameIntervalMs: 20, resultBase64: wav, resultContentType: 'audio/wav' });
    const r = await generateAudioBrief(settings, '/v', { instruction: 'Only a directive', mode: 'deep', output_language: 'en' });
    expect(r.audioFormat).toBe('wav');
    expect(r.scriptVaultPath).toBeNull();
    expect(r.vaultFilePath).toMatch(/^SARVOKETRA_Audio\/Only_a_directive_/);
    expect(standin.log.some((l) => l.url.includes('/poll'))).toBe(true);
    expect(JSON.parse(standin.log[0].body).params).toEqual({ instruction: 'Only a directive', mode: 'deep', output_language: 'en' });
  });

  it('a failed task fails with its message and writes nothing', async () => {
    standin.script({ status: 'failed', errorMessage: 'voices busy' });
    const { invokeRaw } = await import('../../platform/ipc/bridge');
    (invokeRaw as ReturnType<typeof vi.fn>).mockClear();
    await expect(generateAudioBrief(settings, '/v', { instruction: 'x', mode: 'deep', output_language: 'en' })).rejects.toThrow('voices busy');
    expect(invokeRaw).not.toHaveBeenCalled();
  });
});
