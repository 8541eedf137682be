// The Mirror page's rules: which isotopes shape replies, how the rest are
// grouped, where an isotope's source note is, and the mute, delete and undo
// operations on the isotope files.
import { joinPath, lastComponent, vaultRoot } from '../../base/paths';
import { cloudFetch } from '../../platform/cloud';
import { fileService } from '../../platform/vault';
import { engine } from '../../workbench';
import {
  INJECTABLE_THRESHOLD,
  ISOTOPE_ID_PATTERN,
  ISOTOPES_DIR,
  joinFrontMatter,
  resonancesToInjectable,
  selectInjectedIsotopes,
  splitFrontMatter,
  stripWikiBrackets,
  type InjectableIsotope,
} from '../../workbench/soul';

import { vaultFs } from '../../platform/vault/vault-files';
export interface MirrorSections {
  shaping: { traitType: string; tier: string; isotopes: InjectableIsotope[] }[];
  shapingCount: number;
  muted: InjectableIsotope[];
  readyExtra: InjectableIsotope[];
  forming: InjectableIsotope[];
  accumulating: InjectableIsotope[];
  total: number;
}

const byConfidence = (a: InjectableIsotope, b: InjectableIsotope) => b.confidence - a.confidence;

export function mirrorSections(all: readonly InjectableIsotope[], outputLanguage: string, isPrivate: (p: string) => boolean): MirrorSections {
  const chosen = selectInjectedIsotopes(
    all.filter((i) => i.confidence >= INJECTABLE_THRESHOLD),
    { outputLanguage, isPrivate },
  );
  const ids = new Set(chosen);
  const shaping: MirrorSections['shaping'] = [];
  for (const i of chosen) {
    let g = shaping.find((x) => x.traitType === i.traitType);
    if (!g) shaping.push((g = { traitType: i.traitType, tier: i.tier, isotopes: [] }));
    g.isotopes.push(i);
  }
  const rest = all.filter((i) => !ids.has(i));
  const muted = rest.filter((i) => i.muted).sort(byConfidence);
  const live = rest.filter((i) => !i.muted);
  return {
    shaping,
    shapingCount: chosen.length,
    muted,
    readyExtra: live.filter((i) => i.confidence >= INJECTABLE_THRESHOLD).sort(byConfidence),
    forming: live.filter((i) => i.confidence < INJECTABLE_THRESHOLD && resonancesToInjectable(i.tier, i.resonanceCount) === 1).sort(byConfidence),
    accumulating: live.filter((i) => i.confidence < INJECTABLE_THRESHOLD && resonancesToInjectable(i.tier, i.resonanceCount) !== 1).sort(byConfidence),
    total: all.length,
  };
}

const slash = (p: string) => p.replace(/\\/g, '/');
const isAbsolute = (p: string) => p.startsWith('/') || /^[A-Za-z]:\//.test(p);

// A path reported by the service mapped onto this Vault, or null.
export function reanchorToVault(vaultPath: string, path: string): string | null {
  if (!path) return null;
  const v = vaultRoot(vaultPath);
  const p = slash(path);
  if (p === v || p.startsWith(`${v}/`)) return p;
  const marker = `/${lastComponent(v)}/`;
  const at = p.indexOf(marker);
  if (at >= 0) return joinPath(v, p.slice(at + marker.length));
  return isAbsolute(p) ? null : joinPath(v, p.replace(/^\.\//, ''));
}

// Where an isotope's source can be opened: 'private', a path, or null when it is gone.
export async function resolveIsotopeSource(
  vaultPath: string,
  origin: string,
  exists: (p: string) => Promise<boolean> = (p) => vaultFs.exists(p).catch(() => false),
  isPrivate: (p: string) => boolean = (p) => engine('private-domain').isSanctumPath(p),
): Promise<'private' | string | null> {
  const o = stripWikiBrackets(origin.trim());
  if (!o) return null;
  const anchored = reanchorToVault(vaultPath, o);
  if (isPrivate(o) || (anchored && isPrivate(anchored))) return 'private';
  const candidates: string[] = [];
  if (anchored) candidates.push(anchored);
  candidates.push(slash(o));
  const parts = slash(o).split('/').filter(Boolean);
  for (let i = 1; i < parts.length; i++) candidates.push(joinPath(vaultRoot(vaultPath), parts.slice(i).join('/')));
  for (const c of candidates) {
    if (isPrivate(c)) return 'private';
    if (await exists(c)) return c;
  }
  return null;
}

export const isotopeFile = (vaultPath: string, id: string, ext: '.md' | '.vec') => joinPath(vaultPath, `${ISOTOPES_DIR}/${id}${ext}`);

function checkId(id: string): void {
  if (!ISOTOPE_ID_PATTERN.test(id)) throw new Error(`invalid isotope id: ${id}`);
}

// The service's check of a changed record; false when it refuses the text.
async function validateIsotopeText(markdown: string): Promise<boolean> {
  const settings = engine('credentials').cloudAccess();
  if (!settings.serverUrl || !settings.apiKey) throw new Error('Crystal validation is unavailable offline or without an API key.');
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 15_000);
  try {
    const res = await cloudFetch(settings, '/api/validate-crystal', { method: 'POST', body: { markdown }, signal: ctl.signal });
    if (res.status === 401) throw new Error('Crystal validation authorization failed.');
    if (!res.ok) throw new Error(`Crystal validation failed (${res.status}).`);
    const body = (await res.json().catch(() => ({}))) as { ok?: unknown };
    return body.ok === true;
  } finally {
    clearTimeout(timer);
  }
}

export async function setIsotopeMuted(vaultPath: string, id: string, muted: boolean, validate = validateIsotopeText): Promise<boolean> {
  checkId(id);
  const path = isotopeFile(vaultPath, id, '.md');
  const text = await fileService.readFile(path);
  const doc = splitFrontMatter(text);
  if (!doc) throw new Error('ISOTOPE_FORMAT_LEGACY');
  const origin = typeof doc.data['sarv:origin_source'] === 'string' ? stripWikiBrackets(doc.data['sarv:origin_source']) : '';
  const anchored = origin ? reanchorToVault(vaultPath, origin) : null;
  const { isSanctumPath } = engine('private-domain');
  if (origin && (isSanctumPath(origin) || (anchored && isSanctumPath(anchored)))) throw new Error('ISOTOPE_PRIVATE_ORIGIN');
  if ((doc.data['isotope:muted'] === true) === muted) return false;
  if (muted) doc.data['isotope:muted'] = true;
  else delete doc.data['isotope:muted'];
  const next = joinFrontMatter(doc);
  if (!(await validate(next))) throw new Error('ISOTOPE_FORMAT_LEGACY');
  await fileService.writeFile(path, next);
  return true;
}

export interface DeletedIsotope {
  id: string;
  markdown: string;
  vector: string | null;
}

export async function deleteIsotope(vaultPath: string, id: string): Promise<DeletedIsotope> {
  checkId(id);
  const md = isotopeFile(vaultPath, id, '.md');
  const vec = isotopeFile(vaultPath, id, '.vec');
  const markdown = await fileService.readFile(md);
  const vector = await vaultFs.readTextFile(vec).catch(() => null);
  await vaultFs.remove(md);
  if (vector !== null) await vaultFs.remove(vec).catch(() => undefined);
  return { id, markdown, vector };
}

export async function restoreIsotope(vaultPath: string, snap: DeletedIsotope): Promise<void> {
  checkId(snap.id);
  await fileService.writeFile(isotopeFile(vaultPath, snap.id, '.md'), snap.markdown);
  if (snap.vector !== null) await fileService.writeFile(isotopeFile(vaultPath, snap.id, '.vec'), snap.vector);
}
