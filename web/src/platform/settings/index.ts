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
export * from './host';
export * from './main-entry';
export * from './maintenance';
export * from './projection';
