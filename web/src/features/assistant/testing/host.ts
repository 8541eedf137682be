// Test support: answers the page's bridge calls inside Vitest. The shell's file
// plug-in runs on node:fs (a temporary Vault on disk); native commands go to a
// handler of the test's choosing, or to the real headless core (sarvoketra-invoke)
// as a child process.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { resolve } from 'node:path';

export type CommandHandler = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

function stat(path: string, link: boolean) {
  const s = link ? lstatSync(path) : statSync(path);
  return { isDirectory: s.isDirectory(), isFile: s.isFile(), isSymlink: s.isSymbolicLink(), size: s.size, mtime: s.mtimeMs };
}

export function pluginFs(cmd: string, a: Record<string, unknown>): unknown {
  const p = a.path as string;
  switch (cmd) {
    case 'plugin:fs|read_text_file':
      return readFileSync(p, 'utf8');
    case 'plugin:fs|write_text_file':
      writeFileSync(p, a.contents as string);
      return null;
    case 'plugin:fs|exists':
      return existsSync(p);
    case 'plugin:fs|stat':
      return stat(p, false);
    case 'plugin:fs|lstat':
      return stat(p, true);
    case 'plugin:fs|mkdir':
      mkdirSync(p, { recursive: true });
      return null;
    case 'plugin:fs|read_dir':
      return readdirSync(p, { withFileTypes: true }).map((e) => ({ name: e.name, isDirectory: e.isDirectory(), isFile: e.isFile(), isSymlink: e.isSymbolicLink() }));
    case 'plugin:fs|remove':
      rmSync(p, { recursive: Boolean(a.recursive), force: false });
      return null;
    case 'plugin:fs|rename':
      renameSync(a.oldPath as string, a.newPath as string);
      return null;
    default:
      throw new Error(`test host: no plug-in command ${cmd}`);
  }
}

// Installs the bridge answerer; returns the function that removes it.
export function installTestHost(native: CommandHandler): () => void {
  const onInvoke = (e: Event) => {
    const d = (e as CustomEvent<{ id: number; call: string }>).detail;
    const nl = d.call.indexOf('\n');
    const cmd = d.call.slice(0, nl);
    const args = JSON.parse(d.call.slice(nl + 1)) as Record<string, unknown>;
    const reply = (ok: boolean, v: unknown) =>
      window.dispatchEvent(new CustomEvent('sarvoketra:reply', { detail: { id: d.id, reply: (ok ? '1' : '0') + JSON.stringify(v ?? null) } }));
    Promise.resolve()
      .then(() => (cmd.startsWith('plugin:') ? pluginFs(cmd, args) : native(cmd, args)))
      .then((v) => reply(true, v), (err) => reply(false, err instanceof Error ? err.message : err));
  };
  window.addEventListener('sarvoketra:invoke', onInvoke);
  return () => window.removeEventListener('sarvoketra:invoke', onInvoke);
}

// The headless core, when it has been built: SV_INVOKE, else the g++ build tree.
export function headlessHostPath(): string | null {
  const candidates = [process.env.SV_INVOKE, resolve(__dirname, '../../../../../build/gcc/tools/sarvoketra-invoke')];
  return candidates.find((p): p is string => !!p && existsSync(p)) ?? null;
}

export interface HeadlessCore {
  call: CommandHandler;
  close(): void;
}

export function startHeadlessCore(binary: string, authorize: string[], env: Record<string, string> = {}): HeadlessCore {
  const child: ChildProcessWithoutNullStreams = spawn(binary, [...authorize.flatMap((d) => ['--authorize', d]), '--parallel'], {
    stdio: 'pipe',
    env: { ...process.env, ...env },
  });
  const waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  let next = 1;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line) as { id?: number; ok?: unknown; err?: unknown };
    if (typeof msg.id !== 'number') return;
    const w = waiting.get(msg.id);
    waiting.delete(msg.id);
    if ('ok' in msg) w?.resolve(msg.ok);
    else w?.reject(msg.err);
  });
  child.stderr.on('data', () => undefined);
  return {
    call: (cmd, args) =>
      new Promise((res, rej) => {
        const id = next++;
        waiting.set(id, { resolve: res, reject: rej });
        child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      }),
    close: () => {
      child.stdin.end();
      child.kill();
    },
  };
}
