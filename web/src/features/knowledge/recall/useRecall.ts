// `useConversationalRecall`: a question in plain words is compiled into filters and
// profiles by the retrieval planner, recalled over the Vault, and kept with its
// phase; answers of an older submission are dropped wherever they arrive.
import { useCallback, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { randomHex } from '../../../base/encoding';
import { invoke } from '../../../platform/ipc';
import type { RecallHit } from '../../../platform/ipc/commands';
import { recallIntensiveTimeoutSeconds } from '../../../platform/foundry/store';
import { engine, loadEngine } from '../../../workbench';
import { buildCrystalFilters, bucketOf, resolveDomain, type Bucket, type FilterSlots } from './logic';
import type { PinnedView } from './pinned';
import { seedPinnedSynthesis } from './synthesis';

export type Phase = 'idle' | 'compiling' | 'recalling' | 'done' | 'error';

export interface RecallState {
  query: string;
  filters: FilterSlots;
  modality: Bucket | null;
  profiles: string[];
  hits: RecallHit[];
  phase: Phase;
  diagnosticCode: string | null;
}

const initial: RecallState = { query: '', filters: {}, modality: null, profiles: ['default_search'], hits: [], phase: 'idle', diagnosticCode: null };

export interface RecallDeps {
  vaultPath: string | null;
  vocabulary: readonly string[];
  aliases: (d: string) => string[];
  displayNames: (d: string) => string[];
}

export function useConversationalRecall(deps: RecallDeps) {
  const [state, setState] = useState<RecallState>(initial);
  const seq = useRef(0);
  const depsRef = useRef(deps);
  depsRef.current = deps;

  // `offline`: a pinned view with its synthesis recalls on the keyword and crystal
  // layers only, so it reopens without any cloud call.
  const recall = useCallback(async (n: number, query: string, filters: FilterSlots, modality: Bucket | null, profiles: string[], offline = false) => {
    const { vaultPath, vocabulary, aliases, displayNames } = depsRef.current;
    const settings = engine('credentials').cloudAccess();
    const live = () => n === seq.current;
    if ((!offline && (!settings.apiKey || !settings.serverUrl)) || !vaultPath) {
      setState((s) => ({ ...s, phase: 'error', diagnosticCode: 'settings_missing' }));
      return;
    }
    setState((s) => ({ ...s, query, filters, modality, profiles, phase: 'recalling', diagnosticCode: null }));
    try {
      const domain = resolveDomain(filters.domain_raw, vocabulary, aliases, displayNames);
      const crystalFilters = buildCrystalFilters(filters, domain);
      const queryVector = offline ? [] : (await (await loadEngine('retrieval')).embedQueryWithGracefulDegrade(settings, query)).queryVector;
      const answer = await invoke('cfp_recall', {
        request: { protocol_version: 'cfp/0.1', query, profiles, limit: 50, ...(crystalFilters ? { query_context: { crystal_filters: crystalFilters } } : {}) },
        queryVector,
        vaultPath,
        timeoutSecs: recallIntensiveTimeoutSeconds(),
      });
      if (!live()) return;
      let hits = answer.groups.flatMap((g) => g.hits);
      if (filters.artifact_type === 'crystal') hits = hits.filter((h) => !!h.crystal_meta);
      setState((s) => ({ ...s, hits, phase: 'done' }));
    } catch (e) {
      if (!live()) return;
      console.warn('[Recall] failed:', errorText(e));
      setState((s) => ({ ...s, phase: 'error', diagnosticCode: 'recall_failed', hits: [] }));
    }
  }, []);

  const submit = useCallback(async (text: string) => {
    const query = text.trim();
    if (!query) return;
    const n = ++seq.current;
    setState((s) => ({ ...s, query, phase: 'compiling', diagnosticCode: null }));
    const settings = engine('credentials').cloudAccess();
    if (!settings.apiKey || !settings.serverUrl) {
      setState((s) => ({ ...s, phase: 'error', diagnosticCode: 'settings_missing' }));
      return;
    }
    let plan;
    try {
      plan = await (await loadEngine('retrieval')).RetrievalAgent.compile(query, { mode: 'chat', settings, stableEventId: `chat_${randomHex(16)}` });
    } catch (e) {
      if (n !== seq.current) return;
      const code = e && typeof e === 'object' && 'code' in e && typeof (e as { code: unknown }).code === 'string' ? (e as { code: string }).code : 'transport_failed';
      setState((s) => ({ ...s, phase: 'error', diagnosticCode: code }));
      return;
    }
    if (n !== seq.current) return;
    const profiles = plan.profiles.length ? plan.profiles : ['default_search'];
    await recall(n, query, (plan.filters ?? {}) as FilterSlots, (plan.modality_hint ?? null) as Bucket | null, profiles);
  }, [recall]);

  const removeFilter = useCallback((slot: keyof FilterSlots) => {
    const n = ++seq.current;
    setState((s) => {
      const { [slot]: _gone, ...filters } = s.filters;
      void recall(n, s.query, filters, s.modality, s.profiles);
      return { ...s, filters };
    });
  }, [recall]);

  const clearModality = useCallback(() => {
    setState((s) => {
      const custom = s.profiles.some((p) => p !== 'default_search');
      if (custom) {
        const n = ++seq.current;
        void recall(n, s.query, s.filters, null, ['default_search']);
      }
      return { ...s, modality: null, profiles: custom ? ['default_search'] : s.profiles };
    });
  }, [recall]);

  const loadView = useCallback((v: PinnedView) => {
    if (v.synthesisKind && v.synthesis) seedPinnedSynthesis(v.synthesisKind, v.query, v.synthesis);
    const n = ++seq.current;
    setState((s) => ({ ...s, query: v.query }));
    void recall(n, v.query, v.filters, (v.modality as Bucket | undefined) ?? null, v.profiles, !!(v.synthesisKind && v.synthesis));
  }, [recall]);

  const reset = useCallback(() => {
    seq.current++;
    setState(initial);
  }, []);

  const shown = state.modality ? state.hits.filter((h) => bucketOf(h) === state.modality) : state.hits;
  return { ...state, shown, submit, removeFilter, clearModality, loadView, reset };
}
