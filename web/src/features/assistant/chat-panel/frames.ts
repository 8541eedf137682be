// What the frames of a streaming turn do to its answer: a status frame records a phase,
// a thinking frame extends the reasoning, an error frame appends its notice to the text.
import type { StreamFrame } from '../../../platform/cloud';
import type { PanelMessage, StatusPhase } from './store';

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// The notice an "error" frame appends to the answer; none for an expired context state,
// which the turn recovers from by itself.
export function errorFrameText(frame: StreamFrame): string | null {
  const code = text(frame.code);
  if (code === 'context_state_expired') return null;
  const message = text(frame.message) || text(frame.content) || 'Backend error';
  let out = `\n\n⚠️ **${message}**`;
  if (code) out += ` (${code})`;
  if (frame.retried === true) {
    const attempts = typeof frame.retry_attempts === 'number' && Number.isFinite(frame.retry_attempts) && frame.retry_attempts > 0 ? frame.retry_attempts : 3;
    out += `\n\n_We tried ${attempts} times before giving up. Tap to retry manually._`;
  }
  return out;
}

// A "status" frame: its phase becomes the current one and is recorded once per phase and text.
export function statusFramePatch(m: PanelMessage, frame: StreamFrame, now = Date.now()): Partial<PanelMessage> {
  const phase = text(frame.phase);
  if (!phase) return {};
  const content = text(frame.content);
  const list = m.statusPhases ?? [];
  if (list.some((p) => p.phase === phase && p.content === content)) return { currentPhase: phase };
  const entry: StatusPhase = { phase, content, timestamp: now };
  if (typeof frame.model === 'string') entry.model = frame.model;
  if (typeof frame.mode === 'string') entry.mode = frame.mode;
  if (typeof frame.fallback === 'boolean') entry.fallback = frame.fallback;
  return { currentPhase: phase, statusPhases: [...list, entry] };
}

// A "thinking" frame: its text is appended to the reasoning.
export function thinkingFramePatch(m: PanelMessage, frame: StreamFrame): Partial<PanelMessage> {
  const content = text(frame.content);
  return content ? { thinkingContent: `${m.thinkingContent ?? ''}${content}` } : {};
}

// The activity line the Dodi shows for a "context_index_progress" frame.
export function contextIndexActivity(frame: StreamFrame, fallback: string): string {
  return text(frame.message) || text(frame.content) || text(frame.label) || fallback;
}
