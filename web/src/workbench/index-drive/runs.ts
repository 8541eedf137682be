// The index drive's runs: the embedding store and its run, the full-text build, the
// crystal index and the isotope producer and drain. Their code loads when the per-Vault
// start begins (after the first screen) or when something asks one of them for work.
export * from './embedding';
export * from './crystal';
export * from './isotope';
