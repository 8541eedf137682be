// Document export: notes to PDF and DOCX. The panel opens in the 'export-panel'
// slot when the editor hands a note over; executeDocumentExport is the one
// guarded operation behind it.
import { registerService, registerSlot } from '../../workbench';
import { executeDocumentExport } from './capability';
import { ExportPanelSlot } from './components/ExportPanelSlot';
import './export.css';

registerSlot('export-panel', ExportPanelSlot);
// The assistant's document.export runs the same guarded operation.
registerService('document-export', (args, where) => executeDocumentExport(args as never, where));

