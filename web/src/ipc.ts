// The interface's side of the command bridge: invoke() sends a command to the
// native core and resolves with its answer; listen() receives the core's events.
// The bridge lives in its own script world in this top-level page; the two sides
// talk through events dispatched on the window, which run synchronously. A reply
// is the core's text: "1" or "0" (success or error) followed by the JSON value.
// A call is one string, "<command>\n<arguments JSON>", which passes to native
// code faster than an object; raw bytes ride beside it.

type ReplyDetail = { id: number; reply: string };
type EventDetail = { event: string; payload: string };

const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void; timer: number }>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
let nextId = 1;

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

window.addEventListener('sarvoketra:reply', (e: Event) => {
  const d = (e as CustomEvent<ReplyDetail | null>).detail;
  if (!d || typeof d.id !== 'number' || typeof d.reply !== 'string') return;
  const p = pending.get(d.id);
  if (!p) return;
  pending.delete(d.id);
  window.clearTimeout(p.timer);
  const value = parseJson(d.reply.slice(1));
  if (d.reply[0] === '1') p.resolve(value);
  else p.reject(value);
});

window.addEventListener('sarvoketra:event', (e: Event) => {
  const d = (e as CustomEvent<EventDetail | null>).detail;
  if (!d || typeof d.event !== 'string' || typeof d.payload !== 'string') return;
  const set = listeners.get(d.event);
  if (!set || set.size === 0) return;
  const payload = parseJson(d.payload);
  for (const cb of set) cb(payload);
});

export interface InvokeOptions {
  // Raw bytes instead of JSON arguments (the command's payload).
  bytes?: Uint8Array;
  timeoutMs?: number;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, options: InvokeOptions = {}): Promise<T> {
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    const timer = window.setTimeout(() => {
      pending.delete(id);
      reject(new Error(`${cmd}: no answer from the native core`));
    }, options.timeoutMs ?? 300_000);
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer });
    try {
      if (cmd.length === 0 || cmd.includes('\n')) throw new Error(`invalid command name ${JSON.stringify(cmd)}`);
      const detail = { id, call: `${cmd}\n${JSON.stringify(args)}`, bytes: options.bytes };
      window.dispatchEvent(new CustomEvent('sarvoketra:invoke', { detail }));
    } catch (err) {
      pending.delete(id);
      window.clearTimeout(timer);
      reject(err);
    }
  });
}

export type Unlisten = () => void;

export function listen<T = unknown>(event: string, cb: (payload: T) => void): Unlisten {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const fn = cb as (payload: unknown) => void;
  set.add(fn);
  return () => set!.delete(fn);
}
