// `useFoundryStore`: the last good capability manifest and policy the cloud
// service gave, with each pull's state. Read by the executor and the search.
import { createStore } from 'zustand/vanilla';

export type PullStatus = 'idle' | 'pulling' | 'ok' | 'error';

export interface FoundryCapability {
  id: string;
  _render?: { md: string; yaml: string };
  [field: string]: unknown;
}

export interface FoundryManifest {
  capabilities: FoundryCapability[];
  count?: number;
  protocol_version?: string | number | null;
  generated_at?: string | null;
}

export interface FoundryOrchestration {
  max_steps_hard?: number;
  max_steps_default?: number;
  model_allowlist?: string[];
  [field: string]: unknown;
}

export interface FoundryPolicy {
  timeout: Record<string, number>;
  timeout_unit?: string;
  whitelist?: { extensions?: string[]; [field: string]: unknown };
  embedding?: unknown;
  orchestration?: FoundryOrchestration | null;
  [field: string]: unknown;
}

export interface ManifestSlice {
  capabilities: FoundryCapability[];
  count: number;
  protocolVersion: string | number | null;
  generatedAt: string | null;
  lastPullAt: number | null;
  lastError: string | null;
  status: PullStatus;
}

export interface PolicySlice {
  timeoutUnit: string | null;
  timeout: Record<string, number> | null;
  whitelistExtensions: string[];
  embedding: unknown;
  orchestration: FoundryOrchestration | null;
  lastPullAt: number | null;
  lastError: string | null;
  status: PullStatus;
}

export interface FoundryState {
  manifest: ManifestSlice;
  policy: PolicySlice;
}

export const initialFoundryState = (): FoundryState => ({
  manifest: {
    capabilities: [],
    count: 0,
    protocolVersion: null,
    generatedAt: null,
    lastPullAt: null,
    lastError: null,
    status: 'idle',
  },
  policy: {
    timeoutUnit: null,
    timeout: null,
    whitelistExtensions: [],
    embedding: null,
    orchestration: null,
    lastPullAt: null,
    lastError: null,
    status: 'idle',
  },
});

export const useFoundryStore = createStore<FoundryState>(() => initialFoundryState());

export function markPulling(slice: keyof FoundryState): void {
  useFoundryStore.setState((s) => ({ [slice]: { ...s[slice], status: 'pulling' } }) as Partial<FoundryState>);
}

export function recordPullError(slice: keyof FoundryState, error: string): void {
  useFoundryStore.setState((s) => ({ [slice]: { ...s[slice], lastError: error, status: 'error' } }) as Partial<FoundryState>);
}

export function acceptManifest(m: FoundryManifest, now = Date.now()): void {
  useFoundryStore.setState({
    manifest: {
      capabilities: m.capabilities,
      count: typeof m.count === 'number' ? m.count : m.capabilities.length,
      protocolVersion: m.protocol_version ?? null,
      generatedAt: m.generated_at ?? null,
      lastPullAt: now,
      lastError: null,
      status: 'ok',
    },
  });
}

export function acceptPolicy(p: FoundryPolicy, now = Date.now()): void {
  useFoundryStore.setState({
    policy: {
      timeoutUnit: p.timeout_unit ?? null,
      timeout: p.timeout,
      whitelistExtensions: Array.isArray(p.whitelist?.extensions) ? p.whitelist.extensions : [],
      embedding: p.embedding ?? null,
      orchestration: p.orchestration ?? null,
      lastPullAt: now,
      lastError: null,
      status: 'ok',
    },
  });
}

// The recall time-out the search uses, in seconds (90 unless the policy says otherwise).
export function recallIntensiveTimeoutSeconds(): number {
  const v = useFoundryStore.getState().policy.timeout?.recall_intensive;
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 90;
}
