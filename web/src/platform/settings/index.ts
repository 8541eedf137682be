// The settings layer: definitions, values, the runtime, the settings document
// and the look-and-language settings every window follows.
export * from './values';
export * from './definitions';
export * from './snapshot';
export * from './adapters';
export * from './runtime';
export * from './document';
export * from './appearance';
export * from './wire';
export * from './coordinator';
export * from './controllers';
export * from './language';
export * from './main-entry';
export * from './projection';
// The domain host and the maintenance kernel are built by the main entry from their
// own chunk; only their types are named here, so importing this layer loads neither.
export type * from './host';
export type * from './maintenance';
