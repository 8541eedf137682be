// Rodod Uzori's files in `.sarvoketra/nightwatch/` of the Vault: the watched folders,
// the discovery state and the asked and rejected pair keys. Each is written whole
// through the Vault's file door, whose one rename replaces the old file, so a crash
// leaves either the old file or the new one. Damaged content reads as empty.
import { errorText } from '../../../base/async';
import { vaultAbsolute, vaultRoot } from '../../../base/paths';
import { fileService } from '../../../platform/vault';
import { connectionToken } from '../crystals/paths';

export const NIGHTWATCH_DIR = '.sarvoketra/nightwatch';
export const MAX_PAIR_KEYS = 20_000;
// The settings file's name (a name, not an interface text).
const SETTINGS_FILE_ID = 'settings.json';

export const nightwatchFile = (vaultPath: string, name: string) => vaultAbsolute(vaultPath, `${NIGHTWATCH_DIR}/${name}`);

export interface NightwatchSettings {
  version: number;
  folders: string[];
}

export interface DiscoveryState {
  lastRunAt: number;
  lastCrystalCount: number;
  lastWasCapped: boolean;
  nextOffset: number;
}

async function readJson(path: string): Promise<unknown> {
  try {
    return JSON.parse(await fileService.readFile(path)) as unknown;
  } catch {
    return undefined;
  }
}

export function coerceSettings(raw: unknown): NightwatchSettings {
  const o = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const folders = Array.isArray(o.folders) ? [...new Set(o.folders.filter((f): f is string => typeof f === 'string' && f.trim() !== ''))] : [];
  return { version: typeof o.version === 'number' && Number.isFinite(o.version) ? o.version : 1, folders };
}

// "\" to "/", the Vault prefix and surrounding "/" removed.
export function normalizeFolder(vaultPath: string, path: string): string {
  let p = path.replace(/\\/g, '/');
  const root = vaultRoot(vaultPath);
  if (root && (p === root || p.startsWith(`${root}/`))) p = p.slice(root.length);
  return p.replace(/^\/+/, '').replace(/\/+$/, '');
}

export function isWatched(settings: NightwatchSettings, vaultPath: string, path: string): boolean {
  if (settings.folders.length === 0) return false;
  const p = normalizeFolder(vaultPath, path);
  return settings.folders.some((f) => p === f || p.startsWith(`${f}/`));
}

export async function readSettingsFile(vaultPath: string): Promise<NightwatchSettings> {
  return coerceSettings(await readJson(nightwatchFile(vaultPath, SETTINGS_FILE_ID)));
}

export async function writeSettingsFile(vaultPath: string, settings: NightwatchSettings): Promise<NightwatchSettings> {
  const folders = [...new Set(settings.folders.map((f) => normalizeFolder(vaultPath, f)).filter((f) => f !== ''))].sort();
  const clean = { version: 1, folders };
  await fileService.writeText(nightwatchFile(vaultPath, SETTINGS_FILE_ID), `${JSON.stringify(clean, null, 2)}\n`);
  return clean;
}

export async function readDiscoveryState(vaultPath: string): Promise<DiscoveryState | null> {
  const raw = await readJson(nightwatchFile(vaultPath, 'discovery_state.json'));
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const o = raw as Record<string, unknown>;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    lastRunAt: num(o.lastRunAt),
    lastCrystalCount: num(o.lastCrystalCount),
    lastWasCapped: o.lastWasCapped === true,
    nextOffset: num(o.nextOffset) > 0 ? num(o.nextOffset) : 0,
  };
}

export async function writeDiscoveryState(vaultPath: string, state: DiscoveryState): Promise<void> {
  await fileService.writeText(nightwatchFile(vaultPath, 'discovery_state.json'), `${JSON.stringify(state, null, 2)}\n`);
}

// Two crystals' pair key: their link tokens in string order, joined by one NUL.
export function pairKey(a: string, b: string): string {
  const [x, y] = [connectionToken(a), connectionToken(b)].sort();
  return `${x}\u0000${y}`;
}

export function mergePairKeys(existing: readonly string[], added: readonly string[]): string[] {
  const out = [...existing];
  const seen = new Set(existing);
  for (const k of added) {
    if (!seen.has(k)) {
      seen.add(k);
      out.push(k);
    }
  }
  return out.length > MAX_PAIR_KEYS ? out.slice(out.length - MAX_PAIR_KEYS) : out;
}

export async function readPairKeys(vaultPath: string, name: 'asked_pairs.json' | 'rejected_pairs.json'): Promise<string[]> {
  const raw = await readJson(nightwatchFile(vaultPath, name));
  return Array.isArray(raw) ? raw.filter((k): k is string => typeof k === 'string') : [];
}

export async function addPairKeys(vaultPath: string, name: 'asked_pairs.json' | 'rejected_pairs.json', keys: readonly string[]): Promise<void> {
  const merged = mergePairKeys(await readPairKeys(vaultPath, name), keys);
  await fileService.writeText(nightwatchFile(vaultPath, name), JSON.stringify(merged));
}

export async function recordRejectedPair(vaultPath: string, pathA: string, pathB: string): Promise<void> {
  await addPairKeys(vaultPath, 'rejected_pairs.json', [pairKey(pathA, pathB)]).catch((e) => console.warn('[Nightwatch] rejected pair not saved:', errorText(e)));
}
