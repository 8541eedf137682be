// The Files view of the sidebar.
import { registerSidebarView } from '../../workbench';
import { FilesView } from './components/FilesView';

registerSidebarView({ id: 'files', titleKey: 'sidebar.card_files_name', component: FilesView });
