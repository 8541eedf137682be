// The interface's side of the command bridge: invokeRaw() sends a call by name to
// the native core and resolves with its answer; listen() receives the core's events.
// Commands of the core go through the typed invoke() of ./index.ts; this untyped
// form also reaches the shell's plug-ins ("plugin:<name>|<command>").
// The bridge lives in its own script world in this top-level page; the two sides
// talk through events dispatched on the window, which run synchronously. A reply
// is the core's text: "1" or "0" (success or error) followed by the JSON value.
// A call is one string, "<command>\n<arguments JSON>", which passes to native
// code faster than an object; raw bytes ride beside it.

type ReplyDetail = { id: number; reply: string };
type EventDetail = { event: string; payload: string };

type Pending = { cmd: string; deadline: number; resolve: (v: unknown) => void; reject: (e: unknown) => void };

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
let nextId = 1;

// One timer for every pending call's time limit, set for the earliest deadline;
// a call that is answered in time costs no timer of its own.
let sweepTimer = 0;
let sweepAt = Infinity;

function sweep(): void {
  sweepTimer = 0;
  sweepAt = Infinity;
  const now = performance.now();
  for (const [id, p] of pending) {
    if (p.deadline <= now) {
      pending.delete(id);
      p.reject(new Error(`${p.cmd}: no answer from the native core`));
    } else {
      armSweep(p.deadline);
    }
  }
}

function armSweep(deadline: number): void {
  if (deadline >= sweepAt) return;
  if (sweepTimer) window.clearTimeout(sweepTimer);
  sweepAt = deadline;
  sweepTimer = window.setTimeout(sweep, Math.min(2_147_483_647, Math.max(0, deadline - performance.now())));
}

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

export function invokeRaw(cmd: string, args: object = {}, options: InvokeOptions = {}): Promise<unknown> {
  const id = nextId++;
  return new Promise<unknown>((resolve, reject) => {
    const deadline = performance.now() + (options.timeoutMs ?? 300_000);
    pending.set(id, { cmd, deadline, resolve, reject });
    try {
      if (cmd.length === 0 || cmd.includes('\n')) throw new Error(`invalid command name ${JSON.stringify(cmd)}`);
      const detail = { id, call: `${cmd}\n${JSON.stringify(args)}`, bytes: options.bytes };
      window.dispatchEvent(new CustomEvent('sarvoketra:invoke', { detail }));
    } catch (err) {
      pending.delete(id);
      reject(err);
      return;
    }
    if (pending.has(id)) armSweep(deadline);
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
