import { beforeEach, describe, expect, it, vi } from 'vitest';
import { decodeGammaHistory, decodeGammaState, forge, forgeContent, forgeLanguage, historyTitle, isGammaFrameLink, isGammaLink, type ForgeRequest } from './gamma';

const files = new Map<string, string>();
vi.mock('../../../platform/vault', () => ({
  isNotFound: (e: unknown) => e instanceof Error && e.message === 'NOT_FOUND',
  vaultFiles: {
    readText: async (p: string) => {
      if (!files.has(p)) throw new Error('NOT_FOUND');
      return { content: files.get(p)!, revision: 'r' };
    },
    write: async (p: string, text: string) => {
      files.set(p, text);
      return {};
    },
  },
}));
vi.mock('../../../platform/private-domain', () => ({
  readTextForCloud: async (p: string) => (p.includes('/Private/') ? { blocked: true, name: 'x' } : { blocked: false, content: `text of ${p}`, namespace: 'master' }),
  isSanctumPath: (p: string) => p.includes('/Private/'),
}));

const request: ForgeRequest = { content: '# Heading\nbody', slides: 10, imageRatio: 0.5, mode: 'deep', output_language: 'cn' };

function scripted(answers: Array<[number, unknown]>) {
  const calls: Array<{ url: string; body?: unknown }> = [];
  const fetchImpl = (async (url: string, init?: RequestInit) => {
    calls.push({ url, body: init?.body ? JSON.parse(String(init.body)) : undefined });
    const [status, body] = answers.shift() ?? [500, { error: 'no more answers' }];
    return new Response(JSON.stringify(body), { status });
  }) as unknown as typeof fetch;
  return { calls, fetchImpl };
}
const deps = (fetchImpl: typeof fetch) => ({ serverUrl: 'http://127.0.0.1:9', apiKey: 'k', fetchImpl, sleep: async () => undefined, now: () => new Date(2026, 2, 7) });

describe('forging', () => {
  it.each([
    [undefined, 'cn'],
    ['auto', 'cn'],
    ['', 'cn'],
    ['en', 'en'],
    ['ja', 'ja'],
  ])('output language %j is sent as %j', (setting, want) => {
    expect(forgeLanguage(setting)).toBe(want);
  });

  it.each([
    ['an instruction of 60 characters gives 37 and "…"', 'x'.repeat(60), '', `${'x'.repeat(37)}…`],
    ['"#" and "@" are dropped', '  # Make @ it  ', '', 'Make  it'],
    ['40 characters stay whole', 'y'.repeat(40), '', 'y'.repeat(40)],
    ['the first level-1 heading of the content', '', '### note\n## not this\n# The Plan\n# Later', 'The Plan'],
    ['else untitled', '  ', 'no heading', 'Untitled Presentation'],
  ])('history title: %s', (_n, instruction, content, want) => {
    expect(historyTitle(instruction, content)).toBe(want);
  });

  it('joins notes as sections', () => {
    expect(forgeContent([{ name: 'a.md', text: 'A' }, { name: 'b', text: 'B' }])).toBe('### a\nA\n\n---\n\n### b\nB');
  });

  it('a success makes a history entry', async () => {
    const { fetchImpl, calls } = scripted([[200, { status: 'success', generation_id: 'g1', slides_generated: 9, gamma_url: 'https://gamma.app/docs/x', embed_url: '' }]]);
    const out = await forge({ ...request, instruction: 'Quarterly review' }, deps(fetchImpl));
    expect(out).toEqual({ kind: 'success', entry: { id: 'g1', title: 'Quarterly review', slides: 9, date: 'Mar 7', gammaUrl: 'https://gamma.app/docs/x', embedUrl: 'https://gamma.app/docs/x', mode: 'deep' } });
    expect(calls[0].url).toBe('http://127.0.0.1:9/gamma/forge');
  });

  it('a timeout is polled until "completed", failures in between are passed over', async () => {
    const notices: string[] = [];
    const { fetchImpl, calls } = scripted([[200, { status: 'timeout', generation_id: 'g 2' }], [200, { status: 'running' }], [500, {}], [200, { status: 'completed', gammaUrl: 'https://gamma.app/docs/y' }]]);
    const out = await forge(request, { ...deps(fetchImpl), onNotice: (t) => notices.push(t) });
    expect(out).toEqual({ kind: 'polled', gammaUrl: 'https://gamma.app/docs/y' });
    expect(calls.map((c) => c.url).slice(1)).toEqual(Array(3).fill('http://127.0.0.1:9/gamma/status/g%202'));
    expect(notices).toEqual(['Generation taking longer than expected. Polling...']);
  });

  it.each([
    ['an error answer', [[200, { status: 'error', error: 'quota' }]], 'quota'],
    ['an unknown status', [[200, { status: 'weird' }]], 'Generation failed'],
    ['a non-2xx answer with a message', [[502, { message: 'upstream down' }]], 'upstream down'],
    ['a non-2xx answer without one', [[503, {}]], 'HTTP 503'],
    ['polling that never completes', [[200, { status: 'timeout', generation_id: 'g' }], ...Array(30).fill([200, { status: 'failed' }])], 'Generation is taking too long. Please try again later.'],
  ])('%s fails', async (_n, answers, message) => {
    const { fetchImpl } = scripted(answers as Array<[number, unknown]>);
    expect(await forge(request, deps(fetchImpl))).toEqual({ kind: 'failed', message });
  });
});

describe('the frame rule', () => {
  const app = 'app://main';
  it.each([
    ['the Gamma host', 'https://gamma.app/embed/abc', true],
    ['a subdomain', 'https://docs.gamma.app/x', true],
    ['upper case host', 'https://GAMMA.APP/x', true],
    ['http', 'http://gamma.app/embed/abc', false],
    ['the program origin', 'app://main/index.html', false],
    ['relative', '/embed/abc', false],
    ['javascript:', 'javascript:alert(1)//gamma.app', false],
    ['data:', 'data:text/html,<b>gamma.app</b>', false],
    ['another host', 'https://example.com/gamma.app', false],
    ['a user name before another host', 'https://gamma.app@other.example/x', false],
    ['a user name on the host', 'https://user@gamma.app/x', false],
    ['a look-alike host', 'https://gamma.app.evil.example/x', false],
    ['a name ending like it', 'https://evilgamma.app/x', false],
    ['empty', '', false],
  ])('%s', (_n, link, ok) => {
    expect(isGammaLink(link, 'gamma.app', app)).toBe(ok);
  });
  it('never the program origin, even when it is on the host', () => {
    expect(isGammaLink('https://gamma.app/x', 'gamma.app', 'https://gamma.app')).toBe(false);
  });
  // Only the service's own origin is framed (the one the shell admits); the port is part of it.
  it.each([
    ['the Gamma origin', 'https://gamma.app/embed/abc', 'gamma.app', true],
    ['a subdomain is opened, not framed', 'https://docs.gamma.app/x', 'gamma.app', false],
    ['another port than the setting', 'https://gamma.app:8443/x', 'gamma.app', false],
    ['the port the setting names', 'https://localhost:8443/embed/x', 'localhost:8443', true],
    ['no port where the setting names one', 'https://localhost/embed/x', 'localhost:8443', false],
    ['http on the named port', 'http://localhost:8443/embed/x', 'localhost:8443', false],
  ])('framed: %s', (_n, link, host, ok) => {
    expect(isGammaFrameLink(link, host, app)).toBe(ok);
  });
});

describe('state and history files', () => {
  it('missing fields load as defaults; the embed link falls back to the presentation link', () => {
    expect(decodeGammaState('{"currentGammaUrl":"https://gamma.app/a","slidesValue":99,"selectedMode":"bogus","selectedFiles":["a","b","c","d"]}')).toEqual({
      selectedFiles: ['a', 'b', 'c'],
      inputText: '',
      slidesValue: 16,
      ratioValue: 50,
      selectedMode: 'deep',
      currentGammaUrl: 'https://gamma.app/a',
      currentEmbedUrl: 'https://gamma.app/a',
    });
    expect(decodeGammaState('not json').slidesValue).toBe(10);
    expect(decodeGammaHistory('[{"id":"1","gammaUrl":"u"},{"bad":true},3]')).toHaveLength(1);
  });
});

describe('the panel store', () => {
  beforeEach(() => {
    files.clear();
    vi.resetModules();
  });

  it('a timeout then "completed" shows the link and adds no history entry; private notes are not sent', async () => {
    const { useGammaPanel } = await import('./store');
    const { useCloudAccess } = await import('../../../workbench');
    useCloudAccess.getState().setCloudAccess({ serverUrl: 'http://127.0.0.1:9', apiKey: 'k' });
    const sent: unknown[] = [];
    const answers: Array<[number, unknown]> = [[200, { status: 'timeout', generation_id: 'g' }], [200, { status: 'completed', gammaUrl: 'https://gamma.app/docs/z' }]];
    vi.stubGlobal('fetch', async (_u: string, init?: RequestInit) => {
      if (init?.body) sent.push(JSON.parse(String(init.body)));
      const [status, body] = answers.shift()!;
      return new Response(JSON.stringify(body), { status });
    });
    await useGammaPanel.getState().load('/V');
    useGammaPanel.setState({ pollIntervalMs: 1 });
    useGammaPanel.getState().toggleFile('/V/a.md');
    useGammaPanel.getState().toggleFile('/V/Private/s.md');
    await useGammaPanel.getState().forgeNow();
    const s = useGammaPanel.getState();
    expect(s.gammaUrl).toBe('https://gamma.app/docs/z');
    expect(s.history).toEqual([]);
    expect(files.has('/V/SARVOKETRA_Gamma/gamma-history.json')).toBe(false);
    expect(JSON.stringify(sent)).not.toContain('Private');
    expect((sent[0] as { content: string }).content).toBe('### a\ntext of /V/a.md');
    vi.unstubAllGlobals();
  });

  it('refuses a fourth file and an empty request', async () => {
    const { useGammaPanel } = await import('./store');
    for (const f of ['/V/1.md', '/V/2.md', '/V/3.md', '/V/4.md']) useGammaPanel.getState().toggleFile(f);
    expect(useGammaPanel.getState().selectedFiles).toHaveLength(3);
    expect(useGammaPanel.getState().error).toBe('Maximum 3 files allowed.');
    useGammaPanel.setState({ selectedFiles: [], instruction: '' });
    await useGammaPanel.getState().forgeNow();
    expect(useGammaPanel.getState().error).toBe('Please describe your vision or add context files.');
  });
});
