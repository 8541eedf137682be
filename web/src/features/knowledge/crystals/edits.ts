// Changes of an existing crystal: confidence signals, archive, restore, reclassify
// and connections. Each one refuses a path in a private folder first, builds the new
// text, has the canonical validator check it, and writes it over the bytes it read
// (a change made meanwhile fails the edit and leaves the file as it is).
import { errorText } from '../../../base/async';
import { isAbsolutePath } from '../../../base/paths';
import { engine } from '../../../workbench';
import type { VaultCoreAdapter } from './adapter';
import {
  applySignal,
  confidenceBand,
  parseConfidence,
  readConfidenceLog,
  serializeLog,
  type ConfidenceBand,
  type ConfidenceSignal,
  type SignalFrom,
  type SignalType,
} from './confidence';
import { patchFrontmatter, readFrontmatter } from './frontmatter';
import { connectionToken } from './paths';
import { currentValidator, validateOrThrow, type CrystalValidator } from './validator';

export const PRIVATE_CRYSTAL_REFUSED = 'Private crystals are not changed here — their content must not leave the device';
export const SANCTUM_CONNECT_REFUSED = 'Sanctum crystals cannot be connected — their content must not leave the device';

function relOf(adapter: VaultCoreAdapter, path: string): string {
  if (!isAbsolutePath(path)) return path.replace(/^\/+/, '');
  const rel = adapter.rel(path);
  if (rel === null || rel === '') throw new Error(`Not a file of this Vault: ${path}`);
  return rel;
}

const isPrivate = (adapter: VaultCoreAdapter, rel: string) => engine('private-domain').isSanctumPath(adapter.abs(rel));

// Reads, lets `change` compute the patch, validates the new text and writes it.
async function edit(
  adapter: VaultCoreAdapter,
  path: string,
  change: (fm: Record<string, unknown>) => Record<string, unknown>,
  validator: CrystalValidator = currentValidator(),
): Promise<Record<string, unknown>> {
  const rel = relOf(adapter, path);
  if (isPrivate(adapter, rel)) throw new Error(PRIVATE_CRYSTAL_REFUSED);
  const { content, revision } = await adapter.readWithRevision(rel);
  const fm = readFrontmatter(content);
  const patch = change(fm);
  const next = patchFrontmatter(content, patch);
  await validateOrThrow(validator, next);
  if (isPrivate(adapter, rel)) throw new Error(PRIVATE_CRYSTAL_REFUSED);
  await adapter.modify(rel, next, revision);
  return { ...fm, ...patch };
}

export interface ConfidenceState {
  confidence: number;
  log: ConfidenceSignal[];
  band: ConfidenceBand;
}

export async function readConfidenceState(adapter: VaultCoreAdapter, path: string): Promise<ConfidenceState> {
  const fm = readFrontmatter(await adapter.read(relOf(adapter, path)));
  const log = readConfidenceLog(fm['sarv:confidence_log']);
  return { confidence: parseConfidence(fm.confidence), log, band: confidenceBand(log) };
}

export interface ConfidenceUpdate {
  status: 'updated' | 'noop';
  reason?: 'duplicate_ref' | 'cap_reached';
  from: number;
  to: number;
  band: ConfidenceBand;
  log: ConfidenceSignal[];
}

// Updates of one file wait for the earlier ones, whatever their result.
const queues = new WeakMap<VaultCoreAdapter, Map<string, Promise<unknown>>>();

export function updateConfidence(
  adapter: VaultCoreAdapter,
  path: string,
  type: SignalType,
  opts: { from: SignalFrom; ref?: string },
  validator?: CrystalValidator,
): Promise<ConfidenceUpdate> {
  let perPath = queues.get(adapter);
  if (!perPath) queues.set(adapter, (perPath = new Map()));
  const key = relOf(adapter, path);
  const before = perPath.get(key) ?? Promise.resolve();
  const run = before.then(
    () => runUpdate(adapter, key, type, opts, validator),
    () => runUpdate(adapter, key, type, opts, validator),
  );
  perPath.set(key, run.catch(() => undefined));
  return run;
}

async function runUpdate(
  adapter: VaultCoreAdapter,
  rel: string,
  type: SignalType,
  opts: { from: SignalFrom; ref?: string },
  validator?: CrystalValidator,
): Promise<ConfidenceUpdate> {
  if (isPrivate(adapter, rel)) throw new Error(PRIVATE_CRYSTAL_REFUSED);
  const v = validator ?? currentValidator();
  let result: ConfidenceUpdate | null = null;
  await edit(adapter, rel, (fm) => {
    const confidence = parseConfidence(fm.confidence);
    const log = readConfidenceLog(fm['sarv:confidence_log']);
    const step = applySignal(confidence, log, type, opts);
    if (step.status === 'noop') {
      result = { status: 'noop', reason: step.reason, from: step.from, to: step.to, band: confidenceBand(step.log), log: step.log };
      throw new NoopSignal();
    }
    result = { status: 'updated', from: step.from, to: step.to, band: confidenceBand(step.log), log: step.log };
    return { confidence: step.to, updated_at: new Date().toISOString(), 'sarv:confidence_log': serializeLog(step.log) };
  }, v).catch((e) => {
    if (!(e instanceof NoopSignal)) throw e;
  });
  return result!;
}

class NoopSignal extends Error {}

export async function archiveCrystal(adapter: VaultCoreAdapter, path: string, validator?: CrystalValidator): Promise<{ confidence: number }> {
  const fm = await edit(adapter, path, (f) => {
    parseConfidence(f.confidence);
    return { status: 'archived', updated_at: new Date().toISOString() };
  }, validator);
  return { confidence: fm.confidence as number };
}

export async function restoreCrystal(adapter: VaultCoreAdapter, path: string, validator?: CrystalValidator): Promise<{ status: string }> {
  const fm = await edit(adapter, path, (f) => ({ status: f.type === 'crystal' ? 'crystallized' : 'raw', updated_at: new Date().toISOString() }), validator);
  return { status: fm.status as string };
}

export function cleanDomains(domains: readonly string[]): string[] {
  const out: string[] = [];
  for (const d of domains) {
    const t = String(d).trim();
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

export async function setCrystalDomain(adapter: VaultCoreAdapter, path: string, domains: readonly string[], validator?: CrystalValidator): Promise<{ domain: string[] }> {
  const domain = cleanDomains(domains);
  await edit(adapter, path, () => ({ domain, updated_at: new Date().toISOString() }), validator);
  return { domain };
}

function connectionList(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  return v.filter((x): x is string => typeof x === 'string' && x.trim() !== '');
}

export async function connectCrystals(
  adapter: VaultCoreAdapter,
  validator: CrystalValidator,
  _vaultPath: string,
  pathA: string,
  pathB: string,
): Promise<{ status: 'connected' | 'noop'; wrote: string[] }> {
  if (!pathA || !pathB) throw new Error('connectCrystals requires both paths');
  const a = relOf(adapter, pathA);
  const b = relOf(adapter, pathB);
  if (a === b) throw new Error('A crystal cannot connect to itself');
  if (isPrivate(adapter, a) || isPrivate(adapter, b)) throw new Error(SANCTUM_CONNECT_REFUSED);
  const wrote: string[] = [];
  for (const [self, other] of [[a, b], [b, a]] as const) {
    const { content, revision } = await adapter.readWithRevision(self);
    const fm = readFrontmatter(content);
    const list = connectionList(fm['sarv:connections']);
    const token = connectionToken(other);
    if (list.includes(token)) continue;
    const next = patchFrontmatter(content, { 'sarv:connections': [...list, token] });
    try {
      await validateOrThrow(validator, next);
    } catch (e) {
      console.warn('[Crystal] connection rejected by the validator:', self, errorText(e));
      throw new Error('CRYSTAL_FORMAT_LEGACY');
    }
    if (isPrivate(adapter, self)) throw new Error(SANCTUM_CONNECT_REFUSED);
    await adapter.modify(self, next, revision);
    wrote.push(self);
  }
  return { status: wrote.length > 0 ? 'connected' : 'noop', wrote };
}
