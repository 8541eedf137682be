// The Vized folder's files in a real temporary Vault through the native core's file
// door, and image downloads against the loopback cloud stand-in.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startCloudStandin, testPng, type CloudStandin } from '../../../../../tests/cloud-standin/standin.mjs';
import { vaultFiles } from '../../../platform/vault';
import { useAppStore } from '../../../workbench';
import { parsePresentation } from '../format/deck';
import {
  _downloadImageToLocal,
  addToMediaHistory,
  cancelDebouncedSave,
  debouncedSaveChatState,
  emptyRenderSidecar,
  loadChatState,
  loadMediaHistory,
  readRenderSidecar,
  repairBlobUrls,
  saveChatState,
  writeRenderSidecar,
  type ChatState,
} from './files';
import { clearImageCache, resolveAllImages, resolveImageSync, resolveImageUrl } from './images';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

let vault: string;
const prism = () => join(vault, 'SARVOKETRA_Prism');
const assets = () => join(prism(), 'assets');

beforeEach(() => {
  vault = mkdtempSync(join(tmpdir(), 'sv-decks-'));
  mkdirSync(assets(), { recursive: true });
  useAppStore.setState({ vaultPath: vault });
  clearImageCache();
});
afterEach(() => {
  cancelDebouncedSave();
  rmSync(vault, { recursive: true, force: true });
});

describe('render sidecar files', () => {
  it('writes a sidecar beside its deck and reads it back; other files read as absent', async () => {
    const deck = join(prism(), 'Talk.md');
    const sc = emptyRenderSidecar('old');
    sc.slides.h = { hash: 'h', structureHash: 's', index: 1, renderPath: 'generative', html: '<p>x</p>', source: 'generative', updatedAt: 't' };
    expect(await writeRenderSidecar(deck, sc)).toBe(`${deck}.render.json`);
    const text = readFileSync(`${deck}.render.json`, 'utf8');
    expect(text).toContain('\n  "version": 2');
    expect(JSON.parse(text).deckPath).toBe(deck);
    expect((await readRenderSidecar(deck))?.slides.h.html).toBe('<p>x</p>');
    writeFileSync(`${deck}.render.json`, JSON.stringify({ version: 3, slides: {} }));
    expect(await readRenderSidecar(deck)).toBeNull();
    expect(await readRenderSidecar(join(prism(), 'none.md'))).toBeNull();
  });
});

describe('image loading', () => {
  it('reads a local image once, falls back to the assets folder, and never throws', async () => {
    writeFileSync(join(assets(), 'a.png'), testPng());
    const direct = join(assets(), 'a.png');
    const url = await resolveImageUrl(direct);
    expect(url).toMatch(/^blob:/);
    expect(await resolveImageUrl(direct)).toBe(url);
    expect(resolveImageSync(direct)).toBe(url);
    // A deck from another machine: the same file name is found in this Vault's assets.
    const moved = '/elsewhere/vault/SARVOKETRA_Prism/assets/a.png';
    expect(await resolveImageUrl(moved)).toMatch(/^blob:/);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await resolveImageUrl('/nowhere/b.png')).toBe('');
    expect(warn.mock.calls.some((c) => String(c[0]).startsWith('[Vized] Image not found:') && c[1] === 'b.png')).toBe(true);
    warn.mockRestore();
    expect([await resolveImageUrl('none'), await resolveImageUrl(''), await resolveImageUrl('https://x/y.png')]).toEqual(['', '', 'https://x/y.png']);
    expect(resolveImageSync('none')).toBeUndefined();
  });

  it('runs at most three reads at a time and reads each path once', async () => {
    const names = Array.from({ length: 8 }, (_, i) => `i${i}.png`);
    for (const n of names) writeFileSync(join(assets(), n), testPng(4, 4));
    let inFlight = 0;
    let most = 0;
    let reads = 0;
    const real = vaultFiles.readBytes;
    const spy = vi.spyOn(vaultFiles, 'readBytes').mockImplementation(async (p: string) => {
      reads++;
      most = Math.max(most, ++inFlight);
      await new Promise((r) => setTimeout(r, 20));
      try {
        return await real(p);
      } finally {
        inFlight--;
      }
    });
    const paths = names.map((n) => join(assets(), n));
    await Promise.all([...paths, ...paths].map((p) => resolveImageUrl(p)));
    spy.mockRestore();
    expect(most).toBe(3);
    expect(reads).toBe(8);
  });

  it('resolves every distinct local image of a deck', async () => {
    writeFileSync(join(assets(), 'x.png'), testPng(4, 4));
    const p = parsePresentation(`---\ntitle: T\n---\n<!-- image: ${join(assets(), 'x.png')} -->\n<!-- bg-image: SARVOKETRA_Prism/assets/x.png -->\n# A\n---\n<!-- image: https://img.example/y.png -->\n# B`);
    const found = await resolveAllImages(p.slides);
    expect([...found.keys()]).toEqual([join(assets(), 'x.png'), 'SARVOKETRA_Prism/assets/x.png']);
  });
});

describe('blob repair on disk', () => {
  it('points the blob image of slide 2 at its newest asset', async () => {
    writeFileSync(join(assets(), 'slide_2_My_Deck_2025-01-01T10-00-00-000Z.png'), testPng(2, 2));
    writeFileSync(join(assets(), 'slide_2_My_Deck_2025-02-01T10-00-00-000Z.png'), testPng(2, 2));
    const text = '---\ntitle: T\n---\n# One\n\n---\n\n<!-- image: blob:app://main/3f2a -->\n# Two\n\n---\n\n# Three';
    const { repaired, count } = await repairBlobUrls(text, vault, 'My Deck.md');
    expect(count).toBe(1);
    expect(repaired).toContain(`<!-- image: ${vault}/SARVOKETRA_Prism/assets/slide_2_My_Deck_2025-02-01T10-00-00-000Z.png -->`);
    expect(repaired.replace(/<!-- image: [^>]*-->/, '')).toBe(text.replace(/<!-- image: [^>]*-->/, ''));
    rmSync(assets(), { recursive: true });
    expect(await repairBlobUrls(text, vault, 'My Deck.md')).toEqual({ repaired: text, count: 0 });
  });
});

describe('director chat state', () => {
  const state: ChatState = {
    directorMessages: [{ id: 'm1', role: 'user', content: 'Shorter', timestamp: 1, canUndo: true, slidesChanged: [2], beforeSnapshot: 'a', afterSnapshot: 'b', beforeSlides: [], afterSlides: [] }],
    directorInputText: 'draft',
    directorCrystalEnabled: false,
    directorReferencedNotes: [{ path: 'n.md', name: 'n' }],
  };

  it('saves without the snapshots and loads the same state; a foreign file loads as nothing', async () => {
    const deck = join(prism(), 'Q3 Plan.md');
    await saveChatState(vault, deck, state);
    const file = join(prism(), 'chat', 'Q3_Plan.json');
    const saved = JSON.parse(readFileSync(file, 'utf8'));
    expect(saved.directorMessages[0]).toEqual({ id: 'm1', role: 'user', content: 'Shorter', timestamp: 1, canUndo: true, slidesChanged: [2] });
    expect(await loadChatState(vault, deck)).toEqual({ ...state, directorMessages: [saved.directorMessages[0]] });
    writeFileSync(file, JSON.stringify({ directorInputText: 'x' }));
    expect(await loadChatState(vault, deck)).toEqual({ directorMessages: [], directorInputText: 'x', directorCrystalEnabled: true, directorReferencedNotes: [] });
    writeFileSync(file, JSON.stringify({ directorInputText: 'x', extra: 1 }));
    expect(await loadChatState(vault, deck)).toBeNull();
  });

  it('saves once, a second after the last change', async () => {
    const deck = join(prism(), 'd.md');
    debouncedSaveChatState(vault, deck, { ...state, directorInputText: 'one' });
    debouncedSaveChatState(vault, deck, { ...state, directorInputText: 'two' });
    await new Promise((r) => setTimeout(r, 600));
    expect(existsSync(join(prism(), 'chat', 'd.json'))).toBe(false);
    await new Promise((r) => setTimeout(r, 900));
    expect((await loadChatState(vault, deck))?.directorInputText).toBe('two');
  });
});

describe('media history', () => {
  it('keeps the newest twenty, else reads the deck\'s older list', async () => {
    const fm = parsePresentation('---\nyoutube_history:\n  - id: abcdefghijk\n    added: 2024-01-01\n---\n# A').frontmatter;
    expect(await loadMediaHistory(vault, fm)).toEqual([{ id: 'abcdefghijk', added: '2024-01-01' }]);
    for (let i = 0; i < 22; i++) await addToMediaHistory(vault, `video${String(i).padStart(6, '0')}`, new Date('2025-05-06T00:00:00Z'));
    await addToMediaHistory(vault, 'video000021', new Date('2025-05-07T00:00:00Z'));
    const list = await loadMediaHistory(vault, fm);
    expect(list).toHaveLength(20);
    expect(list[0]).toEqual({ id: 'video000021', added: '2025-05-07' });
    expect(list[1].id).toBe('video000020');
  });
});

describe('image downloads', () => {
  let standin: CloudStandin;
  beforeAll(async () => {
    standin = await startCloudStandin({ apiKey: 'sk-secret-key' });
  });
  afterAll(() => standin.close());

  it('saves a good PNG with its metadata and caches it', async () => {
    const now = new Date('2025-01-02T03:04:05.678Z');
    const path = await _downloadImageToLocal(`${standin.url}/images/good.png`, 1, vault, 'My Deck', 'ai', 'a red fox', { now });
    expect(path).toBe(`${vault}/SARVOKETRA_Prism/assets/slide_2_My_Deck_2025-01-02T03-04-05-678Z.png`);
    expect(readFileSync(path!).subarray(0, 8)).toEqual(testPng().subarray(0, 8));
    expect(JSON.parse(readFileSync(join(assets(), 'slide_2_My_Deck_2025-01-02T03-04-05-678Z.meta.json'), 'utf8'))).toEqual({
      prompt: 'a red fox',
      source: 'ai',
      deckId: 'My Deck',
      slideIndex: 1,
      createdAt: '2025-01-02T03:04:05.678Z',
    });
    expect(resolveImageSync(path!)).toMatch(/^blob:/);
  });

  it.each([
    ['an oversized body', 'big.png', {}],
    ['an HTML page served as a PNG', 'page.png', {}],
    ['a stalled body', 'stall.png', { timeLimitMs: 1500 }],
    ['a missing image', 'none.png', {}],
  ])('saves nothing for %s', async (_n, name, options) => {
    expect(await _downloadImageToLocal(`${standin.url}/images/${name}`, 0, vault, 'd', 'ai', null, options)).toBeNull();
    expect(readdirSync(assets())).toEqual([]);
  });

  it('sends no key to an image host', () => {
    const images = standin.log.filter((r) => r.url.startsWith('/images/'));
    expect(images.length).toBeGreaterThanOrEqual(5);
    expect(images.every((r) => r.headers.authorization === undefined && !standin.recordedText().includes('sk-secret-key'))).toBe(true);
  });
});
