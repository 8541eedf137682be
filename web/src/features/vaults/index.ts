// Vault selection: the chooser shown while no Vault is open, and the library.
import { registerSlot } from '../../workbench';
import { VaultLibraryPanel } from './components/VaultLibraryPanel';
import { VaultSelector } from './components/VaultSelector';

registerSlot('vault-selector', VaultSelector);
registerSlot('vault-library', VaultLibraryPanel);
