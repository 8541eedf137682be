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
