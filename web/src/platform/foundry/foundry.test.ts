import { beforeEach, describe, expect, it, vi } from 'vitest';
import { initialFoundryState, useFoundryStore } from './store';
import { emitMap, renderPolicyYaml, yamlScalar } from './yaml';
import { writeManifestToVault, type MirrorFs } from './mirror';
import { pullManifest, pullPolicy } from './pull';
import { startManifestWorker, stopManifestWorker, syncManifestOnce, syncPolicyOnce, triggerManifestPull } from './sync';

// A folder tree in memory: files by absolute path, folders as a set.
function memoryFs(files: Record<string, string> = {}, folders: string[] = []) {
  const f = new Map(Object.entries(files));
  const dirs = new Set(folders);
  const writes: string[] = [];
  const fs: MirrorFs = {
    mkdir: async (p) => void dirs.add(p),
    readText: async (p) => {
      const t = f.get(p);
      if (t === undefined) throw new Error('ENOENT');
      return t;
    },
    writeText: async (p, t) => {
      writes.push(p);
      f.set(p, t);
    },
    list: async (p) => [
      ...[...f.keys()].filter((k) => k.startsWith(p + '/') && !k.slice(p.length + 1).includes('/'))
        .map((k) => ({ name: k.slice(p.length + 1), isFile: true })),
      ...[...dirs].filter((d) => d.startsWith(p + '/') && !d.slice(p.length + 1).includes('/'))
        .map((d) => ({ name: d.slice(p.length + 1), isFile: false })),
    ],
    remove: async (p) => void f.delete(p),
  };
  return { fs, files: f, dirs, writes };
}

const cap = (id: string) => ({ id, _render: { md: `# ${id}\n`, yaml: `id: ${id}\n` } });
const json = (body: unknown, status = 200) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
const conn = { serverUrl: 'http://127.0.0.1:9', apiKey: 'k-123' };
const noWait = async () => undefined;
const D = '/v/.sarvoketra/foundry-manifest';

beforeEach(() => {
  useFoundryStore.setState(initialFoundryState());
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

describe('manifest mirror', () => {
  it('names files after the id with unsafe characters replaced, and skips unchanged ones', async () => {
    const m = memoryFs();
    const manifest = { capabilities: [cap('sarv.vault/read:text'), cap('a*b?"c<d>e|f\\g')] };
    expect(await writeManifestToVault('/v', manifest, m.fs)).toEqual({ written: 4, skipped: 0, removed: 0 });
    expect([...m.files.keys()].sort()).toEqual([
      `${D}/a_b__c_d_e_f_g.md`, `${D}/a_b__c_d_e_f_g.yaml`, `${D}/sarv.vault_read_text.md`, `${D}/sarv.vault_read_text.yaml`,
    ]);
    m.writes.length = 0;
    expect(await writeManifestToVault('/v', manifest, m.fs)).toEqual({ written: 0, skipped: 4, removed: 0 });
    expect(m.writes).toEqual([]);
  });

  it('removes stale .md/.yaml files of vanished capabilities, never folders or other files', async () => {
    const m = memoryFs(
      { [`${D}/gone.yaml`]: 'x', [`${D}/GONE.MD`]: 'x', [`${D}/notes.txt`]: 'keep' },
      [D, `${D}/sub.md`],
    );
    const r = await writeManifestToVault('/v', { capabilities: [cap('kept')] }, m.fs);
    expect(r).toEqual({ written: 2, skipped: 0, removed: 2 });
    expect([...m.files.keys()].sort()).toEqual([`${D}/kept.md`, `${D}/kept.yaml`, `${D}/notes.txt`]);
    expect(m.dirs.has(`${D}/sub.md`)).toBe(true);
  });
});

describe('policy YAML', () => {
  it('renders lists, nested maps and scalars as the mirror expects', () => {
    const text = renderPolicyYaml({
      timeout: { recall_intensive: 90, chat: 30 },
      timeout_unit: 's',
      whitelist: { extensions: ['.md', '.pdf'], embedding: [] },
      orchestration: { model_allowlist: [{ id: 'm1', max: 2 }], max_steps_hard: 12 },
      note: 'say "hi" \\ bye',
      missing: null,
      inf: Infinity,
      on: true,
    });
    expect(text.split('\n').slice(3).join('\n')).toBe(
      [
        'timeout:', '  recall_intensive: 90', '  chat: 30', '',
        'timeout_unit: "s"',
        'whitelist:', '  extensions:', '    - ".md"', '    - ".pdf"', '  embedding: []', '',
        'orchestration:', '  model_allowlist:', '    -', '      id: "m1"', '      max: 2', '  max_steps_hard: 12', '',
        'note: "say \\"hi\\" \\\\ bye"', 'missing: null', 'inf: null', 'on: true', '',
      ].join('\n'),
    );
    expect(text.startsWith('# Zivozaz policy subset — frontend cache (GET /api/foundry/policy)\n')).toBe(true);
    expect(yamlScalar(undefined)).toBe('null');
    expect(emitMap({}, 3)).toEqual([]);
  });
});

describe('pulls', () => {
  it('retries twice with 1 s then 2 s back-off and keeps the last error', async () => {
    const waits: number[] = [];
    const fetch = vi.fn()
      .mockResolvedValueOnce(json('not json'))
      .mockResolvedValueOnce(json({ error: 'quota', message: 'slow down' }, 429))
      .mockResolvedValueOnce(json({}, 500));
    await expect(pullManifest(conn, { fetch, sleep: async (ms) => void waits.push(ms) })).rejects.toThrow('HTTP 500');
    expect(waits).toEqual([1000, 2000]);
    expect(fetch).toHaveBeenCalledTimes(3);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('http://127.0.0.1:9/api/foundry/manifest');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer k-123' });
  });

  it.each([
    [{ error: 'quota', message: 'slow down' }, 429, 'quota: slow down'],
    [{ error: 'nope' }, 403, 'nope'],
    ['<html>', 502, 'HTTP 502'],
    [{ capabilities: {} }, 200, 'malformed manifest: capabilities not an array'],
  ])('reports %j (%i) as "%s"', async (body, status, text) => {
    const fetch = vi.fn(async () => json(body, status));
    await expect(pullManifest(conn, { fetch, sleep: noWait })).rejects.toThrow(text);
  });

  it.each([
    [{ timeout: {} }, true],
    [{ timeout: { recall_intensive: 5 } }, true],
    [{}, false],
    [{ timeout: null }, false],
    [[], false],
  ])('policy %j accepted: %s', async (body, ok) => {
    const fetch = vi.fn(async () => json(body));
    const p = pullPolicy(conn, { fetch, sleep: noWait, clientVersion: async () => '' });
    if (ok) await expect(p).resolves.toEqual(body);
    else await expect(p).rejects.toThrow('malformed policy: missing timeout');
  });

  it('sends the client version with the policy request only when there is one', async () => {
    const fetch = vi.fn(async () => json({ timeout: { a: 1 } }));
    await pullPolicy(conn, { fetch, clientVersion: async () => ' 1.0.1 \n' });
    await pullPolicy(conn, { fetch, clientVersion: async () => { throw new Error('no version'); } });
    const headers = fetch.mock.calls.map((c) => (c as unknown as [string, RequestInit])[1].headers as Record<string, string>);
    expect(headers[0]['X-Sarvoketra-Client-Version']).toBe('1.0.1');
    expect('X-Sarvoketra-Client-Version' in headers[1]).toBe(false);
  });
});

describe('sync and the store', () => {
  it('keeps the last good manifest when a later pull or its mirror fails', async () => {
    const m = memoryFs();
    await syncManifestOnce(conn, '/v', { fetch: vi.fn(async () => json({ capabilities: [cap('one')], count: 1 })), fs: m.fs });
    expect(useFoundryStore.getState().manifest).toMatchObject({ status: 'ok', count: 1, lastError: null });
    await syncManifestOnce(conn, '/v', { fetch: vi.fn(async () => json({ capabilities: [{ id: 'bare' }] })), fs: m.fs, sleep: noWait });
    const s = useFoundryStore.getState().manifest;
    expect(s.status).toBe('error');
    expect(s.lastError).toContain('bare');
    expect(s.capabilities.map((c) => c.id)).toEqual(['one']);
  });

  it('fills the policy slice from a good pull', async () => {
    const body = { timeout: { recall_intensive: 45 }, timeout_unit: 's', whitelist: { extensions: ['.md'] }, orchestration: { max_steps_hard: 12 } };
    const m = memoryFs();
    await syncPolicyOnce(conn, '/v', { fetch: vi.fn(async () => json(body)), fs: m.fs, clientVersion: async () => '' });
    expect(useFoundryStore.getState().policy).toMatchObject({
      status: 'ok', timeoutUnit: 's', whitelistExtensions: ['.md'], orchestration: { max_steps_hard: 12 },
    });
    expect(m.files.get('/v/.sarvoketra/foundry-policy/policy.yaml')).toContain('recall_intensive: 45');
  });

  it('makes no request without a server address, an API key or an open Vault', async () => {
    const fetch = vi.fn(async () => json({ capabilities: [] }));
    const stop = startManifestWorker({ connection: () => ({ serverUrl: '', apiKey: 'k' }), vaultPath: () => '/v', deps: { fetch } });
    triggerManifestPull();
    startManifestWorker({ connection: () => ({ serverUrl: 'http://x', apiKey: '' }), vaultPath: () => '/v', deps: { fetch } });
    triggerManifestPull();
    startManifestWorker({ connection: () => conn, vaultPath: () => null, deps: { fetch } });
    triggerManifestPull();
    stop();
    stopManifestWorker();
    await Promise.resolve();
    expect(fetch).not.toHaveBeenCalled();
    expect(useFoundryStore.getState().manifest.status).toBe('idle');
  });
});
