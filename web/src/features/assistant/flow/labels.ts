// The texts of a Dodi run: its title, capability label, status label and state
// class, step count, freshness, and the origin it can be opened from.
import type { DodiRun } from './merge';

type T = (key: string, values?: Record<string, unknown>) => string;

// Capability names (dotted like message keys, but names of the cloud's capabilities).
const CHAT_TURN_ID = 'chat.turn';
const PRISM_GENERATE_ID = 'prism.generate';
const AUDIO_BRIEF_ID = 'audio.brief';

const CAPABILITY_KEYS: Record<string, string> = {
  [CHAT_TURN_ID]: 'sidebar.flow_cap_chat',
  [PRISM_GENERATE_ID]: 'sidebar.flow_cap_prism',
  [AUDIO_BRIEF_ID]: 'sidebar.flow_cap_audio',
  'black_hole.ingest': 'sidebar.flow_cap_capture',
  'conduit.context.index': 'sidebar.flow_cap_context',
};

export function capabilityLabel(name: string, t: T): string {
  const key = Object.hasOwn(CAPABILITY_KEYS, name) ? CAPABILITY_KEYS[name] : undefined;
  if (key) return t(key);
  return name
    .split(/[._-]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(' ');
}

export function runTitle(run: DodiRun, t: T): string {
  if (run.capability_name === 'conduit.context.index') return t('sidebar.flow_title_context');
  return run.display_title ?? t('sidebar.flow_title_older', { type: capabilityLabel(run.capability_name, t) });
}

export type StateClass = 'wait' | 'short' | 'error' | 'done' | 'stop' | 'live';

export function statusOf(run: DodiRun): { key: string; cls: StateClass } {
  if (run.waiting_confirmation) return { key: 'sidebar.flow_status_waiting', cls: 'wait' };
  switch (run.completion_kind) {
    case 'budget_exhausted':
      return { key: 'sidebar.flow_status_budget', cls: 'short' };
    case 'sovereignty_blocked':
      return { key: 'sidebar.flow_status_private', cls: 'stop' };
    case 'cancelled':
      return { key: 'sidebar.flow_status_cancelled', cls: 'stop' };
    case 'failed':
      return { key: 'sidebar.flow_status_failed', cls: 'error' };
    case 'completed':
      return { key: 'sidebar.flow_status_done', cls: 'done' };
    default:
      break;
  }
  switch (run.status) {
    case 'pending':
      return { key: 'sidebar.flow_status_pending', cls: 'live' };
    case 'running':
      return { key: 'sidebar.flow_status_running', cls: 'live' };
    case 'partial':
      return { key: 'sidebar.flow_status_partial', cls: 'live' };
    case 'done':
      return { key: 'sidebar.flow_status_done', cls: 'done' };
    case 'failed':
      return { key: 'sidebar.flow_status_failed', cls: 'error' };
    default:
      return { key: 'sidebar.flow_status_cancelled', cls: 'stop' };
  }
}

export function activityText(run: DodiRun, t: T): string {
  return run.current_activity ?? run.result_summary ?? t(statusOf(run).key);
}

export function stepsText(run: DodiRun, t: T): string {
  return run.total_steps > 0
    ? t('sidebar.flow_steps_of', { current: run.current_step, total: run.total_steps })
    : t('sidebar.flow_steps', { current: run.current_step });
}

// Distinct references over all steps: chat references by session and ordinal, Vault ones by path.
export function touchedCount(run: DodiRun): number {
  const seen = new Set<string>();
  for (const s of run.steps) {
    for (const r of s.refs ?? []) {
      const o = r as unknown as Record<string, unknown>;
      seen.add(o.kind === 'chat_ordinal' ? `chat:${String(o.context_session_id)}:${String(o.ordinal)}` : `vault:${String(o.path)}`);
    }
  }
  return seen.size;
}

function spanText(ms: number, t: T): string {
  const s = Math.max(1, Math.floor(ms / 1000));
  if (s < 60) return t('sidebar.flow_span_seconds', { count: s });
  if (s < 3600) return t('sidebar.flow_span_minutes', { count: Math.floor(s / 60) });
  if (s < 86400) return t('sidebar.flow_span_hours', { count: Math.floor(s / 3600) });
  return t('sidebar.flow_span_days', { count: Math.floor(s / 86400) });
}

export function freshnessText(run: DodiRun, now: number, t: T): string {
  const age = now - Date.parse(run.updated_at);
  if (age < 15_000) return t('sidebar.flow_fresh_now');
  const live = run.status === 'pending' || run.status === 'running' || run.status === 'partial';
  if (live && age >= 120_000) return t('sidebar.flow_fresh_silent', { time: spanText(age, t) });
  return t('sidebar.flow_fresh_ago', { time: spanText(age, t) });
}

export type Origin = { kind: 'chat'; chatFilename: string } | { kind: 'deck' | 'audio' | 'capture'; path: string };

export function originOf(run: DodiRun): { origin: Origin; key: string } | null {
  const first = (kind: string) => run.artifacts.find((a) => a.kind === kind)?.path;
  switch (run.capability_name) {
    case CHAT_TURN_ID:
      return run.chat_filename ? { origin: { kind: 'chat', chatFilename: run.chat_filename }, key: 'sidebar.flow_origin_chat' } : null;
    case PRISM_GENERATE_ID: {
      const p = first('deck');
      return p ? { origin: { kind: 'deck', path: p }, key: 'sidebar.flow_origin_prism' } : null;
    }
    case AUDIO_BRIEF_ID: {
      const p = first('audio');
      return p ? { origin: { kind: 'audio', path: p }, key: 'sidebar.flow_origin_audio' } : null;
    }
    case 'black_hole.ingest': {
      const p = first('capture');
      return p ? { origin: { kind: 'capture', path: p }, key: 'sidebar.flow_origin_capture' } : null;
    }
    default:
      return null;
  }
}

// Alive runs: waiting ones first, then the newest.
export function railOrder(alive: readonly DodiRun[]): DodiRun[] {
  return [...alive].sort((a, b) =>
    a.waiting_confirmation !== b.waiting_confirmation ? (a.waiting_confirmation ? -1 : 1) : a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0,
  );
}
