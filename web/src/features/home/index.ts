// The card home of the sidebar.
import { registerSlot } from '../../workbench';
import { CardHome } from './components/CardHome';

registerSlot('sidebar-home', CardHome);
