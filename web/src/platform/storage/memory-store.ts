// An in-memory KeyValueStore: the store of tests, and of a page with no store file.
import type { KeyValueStore } from './settings-store';

export class MemoryStore implements KeyValueStore {
  readonly values = new Map<string, unknown>();
  saves = 0;
  async get(key: string): Promise<unknown> {
    return this.values.get(key);
  }
  async set(key: string, value: unknown): Promise<void> {
    this.values.set(key, structuredClone(value));
  }
  async delete(key: string): Promise<void> {
    this.values.delete(key);
  }
  async save(): Promise<void> {
    this.saves++;
  }
  async entries(): Promise<[string, unknown][]> {
    return [...this.values].map(([k, v]) => [k, structuredClone(v)]);
  }
  async reload(): Promise<void> {
    // nothing lies behind the map
  }
}
