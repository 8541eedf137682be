// The settings layer: definitions, values, the runtime, the settings document
// and the look-and-language settings every window follows.
export * from './values';
export * from './definitions';
export * from './snapshot';
export * from './adapters';
export { SAVE_FAILED_MESSAGE } from './messages';
export * from './document';
export * from './appearance';
export * from './wire';
export * from './coordinator';
export * from './controllers';
export * from './language';
export * from './main-entry';
export * from './projection';
// The settings runtime, the domain host and the maintenance kernel load with the code that
// builds them (the main entry's gateway chunk, the persona domain); only their types are
// named here, so importing this layer loads none of them.
export type * from './runtime';
export type * from './host';
export type * from './maintenance';
