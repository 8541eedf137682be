// The YAML reader and writer, loaded apart from the page's first script: many
// records are YAML, but none is read before a window's start-up has loaded it.
type YamlModule = typeof import('yaml');

let loaded: YamlModule | null = null;
let loading: Promise<YamlModule> | null = null;

export function loadYaml(): Promise<void> {
  loading ??= import('yaml').then(
    (m) => (loaded = m),
    (e: unknown) => {
      loading = null; // tried again on the next request
      throw e;
    },
  );
  return loading.then(() => undefined);
}

export function yamlLoaded(): boolean {
  return loaded !== null;
}

// The module, once `loadYaml` has settled; a read before that is a fault of the caller.
export function yamlModule(): YamlModule {
  if (!loaded) throw new Error('The YAML reader is used before it was loaded');
  return loaded;
}
