// The real native core for interface tests: the headless command host
// (sarvoketra-invoke) answers the page's commands over JSON lines, and the file
// plug-in's calls are answered by Node's file system, as the shell answers them.
// Tests route the bridge here with
//   vi.mock('<path>/platform/ipc/bridge', () => import('<path>/test-support/native-host'))
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, mkdtempSync, promises as fsp } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const REPO = resolve(__dirname, '../..');

// The host binary: $SV_INVOKE (set by the test runner), else a local g++ build.
export function nativeHostBinary(): string | null {
  const candidates = [process.env.SV_INVOKE, join(REPO, 'build/gcc/tools/sarvoketra-invoke')];
  return candidates.find((p): p is string => !!p && existsSync(p)) ?? null;
}

interface Waiting {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export class NativeHost {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly waiting = new Map<number, Waiting>();
  private nextId = 1;
  private buffer = '';

  readonly home: string;

  // `home`: the folder holding the host's application data (a fresh one by default);
  // a second host on the same folder is a second program instance of one installation.
  constructor(binary: string, authorize: string[], home = mkdtempSync(join(tmpdir(), 'sv-host-home-'))) {
    this.home = home;
    this.child = spawn(binary, authorize.flatMap((d) => ['--authorize', d]), {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config') },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child.stdin.on('error', () => undefined);
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk: string) => {
      this.buffer += chunk;
      let nl: number;
      while ((nl = this.buffer.indexOf('\n')) >= 0) {
        const line = this.buffer.slice(0, nl);
        this.buffer = this.buffer.slice(nl + 1);
        const reply = JSON.parse(line) as { id?: number; ok?: unknown; err?: unknown };
        const w = reply.id !== undefined ? this.waiting.get(reply.id) : undefined;
        if (!w) continue;
        this.waiting.delete(reply.id!);
        if ('ok' in reply) w.resolve(reply.ok);
        else w.reject(reply.err);
      }
    });
  }

  // One more authorized Vault root.
  authorize(dir: string): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ id, authorize: dir })}\n`);
    });
  }

  // `bytes`: a raw-bytes payload beside the arguments, as the shell's bridge carries it.
  call(cmd: string, args: unknown, bytes?: Uint8Array): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      // Work a test left running in the background may call after the host closed.
      if (this.child.stdin.writableEnded || this.child.exitCode !== null || this.child.signalCode !== null) {
        return reject(new Error('the native host is closed'));
      }
      this.waiting.set(id, { resolve, reject });
      const raw = bytes ? { bytesBase64: Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('base64') } : {};
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args, ...raw })}\n`);
    });
  }

  async close(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.stdin.end();
    await new Promise((r) => this.child.once('exit', r));
  }

  // Kills the process outright (as a crash would); calls still waiting are refused.
  async kill(): Promise<void> {
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGKILL');
    await exited;
    for (const w of this.waiting.values()) w.reject(new Error('the native host was killed'));
    this.waiting.clear();
  }
}

let current: NativeHost | null = null;

export function startNativeHost(authorize: string[], home?: string): NativeHost {
  const binary = nativeHostBinary();
  if (!binary) throw new Error('sarvoketra-invoke is not built');
  current = new NativeHost(binary, authorize, home);
  return current;
}

export async function stopNativeHost(): Promise<void> {
  await current?.close();
  current = null;
  authorizedTops.clear();
}

type Args = Record<string, unknown>;

async function fsPlugin(command: string, a: Args): Promise<unknown> {
  const p = String(a.path ?? '');
  switch (command) {
    case 'read_text_file':
      return fsp.readFile(p, 'utf8');
    case 'write_text_file':
      await fsp.writeFile(p, String(a.contents));
      return null;
    case 'read_file':
      return (await fsp.readFile(p)).toString('base64');
    case 'write_file':
      await fsp.writeFile(p, Buffer.from(String(a.data), 'base64'));
      return null;
    case 'exists':
      return fsp.lstat(p).then(() => true, () => false);
    case 'lstat':
    case 'stat': {
      const s = await fsp.lstat(p);
      return { isDirectory: s.isDirectory(), isFile: s.isFile(), isSymlink: s.isSymbolicLink(), size: s.size, mtime: s.mtimeMs, nlink: s.nlink };
    }
    case 'read_dir': {
      const entries = await fsp.readdir(p, { withFileTypes: true });
      return entries.map((e) => ({ name: e.name, isDirectory: e.isDirectory(), isFile: e.isFile(), isSymlink: e.isSymbolicLink() }));
    }
    case 'mkdir':
      await fsp.mkdir(p, { recursive: a.recursive !== false });
      return null;
    case 'remove':
      await fsp.rm(p, { recursive: a.recursive === true });
      return null;
    case 'copy_file':
      await fsp.copyFile(String(a.fromPath), String(a.toPath));
      return null;
    case 'rename':
      await fsp.rename(String(a.oldPath), String(a.newPath));
      return null;
    default:
      throw new Error(`file plug-in command not emulated: ${command}`);
  }
}

// The Vault file rows reach the real door: a test that did not start a host
// gets one, and the temporary folder holding each path becomes an authorized
// Vault root (as a chosen Vault would), unless a root the test authorized holds it.
const authorizedTops = new Set<string>();

function temporaryTop(path: string): string | null {
  const base = resolve(tmpdir());
  const p = resolve(path);
  if (!p.startsWith(base + '/')) return null;
  const first = p.slice(base.length + 1).split('/')[0];
  return first ? join(base, first) : null;
}

async function ensureVaultHost(a: Args): Promise<NativeHost> {
  const host = current ?? startNativeHost([]);
  for (const key of ['path', 'from', 'to']) {
    const top = typeof a[key] === 'string' ? temporaryTop(a[key] as string) : null;
    if (!top || authorizedTops.has(top) || !existsSync(top)) continue;
    await host.authorize(top);
    authorizedTops.add(top);
  }
  return host;
}

// The bridge module's surface, answered by the host and Node.
export async function invokeRaw(cmd: string, args: object = {}, options: { bytes?: Uint8Array } = {}): Promise<unknown> {
  if (cmd.startsWith('plugin:fs|')) return fsPlugin(cmd.slice('plugin:fs|'.length), args as Args);
  if (cmd.startsWith('plugin:')) throw new Error(`plug-in not available in tests: ${cmd}`);
  if (cmd.startsWith('vault_file_')) return (await ensureVaultHost(args as Args)).call(cmd, args, options.bytes);
  if (!current) throw new Error('no native host is running');
  return current.call(cmd, args, options.bytes);
}

export function listen(): () => void {
  return () => undefined;
}
