export * from './authority';
export * from './switch';
export * from './tree';
export { persistVaultRelocation } from './relocation';
