// The card home of the sidebar and the Vault's name over it.
import './home.css';
import { registerSlot } from '../../workbench';
import { CardHome } from './components/CardHome';
import { VaultHeader } from './components/VaultHeader';

registerSlot('sidebar-home', CardHome);
registerSlot('vault-header', VaultHeader);
