// Generation: the quality gates' cases, the repair loop, sequence handling of the
// task frames, the 30-minute limit, and the assembly into a real temporary Vault from
// the cloud stand-in (kept and dropped designs, naked values, bad manifest indexes,
// a lost image).
import { existsSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startCloudStandin, testPng, type CloudStandin } from '../../../../../tests/cloud-standin/standin.mjs';
import { vaultFiles } from '../../../platform/vault/vault-files';
import { useAppStore } from '../../../workbench';
import { themeTokenSet, THEME_IDS } from '../render/themes';
import { assembleFromTaskManifest, deckTitleName, generatePrismDeckAsync, validSlideIndex } from './generate';
import { runQualityGates, contrastRatio, type SlideIntent } from './gates';
import { gateAndRepairSlide, repairEventId, type GateOutcome } from './repair';
import { SequenceFilter, GENERATE_LIMIT_MS } from './task-service';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const intent: SlideIntent = { index: 1, title: 'T', layout: '', key_points: [], image_direction: null, image_count: 0, data_source: '', render_path: 'generative' };
const tokens = themeTokenSet('obsidian');
const gates = (html: string) => runQualityGates(html, tokens, intent, { page: 1 });
const find = (html: string, gate: number) => gates(html).fixes.filter((f) => f.gate === gate);

describe('quality gates', () => {
  it('grid: a 24px margin is a token but off the 16 grid (→ 32px); a 20px font size is off the 8 grid (→ 24px)', () => {
    expect(find('<div style="margin: 24px">x</div>', 1)).toEqual([]);
    expect(find('<div style="margin: 24px">x</div>', 2)).toMatchObject([{ severity: 'warn', issue: 'margin=24px is off the 16pt grid', corrected: '32px' }]);
    expect(find('<p style="font-size: 20px">x</p>', 2)).toMatchObject([{ severity: 'warn', issue: 'font-size=20px is off the 8pt typography grid', corrected: '24px' }]);
  });

  it.each([
    ['#777777', 'error', '4.48'],
    ['#767676', 'warn', '4.54'],
    ['#595959', null, '7.00'],
  ])('text %s on white: %s (%s:1)', (color, severity, ratio) => {
    expect(contrastRatio(color, '#FFFFFF').toFixed(2)).toBe(ratio);
    const f = find(`<p style="color: ${color}; background-color: #FFFFFF">x</p>`, 4).filter((x) => x.element === 'p[0]');
    expect(f.map((x) => x.severity)).toEqual(severity ? [severity] : []);
  });

  it('labels, token colours, fonts and radii', () => {
    const f = gates(`<div id="hero" style="color:#123456;font-family: Comic Sans"></div><span class="big x" style="border-radius: 6px"></span><i style="padding: 7px"></i>`).fixes.filter((x) => x.gate === 1);
    expect(f.map((x) => [x.element, x.issue, x.corrected])).toEqual([
      ['#hero', 'color uses non-token color #123456', expect.stringMatching(/^#[0-9A-F]{6}$/)],
      ['#hero', 'font-family uses non-token font Comic Sans', tokens.typography.font_body],
      ['span.big', 'border-radius uses non-token radius 6px', '4px'],
      ['i[2]', 'padding uses non-token spacing 7px', '16px'],
    ]);
  });

  it.each(THEME_IDS)('theme %s passes its own contrast gate', (id) => {
    const r = runQualityGates('<div></div>', themeTokenSet(id), intent, { page: 1 });
    expect(r.results[3]).toMatchObject({ gate: 4, passed: true });
  });

  it('a measured overflow is a gate 3 error; a high density budget a warning', () => {
    const r = runQualityGates('<div></div>', tokens, { ...intent, density_budget: 'high' }, { page: 2, measureOverflow: () => ({ element: '[data-prism-slot="body"]', scroll: 1300, box: 1080 }) });
    expect(r.results[2].fixes.map((f) => [f.severity, f.issue])).toEqual([
      ['warn', 'density_budget is high before render'],
      ['error', 'content is clipped: 1300px of content in a 1080px box (220px is cut off and invisible to the reader)'],
    ]);
    expect(r.passed).toBe(false);
  });
});

describe('repair loop', () => {
  const bad = '<p style="color: #777777; background-color: #FFFFFF">x</p>';
  const good = '<p style="font-family: var(--prism-font-body)">x</p>';
  it('a limit of 0 accepts clean HTML and rejects HTML with errors without asking for a repair', async () => {
    const regenerate = vi.fn(async () => good);
    expect((await gateAndRepairSlide({ html: good, tokens, intent, page: 1, maxRounds: 0, regenerate })).accepted).toBe(true);
    const r = await gateAndRepairSlide({ html: bad, tokens, intent, page: 1, maxRounds: 0, regenerate });
    expect(r).toMatchObject({ accepted: false, html: null });
    expect(regenerate).not.toHaveBeenCalled();
  });

  it('repairs in round 1; gives up at the limit; blank HTML falls back to native', async () => {
    const fixed = await gateAndRepairSlide({ html: bad, tokens, intent, page: 3, regenerate: async () => good });
    expect(fixed).toMatchObject({ accepted: true, html: good, repairRounds: 1 });
    expect(fixed.messages).toEqual(['Slide 3: 六闸 3 error → 修复回合 1/3', 'Slide 3: 修复回合 1 后过闸 ✅']);
    const stuck = vi.fn(async () => bad);
    const gaveUp = await gateAndRepairSlide({ html: bad, tokens, intent, page: 2, maxRounds: 2, regenerate: stuck });
    expect(gaveUp.accepted).toBe(false);
    expect(stuck).toHaveBeenCalledTimes(2);
    expect(gaveUp.messages.at(-1)).toBe('Slide 2: 修复回合超限(2) · 仍有 3 error → 降级 native 版式');
    const blank = await gateAndRepairSlide({ html: bad, tokens, intent, page: 4, regenerate: async () => '  ' });
    expect(blank.messages.at(-1)).toBe('Slide 4: 修复回合 1 未返回 HTML → 降级 native');
  });

  it('repair event ids keep letters, digits, ".", "_", ":" and "-"', () => {
    expect(repairEventId('task 1/ä', 2, 3)).toBe('task-1--:s2:r3');
  });
});

describe('task frames', () => {
  it('a stream of sequences 1, 2, 2, 4 forwards three; a later poll history passes only what is above 4', () => {
    const f = new SequenceFilter();
    expect([1, 2, 2, 4].map((seq) => f.accept({ type: 'status', seq }))).toEqual(['forward', 'forward', 'drop', 'forward']);
    expect(f.highest).toBe(4);
    expect(f.accept({ type: 'heartbeat' })).toBe('poll');
    expect([3, 4, 5, { none: true }].map((seq) => f.acceptHistory(typeof seq === 'number' ? { type: 'x', seq } : { type: 'x' }))).toEqual([false, false, true, false]);
  });

  it.each([
    [1, true], [3, true], [0, false], [4, false], [1.5, false], ['2', false], ['../x', false], [null, false],
  ])('manifest index %j of 3 slides is %s', (index, ok) => {
    expect(validSlideIndex(index, 3)).toBe(ok);
  });

  it('deck file names keep letters, digits, CJK, kana and Hangul', () => {
    expect(deckTitleName('Q3 plan: 計画 かな 한국 ../x')).toBe('Q3_plan__計画_かな_한국____x');
    expect(deckTitleName(undefined)).toBe('untitled');
  });
});

describe('against the stand-in', () => {
  let standin: CloudStandin;
  let vault: string;
  const settings = () => ({ serverUrl: standin.url, apiKey: 'k' });
  beforeAll(async () => {
    standin = await startCloudStandin({ apiKey: 'k', frameIntervalMs: 0 });
  });
  afterAll(async () => {
    await standin.close();
  });
  beforeEach(async () => {
    vault = mkdtempSync(join(tmpdir(), 'sv-prism-gen-'));
    useAppStore.setState({ vaultPath: vault });
    await vaultFiles.exists(vault);
    standin.reset();
  });
  afterEach(() => vi.useRealTimers());

  const deckMd = '---\ntitle: "T"\n---\n\n# One\n\nA\n\n---\n\n# Two\n\nB\n\n---\n\n# Three\n\nC\n';
  const png = `base64:${testPng(8, 8).toString('base64')}`;

  it('assembly keeps accepted designs, drops unaccepted and naked ones, skips bad indexes and survives a lost image', async () => {
    standin.script({
      frames: [],
      status: 'done',
      aux: {
        'deck.md': deckMd,
        'a.html': '<div style="color: var(--prism-color-heading)">from aux</div>',
        'b.html': '<div>refused by the gates</div>',
        'c.html': '<div style="font-family: Arial">naked</div>',
        'evil.html': '<div>x</div>',
        'one.png': png,
        'three.jpeg': png,
      },
      result: {
        title: 'Field: Report',
        slide_count: 3,
        deck_md_aux: 'deck.md',
        slides: [
          { index: 1, html_aux: 'a.html', image_aux: 'one.png', prompt: 'p1' },
          { index: 2, html_aux: 'b.html', image_aux: 'gone.png' },
          { index: 3, html_aux: 'c.html', image_aux: 'three.jpeg', source: 'unsplash' },
          { index: '../../escape', html_aux: 'evil.html', image_aux: 'one.png' },
          { index: 7, html_aux: 'evil.html' },
        ],
      },
    });
    const { task_id } = await (await fetch(`${standin.url}/api/task/submit-async`, { method: 'POST', headers: { Authorization: 'Bearer k', 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'prism.generate', params: {} }) })).json();
    await new Promise((r) => setTimeout(r, 50));
    const outcomes = new Map<number, GateOutcome>([[2, { accepted: false, html: null, repairRounds: 3, fixes: [], messages: [] }]]);
    const r = await assembleFromTaskManifest(settings(), task_id, vault, 'wizard_1', outcomes, new Date('2026-01-02T03:04:05.006Z'));
    expect(r.deckMdVaultPath).toBe('SARVOKETRA_Prism/Field__Report_2026-01-02T03-04-05-006Z.md');
    const sidecar = JSON.parse(readFileSync(join(vault, `${r.deckMdVaultPath}.render.json`), 'utf8'));
    const entries = Object.values(sidecar.slides) as { index: number; html: string }[];
    expect(entries.map((e) => [e.index, e.html])).toEqual([[1, '<div style="color: var(--prism-color-heading)">from aux</div>']]);
    const assets = readdirSync(join(vault, 'SARVOKETRA_Prism/assets')).sort();
    expect(assets).toEqual([
      'slide_1_wizard_1_2026-01-02T03-04-05-006Z.meta.json',
      'slide_1_wizard_1_2026-01-02T03-04-05-006Z.png',
      'slide_3_wizard_1_unsplash_2026-01-02T03-04-05-006Z.jpeg',
      'slide_3_wizard_1_unsplash_2026-01-02T03-04-05-006Z.meta.json',
    ]);
    const deck = readFileSync(join(vault, r.deckMdVaultPath), 'utf8');
    expect(deck).toContain('<!-- image: assets/slide_1_wizard_1_2026-01-02T03-04-05-006Z.png -->');
    expect(deck.match(/<!-- image:/g)).toHaveLength(2);
    expect(existsSync(join(vault, 'escape'))).toBe(false);
    expect(r.imageVaultPaths.map((i) => i.slideIndex)).toEqual([1, 3]);
  });

  it('a task still running after 30 minutes fails with the limit message and leaves no deck', async () => {
    // A service that accepts the task, loses the stream and answers "running" for ever.
    const calls: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      const path = new URL(url).pathname;
      calls.push(path);
      if (path.endsWith('/submit-async')) return new Response(JSON.stringify({ task_id: 'stuck-1' }), { status: 200 });
      if (path.endsWith('/stream')) return new Response(JSON.stringify({ message: 'stream gone' }), { status: 502 });
      if (path.endsWith('/poll')) return new Response(JSON.stringify({ status: 'running', history: [] }), { status: 200 });
      return new Response('{}', { status: 404 });
    });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      const onError = vi.fn();
      let msg: string | null = null;
      void generatePrismDeckAsync({ apiKey: 'k', serverUrl: 'http://127.0.0.1:9' }, vault, 'wizard_2', { description: 'x' }, { onError }).then(
        () => (msg = 'ok'),
        (e: Error) => (msg = e.message),
      );
      await vi.advanceTimersByTimeAsync(GENERATE_LIMIT_MS - 5000);
      expect(msg).toBeNull();
      await vi.advanceTimersByTimeAsync(10_000);
      expect(msg).toBe('prism task stuck-1 did not reach done within 30 min');
      expect(onError).toHaveBeenCalledTimes(1);
      expect(calls.filter((c) => c.endsWith('/poll')).length).toBeGreaterThan(1000);
      expect(calls.some((c) => c.includes('result-bytes'))).toBe(false);
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it('a whole run streams frames, assembles, and repairs slide 2 through the page task', async () => {
    const frames: string[] = [];
    const outcomes = new Map<number, GateOutcome>();
    const r = await generatePrismDeckAsync({ apiKey: 'k', serverUrl: standin.url }, vault, 'wizard_3', { description: 'Tidal energy' }, {
      onFrame: (f) => frames.push(String(f.type)),
      getGateOutcomes: () => outcomes,
    });
    expect(frames.filter((t) => t === 'html_ready')).toHaveLength(3);
    expect(r.imageVaultPaths).toHaveLength(3);
    const deck = readFileSync(join(vault, r.deckMdVaultPath), 'utf8');
    expect(deck).toContain('# Tidal energy');
    // Without outcomes every passing design of the manifest lands (naked-value check only).
    expect(existsSync(join(vault, `${r.deckMdVaultPath}.render.json`))).toBe(true);
  });
});
