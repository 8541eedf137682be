// The search panel's hits come from the search service's recall: each opens where
// it lies (its locator), an audio hit in the audio engine at its start, and without
// the cloud the query is recalled on the keyword and crystal layers.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryStore, setSettingsBackend } from '../../../platform/storage';
import { AUDIO_ENGINE, registerService, useAppStore, useCloudAccess, useIndexDrive, useVaultManifest } from '../../../workbench';
import { setQueryEmbedder, useSearchStore } from '../../../workbench/retrieval';
import { installTestHost } from '../../../../test-support/bridge-events';
import { useFileTreeUi } from '../state';
import { SearchPanel } from './SearchPanel';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const V = '/v';
const hit = (file_path: string, locator: unknown, media_type = 'text') => ({
  file_path, locator, media_type, filename: file_path.split('/').pop(), snippet: 'a line about rockets', revision_marker: 'r',
  artifact_type: 'raw', trust_evidence: { confidence: 0.9, routing_path: ['bm25'], raw_scores: {} },
});
const HITS = [
  hit(`${V}/Rockets.md`, { kind: 'text', char_range: [12, 20] }),
  hit(`${V}/Talk.m4a`, { kind: 'audio', ms_range: [42_500, 50_000] }, 'audio'),
  hit(`${V}/Paper.pdf`, { kind: 'pdf', page_range: [3, 4] }, 'pdf'),
  hit(`${V}/Whole.md`, { kind: 'whole_file' }),
  hit(`${V}/Plain.mp3`, { kind: 'whole_file' }, 'audio'),
];

describe('the search panel with recall hits', () => {
  let root: Root;
  let host: HTMLDivElement;
  let uninstall = () => {};
  let recalls: Record<string, unknown>[] = [];
  let embedded = 0;
  let played: [string, number][] = [];
  const flush = () => act(() => new Promise((r) => setTimeout(r, 20)));
  const type = (text: string) =>
    act(() => {
      const input = document.querySelector<HTMLInputElement>('#search-panel input')!;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const until = async (test: () => boolean) => {
    for (let i = 0; i < 200 && !test(); i++) await flush();
    expect(test()).toBe(true);
  };
  beforeEach(async () => {
    recalls = [];
    embedded = 0;
    played = [];
    // The audio engine's entry point, as the audio feature registers it.
    registerService('audio-open-at', async (path, ms) => {
      played.push([path, ms]);
    });
    setSettingsBackend(new MemoryStore());
    setQueryEmbedder(async () => {
      embedded++;
      return [0.5, 0.5];
    });
    uninstall = installTestHost(async (cmd, args) => {
      if (cmd !== 'cfp_recall') throw new Error(`unexpected ${cmd}`);
      recalls.push(args);
      return { protocol_version: 'cfp/0.1', groups: [{ profile_id: 'default_search', hits: HITS }] };
    });
    useAppStore.setState({ vaultPath: V, activeFile: null, openTabs: [], pendingLocator: null });
    useVaultManifest.setState({ entries: [] });
    useIndexDrive.setState({ searchIndexReadyVault: V });
    useSearchStore.setState({ query: '', results: null, searchHistory: [] });
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    act(() => root.render(<SearchPanel />));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    uninstall();
    setQueryEmbedder(null);
    setSettingsBackend(null);
    useCloudAccess.setState({ apiKey: '' });
  });

  it.each([
    ['a text hit at its character range', 0, `${V}/Rockets.md`, { path: `${V}/Rockets.md`, locator: { kind: 'text', char_range: [12, 20] } }, []],
    ['an audio hit in the audio engine at its start', 1, AUDIO_ENGINE, null, [[`${V}/Talk.m4a`, 42_500]]],
    ['a PDF hit at its page', 2, `${V}/Paper.pdf`, { path: `${V}/Paper.pdf`, locator: { kind: 'pdf', page_range: [3, 4] } }, []],
    ['a whole-file hit plainly', 3, `${V}/Whole.md`, null, []],
    ['a plain audio file in the audio engine from the start', 4, AUDIO_ENGINE, null, [[`${V}/Plain.mp3`, 0]]],
  ])('opens %s', async (_what, index, active, pending, audio) => {
    act(() => useFileTreeUi.getState().openSearch());
    await flush();
    type('notes about rockets');
    await until(() => document.querySelectorAll('#search-panel [data-hit]').length === HITS.length);
    act(() => document.querySelectorAll<HTMLButtonElement>('#search-panel [data-hit]')[index].click());
    expect(useAppStore.getState().activeFile).toBe(active);
    expect(useAppStore.getState().pendingLocator).toEqual(pending);
    expect(played).toEqual(audio);
    expect(useSearchStore.getState().searchHistory).toEqual(['notes about rockets']);
  });

  it('recalls on the keyword and crystal layers without an API key, and embeds the query with one', async () => {
    act(() => useFileTreeUi.getState().openSearch());
    await flush();
    type('rockets');
    await until(() => recalls.length === 1 && document.querySelectorAll('#search-panel [data-hit]').length === HITS.length);
    expect(embedded).toBe(0);
    expect(recalls[0]).toMatchObject({ vaultPath: V, queryVector: [], request: { query: 'rockets', profiles: ['default_search'], limit: 50 } });
    expect(useSearchStore.getState().lastSearchTiming?.vectorDegraded).toBe(true);

    useCloudAccess.setState({ apiKey: 'sk-test' });
    type('rocket engines');
    await until(() => recalls.length === 2);
    expect(embedded).toBe(1);
    expect(recalls[1]).toMatchObject({ queryVector: [0.5, 0.5] });
  });
});
