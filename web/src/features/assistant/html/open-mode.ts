// How the next artifact canvas opens: the chat's cards ask for "preview" or
// "source" before they open the page in a tab; the canvas takes the request when it
// opens that page, or follows the event when it already shows it.
export type HtmlArtifactOpenMode = 'preview' | 'source';
export const OPEN_MODE_EVENT = 'sarvoketra:html-artifact-open-mode';
export const QUALITY_UPDATED_EVENT = 'sarvoketra:html-artifact-quality-updated';

let pending: { path: string; mode: HtmlArtifactOpenMode } | null = null;

export function requestHtmlArtifactOpenMode(path: string, mode: HtmlArtifactOpenMode): void {
  pending = { path, mode };
  window.dispatchEvent(new CustomEvent(OPEN_MODE_EVENT, { detail: { path, mode } }));
}

// The request for `path` without taking it (a view reads it while it first renders).
export function pendingHtmlArtifactOpenMode(path: string): HtmlArtifactOpenMode | null {
  return pending?.path === path ? pending.mode : null;
}

export function consumeHtmlArtifactOpenMode(path: string): HtmlArtifactOpenMode | null {
  if (pending?.path !== path) return null;
  const { mode } = pending;
  pending = null;
  return mode;
}
