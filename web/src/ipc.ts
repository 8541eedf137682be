// The interface's side of the command bridge: invoke() sends a command to the
// native core and resolves with its answer; listen() receives the core's events.
// Messages go to the bridge (its own script world in this top-level page) as
// window messages; replies and events come back the same way.

type Reply = { __sarvoketra: 'reply'; id: number; ok: boolean; value: unknown };
type EventMessage = { __sarvoketra: 'event'; event: string; payload: unknown };

const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void; timer: number }>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
let nextId = 1;

window.addEventListener('message', (e: MessageEvent) => {
  if (e.source !== window || e.origin !== window.location.origin) return;
  const m = e.data as Reply | EventMessage | undefined;
  if (!m || typeof m !== 'object') return;
  if (m.__sarvoketra === 'reply') {
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    window.clearTimeout(p.timer);
    if (m.ok) p.resolve(m.value);
    else p.reject(m.value);
  } else if (m.__sarvoketra === 'event') {
    for (const cb of listeners.get(m.event) ?? []) cb(m.payload);
  }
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
      window.postMessage({ __sarvoketra: 'invoke', id, cmd, args, bytes: options.bytes }, window.location.origin);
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
