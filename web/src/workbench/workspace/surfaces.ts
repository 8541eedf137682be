// The strings a workspace tab can hold: a document path, an engine surface or a
// Vorir asset surface.
export const AUDIO_ENGINE = '__audio_engine__';
export const KNOWLEDGE_TOPOLOGY = '__knowledge_topology__';
export const MINUTES_RECORDING = '__minutes_recording__';

const ASSET_ID = /^fac_asset_[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;

export type FacetSurface = { kind: 'preview' | 'asset'; assetId: string };

export function parseFacetSurface(s: string): FacetSurface | null {
  const m = /^facet:v1:(preview|asset):(.*)$/.exec(s);
  if (!m || !ASSET_ID.test(m[2])) return null;
  return { kind: m[1] as 'preview' | 'asset', assetId: m[2] };
}

export const facetPreviewSurface = (assetId: string) => `facet:v1:preview:${assetId}`;
export const facetAssetSurface = (assetId: string) => `facet:v1:asset:${assetId}`;

export function isEngineTab(s: string | null): boolean {
  if (s === null) return false;
  return s === AUDIO_ENGINE || s === KNOWLEDGE_TOPOLOGY || parseFacetSurface(s) !== null;
}

export function isDocumentSurface(s: string): boolean {
  return s !== AUDIO_ENGINE && s !== KNOWLEDGE_TOPOLOGY && s !== MINUTES_RECORDING && parseFacetSurface(s) === null;
}

// A file name without its last extension ("notes.tar.gz" → "notes.tar"); a name
// whose only dot is its first character keeps it (".env").
export function nameWithoutExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// What a tab shows: engine tabs their name, documents their file name without
// its extension.
export function tabLabel(s: string, t: (key: string) => string): string {
  if (s === AUDIO_ENGINE) return t('editor.tab_audio_engine');
  if (s === KNOWLEDGE_TOPOLOGY) return t('editor.tab_knowledge');
  if (s === MINUTES_RECORDING) return t('editor.tab_minutes');
  const facet = parseFacetSurface(s);
  if (facet) return t(facet.kind === 'preview' ? 'editor.tab_vorir_preview' : 'editor.tab_vorir');
  const trimmed = s.replace(/[\\/]+$/, '');
  return nameWithoutExtension(trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1));
}
