// The eight kinds of step line.
export const STEP_KINDS = ['searched', 'read', 'wrote', 'deck', 'ran', 'rehydrated', 'distilled', 'refreshed'] as const;
export type StepKind = (typeof STEP_KINDS)[number];
