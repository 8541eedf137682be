// The state of the memory search box: the query, the modality bucket, the recall
// answer kept to the open Vault, and the last five queries. Only the latest
// search writes the store; an older one stops at its next await.
import { isAtOrBelow, vaultRoot } from '../../base/paths';
import { create } from 'zustand';
import { sleep } from '../../base/async';
import { loadSetting, saveSetting, settingsStore } from '../../platform/storage';
import { initSanctumSet, sanctumReadiness, sameVault, waitForSanctumReady } from '../../platform/private-domain';
import { useIndexDrive } from '../index-drive/status';
import { cloudAccess } from '../credentials';
import { useAppStore } from '../workspace';
import { RetrievalAgent, type Modality, type RecallPlan } from './retrieval-agent';
import { SearchService, type RecallHit, type RecallResponse, type SearchTiming } from './search-service';

export const SEARCH_HISTORY_KEY = 'cfp_search_history';
const HISTORY_MAX = 5;
const DEBOUNCE_MS = 300;
const INDEX_RETRY_MS = 250;
const INDEX_RETRIES = 40;

export type ModalityBucket = 'all' | Modality;

interface SearchState {
  query: string;
  modalityFilter: ModalityBucket;
  tagFilter: string | null;
  results: RecallResponse | null;
  loading: boolean;
  error: string | null;
  lastSearchTiming: SearchTiming | null;
  searchHistory: string[];
  search(query: string): Promise<void>;
  setModalityFilter(bucket: ModalityBucket): void;
  filteredHits(): RecallHit[];
  addToHistory(query: string): Promise<void>;
  removeFromHistory(query: string): Promise<void>;
  clearHistory(): Promise<void>;
  loadHistory(): Promise<void>;
}

const within = (root: string, path: string) => isAtOrBelow(vaultRoot(root), path);

const IMAGE = new Set(['png', 'jpg', 'jpeg', 'webp', 'heic', 'heif']);
const AUDIO = new Set(['mp3', 'm4a', 'wav', 'aac', 'flac', 'ogg']);
const VIDEO = new Set(['mp4', 'mov', 'webm', 'avi']);

export function bucketOf(hit: RecallHit): Modality {
  const t = hit.media_type;
  if (t === 'image' || t === 'audio' || t === 'video') return t;
  if (typeof t === 'string' && t !== '') return 'document';
  const ext = (hit.file_path.split('.').pop() ?? '').toLowerCase();
  if (IMAGE.has(ext)) return 'image';
  if (AUDIO.has(ext)) return 'audio';
  if (VIDEO.has(ext)) return 'video';
  return 'document';
}

function scopeToVault(r: RecallResponse, vault: string): RecallResponse {
  return { ...r, groups: r.groups.map((g) => ({ ...g, hits: g.hits.filter((h) => typeof h.file_path === 'string' && within(vault, h.file_path)) })) };
}

function recallErrorText(e: unknown): string {
  if (typeof e === 'object' && e !== null && typeof (e as { error_code?: unknown }).error_code === 'string') {
    const r = e as { error_code: string; message?: unknown };
    return `${r.error_code}: ${typeof r.message === 'string' ? r.message : ''}`;
  }
  return e instanceof Error ? e.message : String(e);
}

const isSanctumInitializing = (e: unknown) =>
  typeof e === 'object' && e !== null && (e as { error_code?: unknown }).error_code === 'engine_unavailable' &&
  String((e as { message?: unknown }).message ?? '').startsWith('CFP_SANCTUM_INITIALIZING');

function waitForPrivateFolders(vault: string): Promise<string[]> {
  const r = sanctumReadiness();
  if (r && sameVault(r.vaultPath, vault)) return waitForSanctumReady(vault, { vaultPath: r.vaultPath, epoch: r.epoch });
  return initSanctumSet(vault);
}

let sequence = 0;

export const useSearchStore = create<SearchState>((set, get) => ({
  query: '',
  modalityFilter: 'all',
  tagFilter: null,
  results: null,
  loading: false,
  error: null,
  lastSearchTiming: null,
  searchHistory: [],

  async search(query) {
    const mine = ++sequence;
    const live = () => mine === sequence;
    set({ query, loading: true, error: null });
    await sleep(DEBOUNCE_MS);
    if (!live()) return;
    const plan = RetrievalAgent.compile(query, { mode: 'search' }) as RecallPlan;
    set({ modalityFilter: plan.modality_hint ?? 'all', tagFilter: plan.intent === 'tag' ? plan.tag ?? null : null });
    const { vaultPath: vault } = useAppStore.getState();
    const settings = cloudAccess();
    if (!vault) {
      set({ loading: false, error: 'No vault open', results: null });
      return;
    }
    if (plan.intent === 'tag') {
      set({ loading: false, results: null });
      return;
    }
    const request = { protocol_version: 'cfp/0.1', query: plan.query, profiles: plan.profiles, limit: 50 };
    const once = async () => scopeToVault(await SearchService.recall(settings, request, vault, { offline: true }), vault);
    try {
      let answer: RecallResponse;
      try {
        answer = await once();
      } catch (e) {
        if (!isSanctumInitializing(e)) throw e;
        await waitForPrivateFolders(vault);
        if (!live()) return;
        answer = await once();
      }
      for (let i = 0; i < INDEX_RETRIES; i++) {
        if (!live()) return;
        const empty = answer.groups.every((g) => g.hits.length === 0);
        if (!empty || useIndexDrive.getState().searchIndexReadyVault === vault) break;
        await sleep(INDEX_RETRY_MS);
        if (!live()) return;
        answer = await once();
      }
      if (!live()) return;
      const timings = SearchService.getRecentSearchTimings();
      set({ results: answer, loading: false, lastSearchTiming: timings[timings.length - 1] ?? null });
    } catch (e) {
      if (live()) set({ loading: false, error: recallErrorText(e) });
    }
  },

  setModalityFilter: (modalityFilter) => set({ modalityFilter }),

  filteredHits() {
    const { results, modalityFilter } = get();
    const hits = (results?.groups ?? []).flatMap((g) => g.hits);
    return modalityFilter === 'all' ? hits : hits.filter((h) => bucketOf(h) === modalityFilter);
  },

  async addToHistory(query) {
    const q = query.trim();
    if (q === '' || q.startsWith('#')) return;
    const next = [q, ...get().searchHistory.filter((x) => x !== q)].slice(0, HISTORY_MAX);
    set({ searchHistory: next });
    await saveSetting(SEARCH_HISTORY_KEY, next);
  },

  async removeFromHistory(query) {
    const next = get().searchHistory.filter((x) => x !== query);
    set({ searchHistory: next });
    await saveSetting(SEARCH_HISTORY_KEY, next);
  },

  async clearHistory() {
    await saveSetting(SEARCH_HISTORY_KEY, []);
    await settingsStore().reload();
    const stored = await loadSetting<unknown>(SEARCH_HISTORY_KEY, []);
    if (!Array.isArray(stored) || stored.length !== 0) throw new Error('search-history-verification-failed');
    set({ searchHistory: [] });
  },

  async loadHistory() {
    const stored = await loadSetting<unknown>(SEARCH_HISTORY_KEY, []);
    const list = Array.isArray(stored) ? stored.filter((x): x is string => typeof x === 'string').slice(0, HISTORY_MAX) : [];
    set({ searchHistory: list });
  },
}));
