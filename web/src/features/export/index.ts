// Document export: notes to PDF and DOCX. The panel opens in the 'export-panel'
// slot when the editor hands a note over; executeDocumentExport is the one
// guarded operation behind it.
import { registerService, registerSlot } from '../../workbench';
import { executeDocumentExport } from './capability';
import { ExportPanelSlot } from './components/ExportPanelSlot';
import { useExportPanel } from './state';
import './export.css';

registerSlot('export-panel', ExportPanelSlot);
// The editor's "Export Document" opens the panel for its note.
registerService('document-export-dialog', (note) => useExportPanel.getState().set({ request: note }));
// The assistant's document.export runs the same guarded operation.
registerService('document-export', (args, where) => executeDocumentExport(args as never, where));

