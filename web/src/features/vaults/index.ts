// Vault selection: the chooser shown while no Vault is open, and the library.
import { lazyComponent, registerSlot } from '../../workbench';
import { VaultSelector } from './components/VaultSelector';

registerSlot('vault-selector', VaultSelector);
// The library opens over the sidebar from its header: its code loads once the first screen is drawn.
registerSlot('vault-library', lazyComponent(async () => (await import('./components/VaultLibraryPanel')).VaultLibraryPanel));
