// The artifact canvas as the editor shows it: its code is loaded when the first
// HTML page opens.
import { lazy, Suspense } from 'react';

const HtmlArtifactCanvas = lazy(() => import('./HtmlArtifactCanvas').then((m) => ({ default: m.HtmlArtifactCanvas })));

export function HtmlArtifactCanvasSlot({ filePath }: { filePath: string }) {
  return (
    <Suspense fallback={<p className="html-canvas__note">Reading the landed artifact…</p>}>
      <HtmlArtifactCanvas filePath={filePath} />
    </Suspense>
  );
}
