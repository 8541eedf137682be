export * from './authority';
export * from './switch';
export * from './tree';
export { persistVaultRelocation } from './relocation';
export { fileService, repairPath, parseFrontmatter, frontmatterBlock, unquote } from './file-service';
export { resolveVaultMarkdownName, capabilityMessage, type ResolvedMarkdownName } from './names';
export {
  vaultFiles,
  vaultFs,
  VaultFileError,
  isRevisionConflict,
  isLinkRefused,
  isNotFound,
  bytesToBase64,
  base64ToBytes,
  type VaultText,
  type VaultWritten,
  type VaultEntry,
  type VaultStat,
} from './vault-files';
