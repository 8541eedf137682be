// Readers of the service's two stream forms, fed with the body's bytes as they
// arrive (fetch streaming: EventSource cannot send the bearer header).
//  - event records (task streams): records end at a blank line; a record whose
//    data lines ("data: " + text) join to one JSON value carries one frame;
//  - data lines (the direct /chat answer): every line "data: " + one JSON frame.
// Both accept LF, CRLF and lone CR line ends, split anywhere between chunks, and
// skip what does not decode. A frame is any JSON object; its type is the caller's.

export type StreamFrame = Record<string, unknown>;

export interface FrameParser {
  push(text: string): StreamFrame[];
  end(): StreamFrame[];
}

function decodeFrame(text: string): StreamFrame | null {
  try {
    const v: unknown = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as StreamFrame) : null;
  } catch {
    return null;
  }
}

// The value of a "data:" field line (one optional space after the colon), or null.
function dataValue(line: string): string | null {
  if (!line.startsWith('data:')) return null;
  return line.charCodeAt(5) === 0x20 ? line.slice(6) : line.slice(5);
}

// Splits text into complete lines, keeping the unfinished rest (and a final CR,
// whose LF may come in the next chunk).
class LineSplitter {
  private rest = '';
  push(text: string): string[] {
    let s = this.rest + text;
    let held = '';
    if (s.endsWith('\r')) {
      held = '\r';
      s = s.slice(0, -1);
    }
    const parts = s.split(/\r\n|\r|\n/);
    this.rest = parts.pop()! + held;
    return parts;
  }
  end(): string[] {
    const last = this.rest.replace(/\r$/, '');
    this.rest = '';
    return last === '' ? [] : [last];
  }
}

export class EventRecordParser implements FrameParser {
  private readonly lines = new LineSplitter();
  private data: string[] = [];

  // `skipped` hears of every record whose data does not decode to a frame.
  constructor(private readonly skipped?: (data: string) => void) {}

  private take(lines: string[], out: StreamFrame[]): void {
    for (const line of lines) {
      if (line === '') {
        this.dispatch(out);
        continue;
      }
      const v = dataValue(line);
      if (v !== null) this.data.push(v);
      // Comments (":…"), event names, ids and retry hints carry no frame.
    }
  }

  private dispatch(out: StreamFrame[]): void {
    if (this.data.length === 0) return;
    const text = this.data.join('\n');
    const frame = decodeFrame(text);
    this.data = [];
    if (frame) out.push(frame);
    else this.skipped?.(text);
  }

  push(text: string): StreamFrame[] {
    const out: StreamFrame[] = [];
    this.take(this.lines.push(text), out);
    return out;
  }

  // A last record that the stream closed without its blank line still counts when it decodes.
  end(): StreamFrame[] {
    const out: StreamFrame[] = [];
    this.take(this.lines.end(), out);
    this.dispatch(out);
    return out;
  }
}

export class DataLineParser implements FrameParser {
  private readonly lines = new LineSplitter();

  private take(lines: string[]): StreamFrame[] {
    const out: StreamFrame[] = [];
    for (const line of lines) {
      const v = dataValue(line);
      const frame = v === null ? null : decodeFrame(v);
      if (frame) out.push(frame);
    }
    return out;
  }

  push(text: string): StreamFrame[] {
    return this.take(this.lines.push(text));
  }

  end(): StreamFrame[] {
    return this.take(this.lines.end());
  }
}

// Reads a response body through a parser and hands each frame to `onFrame`; stops
// when the body ends, when `onFrame` answers true (a terminal frame), or on abort.
// A handler that throws is logged and reading goes on. The reader is cancelled
// whenever reading stops early.
// With `idleMs`, a body that sends nothing at all (not even a heartbeat) for that
// long counts as a broken connection.
export async function readFrames(
  body: ReadableStream<Uint8Array>,
  parser: FrameParser,
  onFrame: (frame: StreamFrame) => boolean | void,
  signal?: AbortSignal,
  tag = '[CloudStream]',
  idleMs = 0,
): Promise<'ended' | 'terminal'> {
  const reader = body.getReader();
  let idle: ReturnType<typeof setTimeout> | undefined;
  const read = (): Promise<ReadableStreamReadResult<Uint8Array>> => {
    if (idleMs <= 0) return reader.read();
    return new Promise((resolve, reject) => {
      idle = setTimeout(() => {
        reject(new Error(`stream sent nothing for ${idleMs} ms`));
        reader.cancel().catch(() => {});
      }, idleMs);
      reader.read().then(resolve, reject).finally(() => clearTimeout(idle));
    });
  };
  const decoder = new TextDecoder('utf-8');
  const handle = (frames: StreamFrame[]): boolean => {
    for (const f of frames) {
      try {
        if (onFrame(f) === true) return true;
      } catch (e) {
        console.warn(`${tag} stream frame handler error`, e);
      }
    }
    return false;
  };
  const onAbort = () => void reader.cancel().catch(() => {});
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    for (;;) {
      if (signal?.aborted) throw signal.reason ?? new DOMException('aborted', 'AbortError');
      const { value, done } = await read();
      if (done) {
        if (signal?.aborted) throw signal.reason ?? new DOMException('aborted', 'AbortError');
        if (handle(parser.push(decoder.decode())) || handle(parser.end())) return 'terminal';
        return 'ended';
      }
      if (handle(parser.push(decoder.decode(value, { stream: true })))) return 'terminal';
    }
  } finally {
    clearTimeout(idle);
    signal?.removeEventListener('abort', onAbort);
    reader.cancel().catch(() => {});
  }
}
