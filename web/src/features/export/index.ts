// Document export: notes to PDF and DOCX. The panel opens in the 'export-panel'
// slot when the editor hands a note over; executeDocumentExport is the one
// guarded operation behind it.
import { registerSlot } from '../../workbench';
import { ExportPanelSlot } from './components/ExportPanelSlot';
import './export.css';

registerSlot('export-panel', ExportPanelSlot);

