import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { DataLineParser, EventRecordParser, readFrames, type FrameParser, type StreamFrame } from './stream';

function parseAll(parser: FrameParser, pieces: string[]): StreamFrame[] {
  return [...pieces.flatMap((p) => parser.push(p)), ...parser.end()];
}

describe('event records (task streams)', () => {
  const cases: [string, string, StreamFrame[]][] = [
    ['LF records', 'data: {"seq":1}\n\ndata: {"seq":2}\n\n', [{ seq: 1 }, { seq: 2 }]],
    ['CRLF records', 'data: {"seq":1}\r\n\r\ndata: {"seq":2}\r\n\r\n', [{ seq: 1 }, { seq: 2 }]],
    ['lone CR records', 'data: {"seq":1}\r\rdata: {"seq":2}\r\r', [{ seq: 1 }, { seq: 2 }]],
    ['no space after the colon', 'data:{"seq":1}\n\n', [{ seq: 1 }]],
    ['data lines of one record join', 'data: {"seq":\ndata: 1}\n\n', [{ seq: 1 }]],
    ['comments, ids and event names carry nothing', ': keep-alive\n\nid: 4\nevent: x\ndata: {"seq":4}\n\n', [{ seq: 4 }]],
    ['undecodable data is skipped', 'data: {"seq":\n\ndata: [1]\n\ndata: 7\n\ndata: {"seq":2}\n\n', [{ seq: 2 }]],
    ['a last record without its blank line counts', 'data: {"seq":1}\n\ndata: {"seq":2}', [{ seq: 1 }, { seq: 2 }]],
    ['a truncated last record is dropped', 'data: {"seq":1}\n\ndata: {"se', [{ seq: 1 }]],
    ['records not starting with data are ignored', 'retry: 10\n\n\n\n', []],
  ];
  it.each(cases)('%s', (_name, text, frames) => {
    expect(parseAll(new EventRecordParser(), [text])).toEqual(frames);
  });

  it('tells its listener of each record it skips', () => {
    const skipped: string[] = [];
    const frames = parseAll(new EventRecordParser((d) => skipped.push(d)), ['data: {"seq":\n\ndata: 7\n\n: c\n\ndata: {"seq":2}\n\n']);
    expect(frames).toEqual([{ seq: 2 }]);
    expect(skipped).toEqual(['{"seq":', '7']);
  });

  it('gives the same frames however the bytes are split (CRLF, multi-byte text)', () => {
    const frames = [
      { type: 'text', seq: 1, content: 'héllo 世界 😀' },
      { type: 'heartbeat' },
      { type: 'text', seq: 2, content: 'a\nb' },
      { type: 'done', seq: 3 },
    ];
    fc.assert(
      fc.property(fc.constantFrom('\n', '\r\n'), fc.array(fc.nat(), { maxLength: 12 }), (eol, cuts) => {
        const bytes = new TextEncoder().encode(frames.map((f) => `data: ${JSON.stringify(f)}${eol}${eol}`).join(`: c${eol}${eol}`));
        const points = [...new Set(cuts.map((c) => c % (bytes.length + 1)))].sort((a, b) => a - b);
        const decoder = new TextDecoder();
        const parser = new EventRecordParser();
        const out: StreamFrame[] = [];
        let at = 0;
        for (const p of [...points, bytes.length]) {
          out.push(...parser.push(decoder.decode(bytes.subarray(at, p), { stream: true })));
          at = p;
        }
        out.push(...parser.push(decoder.decode()), ...parser.end());
        expect(out).toEqual(frames);
      }),
    );
  });
});

describe('data lines (the direct chat answer)', () => {
  const cases: [string, string, StreamFrame[]][] = [
    ['one frame per line', 'data: {"type":"text","content":"a"}\ndata: {"type":"text","content":"b"}\n', [{ type: 'text', content: 'a' }, { type: 'text', content: 'b' }]],
    ['CRLF and blank lines', 'data: {"n":1}\r\n\r\ndata: {"n":2}\r\n', [{ n: 1 }, { n: 2 }]],
    ['other lines and bad JSON are skipped', 'event: x\ndata: nope\n{"n":0}\ndata: {"n":3}', [{ n: 3 }]],
  ];
  it.each(cases)('%s', (_name, text, frames) => {
    expect(parseAll(new DataLineParser(), [text])).toEqual(frames);
  });

  it('gives the same frames however the text is split', () => {
    const text = 'data: {"n":1}\r\ndata: {"n":2}\ndata: {"n":3}\r\n';
    fc.assert(
      fc.property(fc.array(fc.nat(text.length), { maxLength: 8 }), (cuts) => {
        const points = [...new Set(cuts)].sort((a, b) => a - b);
        const pieces: string[] = [];
        let at = 0;
        for (const p of [...points, text.length]) {
          pieces.push(text.slice(at, p));
          at = p;
        }
        expect(parseAll(new DataLineParser(), pieces)).toEqual([{ n: 1 }, { n: 2 }, { n: 3 }]);
      }),
    );
  });
});

describe('reading a body', () => {
  const body = (parts: string[]) =>
    new ReadableStream<Uint8Array>({
      start(c) {
        for (const p of parts) c.enqueue(new TextEncoder().encode(p));
        c.close();
      },
    });

  it('stops at a terminal frame and keeps reading after a handler throws', async () => {
    const seen: unknown[] = [];
    const how = await readFrames(body(['data: {"n":1}\n\ndata: {"n":2}\n\n', 'data: {"n":3}\n\ndata: {"n":4}\n\n']), new EventRecordParser(), (f) => {
      seen.push(f.n);
      if (f.n === 1) throw new Error('handler failure');
      return f.n === 3;
    });
    expect(how).toBe('terminal');
    expect(seen).toEqual([1, 2, 3]);
  });
});
