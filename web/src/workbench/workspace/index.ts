export * from './store';
export * from './surfaces';
export { GLOBAL_HISTORY_LIMIT, TAB_HISTORY_LIMIT } from './tabs';
export type { TabHistory, TabState } from './tabs';
