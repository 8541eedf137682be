// The soul profile: isotope consolidation, the injection pool and block, and the
// rules the Mirror page shows them by.
export * from './isotopes';
export { consolidateIsotopeBatch, isotopeIdFromPath, loadExistingIsotopes } from './consolidate';
export { getInjectablePool, getIsotopeInjection, loadIsotopeInjectionPool, readIsotopes, runIsotopeInjectionPool } from './pool';
