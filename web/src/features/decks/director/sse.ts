// The director's streamed request: a POST whose answer is server-sent events, read
// with the cloud client's data-line parser; "[DONE]" or a "done" frame ends it, an
// "error" frame reports its message.
import { cloudFetch, readFrames, type FrameParser, type StreamFrame } from '../../../platform/cloud';

// Data lines, trimmed; "[DONE]" becomes an end marker; a payload that is not JSON is
// logged and skipped. (The cloud client's data-line parser skips "[DONE]" silently.)
export class PrismLineParser implements FrameParser {
  private rest = '';
  private take(lines: string[]): StreamFrame[] {
    const out: StreamFrame[] = [];
    for (const raw of lines) {
      const line = raw.trim();
      if (line === '' || line.startsWith(':') || !line.startsWith('data: ')) continue;
      const payload = line.slice(6);
      if (payload === '[DONE]') {
        out.push({ type: '__done__' });
        continue;
      }
      try {
        const v: unknown = JSON.parse(payload);
        if (v && typeof v === 'object' && !Array.isArray(v)) out.push(v as StreamFrame);
      } catch {
        console.warn('[Vized SSE] Failed to parse frame:', payload.slice(0, 120));
      }
    }
    return out;
  }
  push(text: string): StreamFrame[] {
    const parts = (this.rest + text).split('\n');
    this.rest = parts.pop() ?? '';
    return this.take(parts);
  }
  end(): StreamFrame[] {
    const last = this.rest;
    this.rest = '';
    return this.take([last]);
  }
}

export interface PrismSSEOptions {
  serverUrl: string;
  apiKey: string;
  endpoint: string;
  body: unknown;
  onFrame(frame: StreamFrame): void;
  onError(message: string): void;
  onDone(): void;
}

export function connectPrismSSE(o: PrismSSEOptions): AbortController {
  const controller = new AbortController();
  let ended = false;
  const done = () => {
    if (ended) return;
    ended = true;
    o.onDone();
  };
  const error = (m: string) => {
    if (ended) return;
    ended = true;
    o.onError(m);
  };
  void (async () => {
    try {
      const res = await cloudFetch({ serverUrl: o.serverUrl, apiKey: o.apiKey }, o.endpoint, { body: o.body, signal: controller.signal });
      if (!res.ok) {
        const text = await res.text().catch(() => '');
        return error(`Server returned ${res.status}: ${res.statusText}${text ? ` — ${text.slice(0, 200)}` : ''}`);
      }
      if (!res.body) return error('No response body');
      await readFrames(
        res.body,
        new PrismLineParser(),
        (f) => {
          if (f.type === '__done__') {
            done();
            return true;
          }
          o.onFrame(f);
          if (f.type === 'done') {
            done();
            return true;
          }
          if (f.type === 'error') {
            error(String(f.message ?? 'error'));
            return true;
          }
          return false;
        },
        controller.signal,
        '[Vized SSE]',
      );
      done();
    } catch (e) {
      if (controller.signal.aborted) return;
      error(e instanceof Error && e.message ? e.message : 'Connection failed');
    }
  })();
  return controller;
}
