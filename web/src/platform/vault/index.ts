export * from './authority';
export * from './switch';
export * from './tree';
export { persistVaultRelocation } from './relocation';
export { fileService, repairPath, parseFrontmatter, frontmatterBlock, unquote } from './file-service';
export { resolveVaultMarkdownName, capabilityMessage, type ResolvedMarkdownName } from './names';
