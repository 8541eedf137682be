// Document export: notes to PDF and DOCX. The panel opens in the 'export-panel'
// slot when the editor hands a note over; executeDocumentExport is the one
// guarded operation behind it. Its code (the DOCX writer and the page layout
// library) loads when first used.
import { lazyPanel, registerService, registerSlot } from '../../workbench';
import { useExportPanel } from './state';
import './export.css';

registerSlot('export-panel', lazyPanel(() => import('./components/ExportPanelSlot').then((m) => m.ExportPanelSlot)));
// The editor's "Export Document" opens the panel for its note.
registerService('document-export-dialog', (note) => useExportPanel.getState().set({ request: note }));
// The assistant's document.export runs the same guarded operation.
registerService('document-export', async (args, where) => (await import('./capability')).executeDocumentExport(args as never, where));

