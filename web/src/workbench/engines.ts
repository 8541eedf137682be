// The engines several features share: the index drive, retrieval, the soul profile, the
// private domain and the cloud credentials. A feature reaches them through `engine(name)`
// at call time, never by importing their modules; a test swaps one (or a few of its
// operations) with `replaceEngine`, which hands back the function that puts it back.
// Retrieval and the soul profile are first needed well after the first screen (a search,
// a chat turn, the Mirror, the per-Vault start): their code loads when one is asked for,
// through `loadEngine(name)`.
import * as privateDomain from '../platform/private-domain';
import * as credentials from './credentials';
import * as indexDrive from './index-drive';
import type * as retrieval from './retrieval';
import type * as soul from './soul';

export interface Engines {
  'index-drive': typeof indexDrive;
  retrieval: typeof retrieval;
  soul: typeof soul;
  'private-domain': typeof privateDomain;
  credentials: typeof credentials;
}
type LoadedEngine = 'retrieval' | 'soul';
type PresentEngine = Exclude<keyof Engines, LoadedEngine>;

// Module namespaces are live bindings, so reading them here is safe however the
// modules' import order falls.
const builtIn: { [K in PresentEngine]: Engines[K] } = {
  'index-drive': indexDrive,
  'private-domain': privateDomain,
  credentials,
};
const loaders: { [K in LoadedEngine]: () => Promise<Engines[K]> } = {
  retrieval: () => import('./retrieval'),
  soul: () => import('./soul'),
};
const loading = new Map<LoadedEngine, Promise<Engines[LoadedEngine]>>();

// The replacements of each engine, the latest last.
const patches = new Map<keyof Engines, object[]>();

const withPatches = <K extends keyof Engines>(name: K, base: Engines[K]): Engines[K] => {
  const stack = patches.get(name);
  return stack?.length ? (Object.assign({}, base, ...stack) as Engines[K]) : base;
};

export function engine<K extends PresentEngine>(name: K): Engines[K] {
  return withPatches(name, builtIn[name] as Engines[K]);
}

// Any engine, loading its code first when it is one of those loaded on demand.
export async function loadEngine<K extends keyof Engines>(name: K): Promise<Engines[K]> {
  if (name in builtIn) return engine(name as PresentEngine) as Engines[K];
  const lazy = name as LoadedEngine;
  let p = loading.get(lazy);
  if (!p) {
    p = loaders[lazy]();
    loading.set(lazy, p);
    p.catch(() => loading.delete(lazy));
  }
  return withPatches(name, (await p) as Engines[K]);
}

// Puts `patch` over the engine's operations (the rest stay the built-in ones) until the
// returned function is called; replacing again stacks on the current one.
export function replaceEngine<K extends keyof Engines>(name: K, patch: Partial<Engines[K]>): () => void {
  const stack = patches.get(name) ?? [];
  stack.push(patch);
  patches.set(name, stack);
  return () => {
    const i = stack.lastIndexOf(patch);
    if (i >= 0) stack.splice(i, 1);
  };
}
