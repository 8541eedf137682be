// Pinned recall views: `.sarvoketra/views/<id>.yaml`, a front-matter document with an
// empty body holding the query, its filters and, when one was pinned, its synthesis.
import { yamlModule } from '../../../base/yaml';
import { randomHex } from '../../../base/encoding';
import { joinPath, vaultAbsolute } from '../../../base/paths';
import { fileService, vaultFiles } from '../../../platform/vault';
import { splitNote } from '../crystals/frontmatter';
import type { FilterSlots, SynthesisKind } from './logic';
import type { Synthesis } from './synthesis';

export const VIEWS_DIR = '.sarvoketra/views';
const ID = /^view-[A-Za-z0-9_-]+$/;

export interface PinnedView {
  id: string;
  title: string;
  query: string;
  filters: FilterSlots;
  modality?: string;
  profiles: string[];
  synthesisKind?: SynthesisKind;
  synthesis?: Synthesis;
  created_at: string;
  updated_at: string;
}

export function newViewId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return `view-${crypto.randomUUID()}`;
  return `view-${Date.now().toString(36)}-${parseInt(randomHex(5), 16).toString(36).padStart(8, '0').slice(0, 8)}`;
}

export function coercePinnedView(raw: unknown): PinnedView | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const o = raw as Record<string, unknown>;
  if (typeof o.id !== 'string' || !ID.test(o.id)) return null;
  if (typeof o.query !== 'string' || o.query.trim() === '') return null;
  let synthesis: Synthesis | undefined;
  if (typeof o.synthesis_json === 'string') {
    try {
      synthesis = JSON.parse(o.synthesis_json) as Synthesis;
    } catch {
      synthesis = undefined;
    }
  } else if (o.synthesis && typeof o.synthesis === 'object') synthesis = o.synthesis as Synthesis;
  const kind = o.synthesisKind === 'digest' || o.synthesisKind === 'evolution' ? o.synthesisKind : undefined;
  return {
    id: o.id,
    title: typeof o.title === 'string' && o.title ? o.title : o.query,
    query: o.query,
    filters: o.filters && typeof o.filters === 'object' ? (o.filters as FilterSlots) : {},
    ...(typeof o.modality === 'string' && o.modality ? { modality: o.modality } : {}),
    profiles: Array.isArray(o.profiles) && o.profiles.every((p) => typeof p === 'string') && o.profiles.length ? (o.profiles as string[]) : ['default_search'],
    ...(kind && synthesis ? { synthesisKind: kind, synthesis } : {}),
    created_at: String(o.created_at ?? ''),
    updated_at: String(o.updated_at ?? ''),
  };
}

export function createPinnedView(o: { title?: string; query: string; filters: FilterSlots; modality?: string | null; profiles?: string[]; synthesisKind?: SynthesisKind; synthesis?: Synthesis }): PinnedView {
  const now = new Date().toISOString();
  return {
    id: newViewId(),
    title: (o.title || o.query).slice(0, 200),
    query: o.query.trim(),
    filters: o.filters,
    ...(o.modality ? { modality: o.modality } : {}),
    profiles: o.profiles?.length ? o.profiles : ['default_search'],
    ...(o.synthesisKind && o.synthesis ? { synthesisKind: o.synthesisKind, synthesis: o.synthesis } : {}),
    created_at: now,
    updated_at: now,
  };
}

export function serializeView(v: PinnedView): string {
  const { synthesis, ...rest } = v;
  const fm: Record<string, unknown> = { ...rest };
  if (synthesis && v.synthesisKind) fm.synthesis_json = JSON.stringify(synthesis);
  return `---\n${yamlModule().stringify(fm, { lineWidth: 0 })}---\n`;
}

export async function listViews(vaultPath: string): Promise<PinnedView[]> {
  const dir = vaultAbsolute(vaultPath, VIEWS_DIR);
  let entries;
  try {
    entries = await vaultFiles.readDir(dir);
  } catch {
    return [];
  }
  const { parse } = yamlModule();
  const out: PinnedView[] = [];
  for (const e of entries) {
    if (!e.isFile || !e.name.endsWith('.yaml')) continue;
    try {
      const { yaml } = splitNote(await fileService.readFile(joinPath(dir, e.name)));
      const v = coercePinnedView(yaml === null ? null : parse(yaml));
      if (v) out.push(v);
    } catch {
      /* an unreadable view is left out */
    }
  }
  return out.sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
}

export async function saveView(vaultPath: string, v: PinnedView): Promise<void> {
  if (!ID.test(v.id)) throw new Error('invalid view id');
  await fileService.writeText(vaultAbsolute(vaultPath, `${VIEWS_DIR}/${v.id}.yaml`), serializeView(v));
}

export async function deleteView(vaultPath: string, id: string): Promise<void> {
  if (!ID.test(id)) return;
  await vaultFiles.remove(vaultAbsolute(vaultPath, `${VIEWS_DIR}/${id}.yaml`));
}
