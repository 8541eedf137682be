// Vault selection: the chooser shown while no Vault is open, and the library.
import { lazyPanel, registerSlot } from '../../workbench';
import { VaultSelector } from './components/VaultSelector';

registerSlot('vault-selector', VaultSelector);
// The library opens over the sidebar from its header: its code loads once the page is quiet after the first screen.
registerSlot('vault-library', lazyPanel(async () => (await import('./components/VaultLibraryPanel')).VaultLibraryPanel));
