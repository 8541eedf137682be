export * from './settings-store';
export { MemoryStore } from './memory-store';
