// The engines several features share: the index drive, retrieval, the soul profile, the
// private domain and the cloud credentials. A feature reaches them through `engine(name)`
// at call time, never by importing their modules; a test swaps one (or a few of its
// operations) with `replaceEngine`, which hands back the function that puts it back.
import * as privateDomain from '../platform/private-domain';
import * as credentials from './credentials';
import * as indexDrive from './index-drive';
import * as retrieval from './retrieval';
import * as soul from './soul';

export interface Engines {
  'index-drive': typeof indexDrive;
  retrieval: typeof retrieval;
  soul: typeof soul;
  'private-domain': typeof privateDomain;
  credentials: typeof credentials;
}

// Module namespaces are live bindings, so reading them here is safe however the
// modules' import order falls.
const builtIn: Engines = {
  'index-drive': indexDrive,
  retrieval,
  soul,
  'private-domain': privateDomain,
  credentials,
};

const replaced = new Map<keyof Engines, Engines[keyof Engines]>();

export function engine<K extends keyof Engines>(name: K): Engines[K] {
  return (replaced.get(name) as Engines[K] | undefined) ?? builtIn[name];
}

// Puts `patch` over the engine's operations (the rest stay the built-in ones) until the
// returned function is called; replacing again stacks on the current one.
export function replaceEngine<K extends keyof Engines>(name: K, patch: Partial<Engines[K]>): () => void {
  const before = replaced.get(name) as Engines[K] | undefined;
  replaced.set(name, { ...(before ?? builtIn[name]), ...patch });
  return () => {
    if (before) replaced.set(name, before);
    else replaced.delete(name);
  };
}
