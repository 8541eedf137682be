// Projects: groups of Vault files the assistant answers from. The ledger, the
// membership of Markdown files and ledger members, and their resolution.
export * from './record';
export * from './paths';
export { readMdProjects, isCrystalText, withMdProjects, PROJECTS_KEY } from './markdown';
export * from './ledger';
export * from './membership';
export * from './resolve';
export * from './expand';
export * from './md-index';
export * from './sessions';
export * from './boundary';
export * from './manifest';
export * from './use-md-index';
