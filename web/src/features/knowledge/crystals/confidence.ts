// The confidence ledger of a crystal: `sarv:confidence_log` holds the signals that
// raised its `confidence` (endorsements by the user, proofs of use in chat); the
// value is the birth baseline plus fixed gains per signal, capped, and never falls.

export type SignalType = 'endorse' | 'proven';
export type SignalFrom = 'detail' | 'inbox' | 'topology' | 'chat';
export type ConfidenceBand = 'born' | 'endorsed' | 'earned';

export interface ConfidenceSignal {
  type: SignalType;
  from: SignalFrom;
  at: string;
  ref?: string;
  birth?: number;
}

export const ENDORSE_GAIN = [0.15, 0.1, 0.06, 0.03, 0.01] as const;
export const PROVEN_GAIN = [0.05, 0.04, 0.03, 0.02, 0.01] as const;
export const ENDORSE_CAP = 0.85;
export const PROVEN_CAP = 0.95;
const MAX_PER_TYPE = 5;
const FROMS = new Set(['detail', 'inbox', 'topology', 'chat']);

export function rounded(x: number): number {
  return Math.round((x + Number.EPSILON) * 100) / 100;
}

// The log's well-formed entries; anything else is ignored.
export function readConfidenceLog(raw: unknown): ConfidenceSignal[] {
  if (!Array.isArray(raw)) return [];
  const out: ConfidenceSignal[] = [];
  for (const e of raw) {
    if (!e || typeof e !== 'object' || Array.isArray(e)) continue;
    const o = e as Record<string, unknown>;
    if (o.type !== 'endorse' && o.type !== 'proven') continue;
    if (typeof o.from !== 'string' || !FROMS.has(o.from)) continue;
    const at = o.at instanceof Date ? o.at.toISOString() : o.at;
    if (typeof at !== 'string' || at === '') continue;
    if (o.ref !== undefined && (typeof o.ref !== 'string' || o.ref === '')) continue;
    if (o.birth !== undefined && (typeof o.birth !== 'number' || !Number.isFinite(o.birth))) continue;
    const s: ConfidenceSignal = { type: o.type, from: o.from as SignalFrom, at };
    if (o.ref !== undefined) s.ref = o.ref as string;
    if (o.birth !== undefined) s.birth = o.birth as number;
    out.push(s);
  }
  return out;
}

export function confidenceBand(log: readonly ConfidenceSignal[]): ConfidenceBand {
  if (log.length === 0) return 'born';
  return log.some((e) => e.type === 'proven') ? 'earned' : 'endorsed';
}

const count = (log: readonly ConfidenceSignal[], type: SignalType) => Math.min(MAX_PER_TYPE, log.filter((e) => e.type === type).length);
const gains = (table: readonly number[], n: number) => table.slice(0, n).reduce((a, b) => a + b, 0);
const capOf = (log: readonly ConfidenceSignal[]) => (log.some((e) => e.type === 'proven') ? PROVEN_CAP : ENDORSE_CAP);

export function birthBaseline(current: number, log: readonly ConfidenceSignal[]): number {
  const withBirth = log.find((e) => e.birth !== undefined);
  if (withBirth) return withBirth.birth!;
  if (log.length === 0) return current;
  return rounded(current - gains(ENDORSE_GAIN, count(log, 'endorse')) - gains(PROVEN_GAIN, count(log, 'proven')));
}

export function calculateConfidence(baseline: number, log: readonly ConfidenceSignal[]): number {
  const raw = baseline + gains(ENDORSE_GAIN, count(log, 'endorse')) + gains(PROVEN_GAIN, count(log, 'proven'));
  return rounded(Math.min(raw, capOf(log)));
}

export function parseConfidence(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0 || value > 1) {
    throw new Error(`Invalid crystal confidence: ${String(value)}`);
  }
  return value;
}

export type LedgerStep =
  | { status: 'noop'; reason: 'duplicate_ref' | 'cap_reached'; from: number; to: number; log: ConfidenceSignal[] }
  | { status: 'updated'; from: number; to: number; log: ConfidenceSignal[] };

// One signal applied to a crystal's confidence and log (pure). Throws on a proven
// signal without from=chat and a ref, and on a value that would fall.
export function applySignal(
  confidence: number,
  log: readonly ConfidenceSignal[],
  type: SignalType,
  opts: { from: SignalFrom; ref?: string },
  now: Date = new Date(),
): LedgerStep {
  if (type === 'proven' && (opts.from !== 'chat' || !opts.ref)) throw new Error('A proven signal requires from=chat and a stable ref');
  const same = [...log];
  if (type === 'proven' && log.some((e) => e.ref === opts.ref)) return { status: 'noop', reason: 'duplicate_ref', from: confidence, to: confidence, log: same };
  const cap = type === 'endorse' && !log.some((e) => e.type === 'proven') ? ENDORSE_CAP : PROVEN_CAP;
  if (log.filter((e) => e.type === type).length >= MAX_PER_TYPE || confidence >= cap) {
    return { status: 'noop', reason: 'cap_reached', from: confidence, to: confidence, log: same };
  }
  const baseline = birthBaseline(confidence, log);
  const entry: ConfidenceSignal = { type, at: now.toISOString(), from: opts.from };
  if (opts.ref) entry.ref = opts.ref;
  if (log.length === 0) entry.birth = baseline;
  const next = [...log, entry];
  const to = calculateConfidence(baseline, next);
  if (to < confidence) throw new Error(`Confidence monotonicity violation: ${confidence} -> ${to}`);
  return { status: 'updated', from: confidence, to, log: next };
}

export function previewConfidenceUpdate(confidence: number, log: readonly ConfidenceSignal[], type: SignalType): number {
  const provisional: ConfidenceSignal = { type, from: type === 'proven' ? 'chat' : 'detail', at: new Date().toISOString() };
  return calculateConfidence(birthBaseline(confidence, log), [...log, provisional]);
}

// The log as it is written back: entries in their key order.
export function serializeLog(log: readonly ConfidenceSignal[]): Record<string, unknown>[] {
  return log.map((e) => {
    const o: Record<string, unknown> = { type: e.type, from: e.from, at: e.at };
    if (e.ref !== undefined) o.ref = e.ref;
    if (e.birth !== undefined) o.birth = e.birth;
    return o;
  });
}
