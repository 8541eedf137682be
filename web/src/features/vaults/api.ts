// What this feature uses of the shell, in one place.
export {
  createVault,
  failureText,
  librarySwitch,
  openLocalVault,
  removeVaultFromLibrary,
  renameVaultDisplay,
  startDesktopVaultSwitch,
  useAppStore,
} from '../../workbench';
export { cancelActiveVaultSwitch as cancelActiveVaultSwitchForPanel } from '../../platform/vault';
