// The artifact canvas as the editor shows it: its code is loaded when the first
// HTML page opens.
import { lazy, Suspense } from 'react';
import { useT } from '../../../platform/i18n';

const HtmlArtifactCanvas = lazy(() => import('./HtmlArtifactCanvas').then((m) => ({ default: m.HtmlArtifactCanvas })));

export function HtmlArtifactCanvasSlot({ filePath }: { filePath: string }) {
  const t = useT();
  return (
    <Suspense fallback={<p className="html-canvas__note">{t('chat.html_reading')}</p>}>
      <HtmlArtifactCanvas filePath={filePath} />
    </Suspense>
  );
}
