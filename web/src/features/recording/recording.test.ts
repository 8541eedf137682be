import fc from 'fast-check';
import { describe, expect, it, vi } from 'vitest';
import { adaptMinutesListEntry, computeMinutesListStats, groupMinutesEntries, parseMinutesDocMeta, splitSections, type MinutesListEntry } from './list';
import { decodeManifest, newManifest, newSessionId, type SessionManifest } from './manifest';
import { buildRecordNote, recordTitle } from './note';
import { SegmentRecorder } from './recorder';
import { pickInstalledTier, transcribeSession, modelIdToTier } from './transcribe';
import { concatPcm16Wavs, decodePcm16Wav, downsampleTo16k, encodePcm16Wav, rmsLevel, segmentFileName } from './wav';

// A recorder over an in-memory folder.
function memoryRecorder(rate: number, base = 0, m: SessionManifest = newManifest('s', 'quick', 0)) {
  const files = new Map<string, Uint8Array>();
  const manifests: string[] = [];
  const rec = new SegmentRecorder(m, {
    writeSegment: async (name, bytes) => { files.set(name, bytes); },
    writeManifest: async (x) => { manifests.push(JSON.stringify(x)); },
  }, rate, base);
  return { rec, files, manifests, m };
}

const block = (n: number, f: (i: number) => number = () => 0.25) => Float32Array.from({ length: n }, (_, i) => f(i));

describe('segments', () => {
  it('65 s at 48 kHz gives segments of 30, 30 and 5 s with 480,000, 480,000 and 80,000 samples', async () => {
    const { rec, files, m } = memoryRecorder(48_000);
    for (let i = 0; i < (65 * 48_000) / 128; i++) rec.push(block(128));
    rec.flush();
    await rec.drain();
    expect(m.segments.map((s) => [s.file, s.seconds, s.samples])).toEqual([
      ['seg-000.wav', 30, 480_000],
      ['seg-001.wav', 30, 480_000],
      ['seg-002.wav', 5, 80_000],
    ]);
    expect(m.elapsedSec).toBe(65);
    expect(files.get('seg-002.wav')!.length).toBe(44 + 160_000);
    expect(concatPcm16Wavs([...files.values()]).length).toBe(44 + 2 * 1_040_000);
  });

  it('writes a partial segment when flushed (a pause) and counts on from a resumed session', async () => {
    const m = newManifest('s', 'quick', 0);
    m.segments.push({ file: 'seg-000.wav', seconds: 30, samples: 480_000 });
    const { rec, manifests } = memoryRecorder(16_000, 30, m);
    rec.push(block(16_000));
    rec.flush();
    rec.flush(); // nothing buffered: no empty segment
    await rec.drain();
    expect(m.segments.map((s) => s.file)).toEqual(['seg-000.wav', 'seg-001.wav']);
    expect(m.elapsedSec).toBe(31);
    expect(JSON.parse(manifests.at(-1)!).segments).toHaveLength(2);
  });

  it.each([
    [0, 'seg-000.wav'],
    [7, 'seg-007.wav'],
    [120, 'seg-120.wav'],
    [1000, 'seg-1000.wav'],
  ])('segment %i is named %s', (i, name) => expect(segmentFileName(i)).toBe(name));

  it('levels are RMS × 3 capped at 1', () => {
    expect(rmsLevel(block(4, () => 0.1))).toBeCloseTo(0.3);
    expect(rmsLevel(block(4, () => 0.9))).toBe(1);
    expect(rmsLevel(new Float32Array(0))).toBe(0);
  });

  it('downsamples by linear interpolation, keeping a 16 kHz source', () => {
    const x = Float32Array.from([0, 0.3, 0.6, 0.9, 1.2, 1.5]);
    expect(Array.from(downsampleTo16k(x, 24_000))).toEqual([0, expect.closeTo(0.45, 6), expect.closeTo(0.9, 6), expect.closeTo(1.35, 6)]);
    expect(downsampleTo16k(x, 16_000)).toBe(x);
  });

  it('encodes with the asymmetric scale and clamps', () => {
    const wav = encodePcm16Wav(Float32Array.from([-1, 1, -2, 2, 0.5, -0.5]));
    const v = new DataView(wav.buffer);
    expect([0, 1, 2, 3, 4, 5].map((i) => v.getInt16(44 + 2 * i, true))).toEqual([-32768, 32767, -32768, 32767, 16383, -16384]);
    expect(new TextDecoder().decode(wav.subarray(0, 4))).toBe('RIFF');
    expect([v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true)]).toEqual([16_000, 32_000, 2, 16]);
  });

  it('encode, merge and decode give the samples back within one 16-bit step', () => {
    const sample = fc.float({ min: -1, max: 1, noNaN: true });
    fc.assert(
      fc.property(fc.array(fc.array(sample, { maxLength: 300 }), { minLength: 1, maxLength: 5 }), (parts) => {
        const merged = decodePcm16Wav(concatPcm16Wavs(parts.map((p) => encodePcm16Wav(Float32Array.from(p)))));
        const all = parts.flat();
        expect(merged.samples.length).toBe(all.length);
        all.forEach((x, i) => expect(Math.abs(merged.samples[i] - Math.fround(x))).toBeLessThanOrEqual(1 / 32767 + 1e-9));
      }),
    );
  });
});

describe('concatPcm16Wavs refusals', () => {
  const good = encodePcm16Wav(block(10));
  const patch = (at: number, bytes: number[], src = good) => {
    const c = src.slice();
    bytes.forEach((b, i) => { c[at + i] = b; });
    return c;
  };
  it.each([
    ['no parts', [], 'minutes.err_empty_session'],
    ['a part shorter than a header', [good.subarray(0, 43)], 'minutes.err_bad_segment'],
    ['no RIFF tag', [patch(0, [0x52, 0x49, 0x46, 0x58])], 'minutes.err_bad_segment'],
    ['no WAVE tag', [good, patch(8, [0x57, 0x41, 0x56, 0x58])], 'minutes.err_bad_segment'],
    ['a format other than 1', [patch(20, [3, 0])], 'minutes.err_bad_segment'],
    ['two channels', [patch(22, [2, 0])], 'minutes.err_bad_segment'],
    ['8 bits', [patch(34, [8, 0])], 'minutes.err_bad_segment'],
    ['different sample rates', [good, encodePcm16Wav(block(10), 48_000)], 'minutes.err_bad_segment'],
  ] as [string, Uint8Array[], string][])('%s', (_n, parts, err) => {
    expect(() => concatPcm16Wavs(parts)).toThrow(err);
  });

  it('takes each part’s declared data length, cut to the bytes present', () => {
    const long = patch(40, [0xff, 0xff, 0, 0]); // declares more than is there
    const short = patch(40, [4, 0, 0, 0]); // declares two samples
    const out = concatPcm16Wavs([long, short]);
    expect(out.length).toBe(44 + 20 + 4);
    expect(new DataView(out.buffer).getUint32(40, true)).toBe(24);
  });
});

describe('the manifest', () => {
  it('is read only with an id, a mode and both arrays; bad elements are dropped', () => {
    expect(decodeManifest({ id: 'a', mode: 'quick', segments: [] })).toBeNull();
    expect(decodeManifest({ id: 'a', mode: 'talk', segments: [], notes: [] })).toBeNull();
    expect(decodeManifest({ id: 1, mode: 'quick', segments: [], notes: [] })).toBeNull();
    const m = decodeManifest({
      id: 'a', mode: 'meeting', segments: [{ file: 'seg-000.wav', samples: 10 }, { file: 3, samples: 1 }, { file: '../x.wav', samples: 1 }],
      notes: [{ text: 'hi', atSec: 3 }, { text: 'no time' }], closed: true, transcript: [{ text: 't', segIndex: 0 }, { text: 1 }],
    })!;
    expect(m).toMatchObject({ startedAt: 0, elapsedSec: 0, closed: true, segments: [{ file: 'seg-000.wav', seconds: 0, samples: 10 }], notes: [{ text: 'hi', atSec: 3 }], transcript: [{ text: 't', segIndex: 0 }] });
  });

  it('session ids are base-36 time, a hyphen and five characters', () => {
    expect(newSessionId(1_700_000_000_000, () => 0.5)).toBe(`${(1_700_000_000_000).toString(36)}-iiiii`);
  });
});

describe('the record note', () => {
  it('a quick recording of 2 May 2025 09:05:07 in English', () => {
    const startedAt = new Date(2025, 4, 2, 9, 5, 7).getTime();
    const m: SessionManifest = { ...newManifest('x', 'quick', startedAt), elapsedSec: 64.6, notes: [{ text: 'budget', atSec: 75 }] };
    const title = recordTitle('Quick note', startedAt);
    expect(`${title}.md`).toBe('Quick note 20250502-090507.md');
    const note = buildRecordNote({ title, manifest: m, modeLabel: 'Quick note', notesHeading: 'Notes', transcript: '  Hello there.  ', audioPath: `Zudavod/${title}.wav` });
    expect(note).toBe([
      '---',
      'title: Quick note 20250502-090507',
      '"sarv:minutes_role": record',
      '"sarv:minutes_status": draft',
      '"sarv:minutes_mode": quick',
      '"sarv:minutes_date": "2025-05-02 09:05"',
      '"sarv:minutes_duration_sec": 65',
      '"sarv:minutes_attendees": []',
      '"sarv:original_file": "Zudavod/Quick note 20250502-090507.wav"',
      '---',
      '',
      '## Quick note',
      '',
      'Hello there.',
      '',
      '## Notes',
      '',
      '- ▶ 01:15 — budget',
      '',
    ].join('\n'));
    const meta = parseMinutesDocMeta(note);
    expect(meta).toMatchObject({ title, role: 'record', status: 'draft', mode: 'quick', date: '2025-05-02 09:05', durationSec: 65, attendees: [] });
    expect(splitSections(note).map((s) => s.heading)).toEqual(['Quick note', 'Notes']);
  });

  it('leaves out the original file line when nothing was archived', () => {
    const note = buildRecordNote({ title: 't', manifest: newManifest('x', 'meeting', 0), modeLabel: 'Meeting', notesHeading: 'Notes', transcript: 'x', audioPath: null });
    expect(note).not.toContain('original_file');
    expect(note).not.toContain('## Notes');
  });
});

describe('the Zudavod list', () => {
  const now = new Date(2025, 4, 10, 12, 0).getTime();
  const entry = (title: string, ts: number | null, status: MinutesListEntry['status'] = 'draft'): MinutesListEntry =>
    ({ filePath: `/v/Zudavod/${title}.md`, fileName: `${title}.md`, title, durationSec: 1, mode: 'quick', status, speakerCount: 0, timestamp: ts });

  it('groups today, the six days before, and earlier; newest first, no time last', () => {
    const groups = groupMinutesEntries([
      entry('a', new Date(2025, 4, 10, 9).getTime()),
      entry('b', new Date(2025, 4, 10, 11).getTime(), 'sealed'),
      entry('c', new Date(2025, 4, 4, 0, 0).getTime()),
      entry('d', new Date(2025, 4, 3, 23, 59).getTime()),
      entry('z', null),
      entry('y', null),
    ], now);
    expect(groups.map((g) => [g.id, g.entries.map((e) => e.title)])).toEqual([
      ['today', ['b', 'a']],
      ['week', ['c']],
      ['earlier', ['d', 'y', 'z']],
    ]);
    expect(computeMinutesListStats(groups.flatMap((g) => g.entries), now)).toEqual({ today: 2, pending: 5, total: 6 });
    expect(groupMinutesEntries([entry('a', now)], now).map((g) => g.id)).toEqual(['today']);
  });

  it('adapts entries: title, status and time fallbacks', () => {
    const fm = (body: string) => `---\n${body}\n---\n`;
    expect(adaptMinutesListEntry('/p', 'Talk.md', fm('"sarv:minutes_pending": true\n"sarv:minutes_status": sealed'), 5)).toMatchObject({ title: 'Talk', status: 'transcribing', timestamp: 5 });
    expect(adaptMinutesListEntry('/p', 'x.MD', fm('title: T\n"sarv:minutes_status": sealed\n"sarv:minutes_attendees": [A, B]\n"sarv:minutes_date": "2025-05-02 09:05"'), 5))
      .toMatchObject({ title: 'T', status: 'sealed', speakerCount: 2, timestamp: new Date(2025, 4, 2, 9, 5).getTime() });
    expect(adaptMinutesListEntry('/p', 'x.md', 'no front matter', null)).toMatchObject({ title: 'x', status: 'draft', timestamp: null, durationSec: null });
  });
});

describe('transcription', () => {
  const m = (over: Partial<{ id: string; state: 'installed' | 'active' | 'available' | 'downloading' }>[]) => over.map((o) => ({ id: o.id!, state: o.state! }));
  it.each([
    ['both installed, small active', m([{ id: 'whisper-small', state: 'active' }, { id: 'whisper-large-v3-turbo', state: 'installed' }]), 'small'],
    ['only the large model installed', m([{ id: 'whisper-small', state: 'available' }, { id: 'whisper-large-v3-turbo', state: 'installed' }]), 'large_v3_turbo'],
    ['both installed, none active: turbo first', m([{ id: 'whisper-small', state: 'installed' }, { id: 'whisper-large-v3-turbo', state: 'installed' }]), 'large_v3_turbo'],
    ['a download still running does not count', m([{ id: 'whisper-small', state: 'downloading' }]), 'minutes.err_no_model'],
    ['nothing installed', m([{ id: 'whisper-small', state: 'available' }]), 'minutes.err_no_model'],
    ['an active model outside the two', m([{ id: 'whisper-medium', state: 'active' }]), 'minutes.err_no_model'],
  ])('pickInstalledTier: %s', (_n, models, want) => {
    if (want.startsWith('minutes.')) expect(() => pickInstalledTier(models)).toThrow(want);
    else expect(pickInstalledTier(models).tier).toBe(want);
  });

  it('modelIdToTier', () => {
    expect(modelIdToTier('whisper-large-v3-turbo')).toBe('large_v3_turbo');
    expect(modelIdToTier('whisper-small')).toBe('small');
  });

  it('calls the entry point per segment with the models folder and stops at the first failure', async () => {
    const manifest = { ...newManifest('x', 'quick', 0), segments: [0, 1, 2].map((i) => ({ file: segmentFileName(i), seconds: 30, samples: 1 })) };
    const call = vi.fn(async (a: { audioPath: string }) => ({ text: ` ${a.audioPath.slice(-11)} ` }));
    const progress: number[] = [];
    const text = await transcribeSession('/d/MinutesSessions/x', manifest, (d) => progress.push(d), () => undefined,
      { models: () => [{ id: 'whisper-small', state: 'active' }], call, dataDir: async () => '/d/' });
    expect(text).toBe('seg-000.wav\n\nseg-001.wav\n\nseg-002.wav');
    expect(call.mock.calls[0][0]).toEqual({ audioPath: '/d/MinutesSessions/x/seg-000.wav', modelsDir: '/d/Models', tier: 'small' });
    expect(progress).toEqual([0, 1, 2, 3]);
    const notice = 'whisper.cpp (非 macOS 端 · 留槽后版填)';
    const failing = vi.fn(async () => { throw notice; });
    await expect(transcribeSession('/d/s', manifest, () => undefined, () => undefined, { models: () => [{ id: 'whisper-small', state: 'installed' }], call: failing, dataDir: async () => '/d' })).rejects.toBe(notice);
    expect(failing).toHaveBeenCalledTimes(1);
    await expect(transcribeSession('/d/s', { ...manifest, segments: [] }, () => undefined, () => undefined, { models: () => [], call })).rejects.toThrow('minutes.err_empty_session');
    await expect(transcribeSession('/d/s', manifest, () => undefined, () => undefined, { models: () => [{ id: 'whisper-small', state: 'installed' }], call: async () => ({ text: ' ' }), dataDir: async () => '/d' })).rejects.toThrow('minutes.err_empty_transcript');
  });
});
