// The slot: opens the export panel (loaded on first use) for the note the
// editor handed over.
import { lazy, Suspense } from 'react';
import { useAppStore } from '../../../workbench';
import { documentTitle } from '../request';
import { EXPORT_AUTHOR, useExportPanel } from '../state';

const ExportPanel = lazy(() => import('./ExportPanel').then((m) => ({ default: m.ExportPanel })));

export function ExportPanelSlot() {
  const request = useExportPanel((s) => s.request);
  const vaultPath = useAppStore((s) => s.vaultPath);
  if (!request) return null;
  return (
    <Suspense fallback={null}>
      <ExportPanel
        markdown={request.markdown}
        title={documentTitle(request.markdown, request.path)}
        author={EXPORT_AUTHOR}
        vaultPath={vaultPath}
        currentFilePath={request.path}
        onClose={() => useExportPanel.getState().set({ request: null })}
      />
    </Suspense>
  );
}
