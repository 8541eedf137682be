import type { StepRef } from './refs';

// The eight kinds of step line.
export const STEP_KINDS = ['searched', 'read', 'wrote', 'deck', 'ran', 'rehydrated', 'distilled', 'refreshed'] as const;
export type StepKind = (typeof STEP_KINDS)[number];

// One step line as a conversation keeps it (its marker is written by the records).
export interface NarrativeSemantic {
  kind: StepKind;
  count?: number;
  name?: string;
  dropped?: number;
  onDevice: boolean;
  scope?: 'current_project' | 'previous_project';
  refs?: StepRef[];
}

export interface NarrativeAction {
  id: string;
  label?: string;
  meta?: string;
  semantic?: NarrativeSemantic;
  status: 'success' | 'error';
  detail?: string;
  afterContent: number;
}
