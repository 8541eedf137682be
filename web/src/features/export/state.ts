// The export panel's store: the note handed over, the chosen format, template and paper, and the run.
import { create } from 'zustand';
import type { ExportHandOff } from '../../workbench';
import type { ExportStage } from './capability';
import type { ExportFormat } from './request';
import type { PaperSize, TemplateId } from './templates';

// The author written into exported documents: a value of the build.
export const EXPORT_AUTHOR: string =
  (import.meta as unknown as { env?: Record<string, string | undefined> }).env?.VITE_SARVOKETRA_EXPORT_AUTHOR || 'Sarvoketra';

export type RunState =
  | { kind: 'idle' }
  | { kind: 'running'; stage: ExportStage }
  | { kind: 'saved'; filename: string; pages: number | null }
  | { kind: 'cancelled' }
  | { kind: 'failed'; message: string };

interface ExportPanelState {
  request: ExportHandOff | null; // the note the editor handed over; the panel is open while set
  format: ExportFormat;
  template: TemplateId;
  paperSize: PaperSize;
  run: RunState;
  set(patch: Partial<Pick<ExportPanelState, 'request' | 'format' | 'template' | 'paperSize' | 'run'>>): void;
}

export const useExportPanel = create<ExportPanelState>((set) => ({
  request: null,
  format: 'pdf',
  template: 'sovereign',
  paperSize: 'a4',
  run: { kind: 'idle' },
  set: (patch) => set(patch),
}));
