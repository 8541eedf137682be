// What a chat turn keeps on the device so that it can be finished later: the
// pending chat-turn record, the continuity record of a turn waiting for a
// decision, and the title watches. The chat-turn client calls these hooks; the
// recovery module installs the real ones with `setChatTurnRecovery`. Until then
// they keep nothing (a turn interrupted then cannot be resumed after a restart).
import type { CloudSettings } from './config';
import type { StreamFrame } from './stream';

// The task name of a chat turn.
export const CHAT_TURN_TASK_ID = 'chat.turn';

export interface PendingChatTurnRecord {
  task_id: string;
  run_id: string | null;
  session_id: string | null;
  stable_event_id: string;
  step_n: number | null;
  submitted_at: string;
  capability: typeof CHAT_TURN_TASK_ID;
  schema_version: 3;
  user_message: string | null;
  display_content: string | null;
  chat_filename: string | null;
  vault_path: string | null;
}

export type RecoveryState = 'server_result_available' | 'client_safe_read' | 'local_committed';

export interface PendingChatTurnPatch {
  terminal_result_ref?: string;
  recovery_state?: RecoveryState;
  last_recovery_error?: string | null;
}

export interface TitleWatchRequest {
  taskId: string;
  sessionId: string;
  chatFilename: string;
  vaultPath: string;
  outputLanguage: string;
}

export type TitleReadyHandler = (frame: StreamFrame, watch: unknown) => boolean | Promise<boolean>;

export interface ChatTurnRecovery {
  registerTitleWatch(w: TitleWatchRequest): void;
  // True when the title watch of the task took the frame.
  offerTitleFrame(taskId: string, frame: StreamFrame): boolean;
  hasTitleWatch(taskId: string): boolean;
  removeTitleWatch(taskId: string): void;
  startTitleWatch(settings: CloudSettings, taskId: string, handler: TitleReadyHandler): void;
  savePendingChatTurn(record: PendingChatTurnRecord): void;
  updatePendingChatTurn(taskId: string, patch: PendingChatTurnPatch): void;
  clearPendingChatTurn(taskId: string): void;
  storeContinuity(taskId: string, record: unknown): Promise<void>;
  deleteContinuity(taskId: string): Promise<void>;
  // A run that ended (or was stopped) leaves nothing to resume: its continuity records
  // go, and the pending record when it is one of the run's.
  forgetRun(runId: string): Promise<void>;
}

const keepNothing: ChatTurnRecovery = {
  registerTitleWatch() {},
  offerTitleFrame: () => false,
  hasTitleWatch: () => false,
  removeTitleWatch() {},
  startTitleWatch() {},
  savePendingChatTurn() {},
  updatePendingChatTurn() {},
  clearPendingChatTurn() {},
  storeContinuity: async () => {},
  deleteContinuity: async () => {},
  forgetRun: async () => {},
};

let current: ChatTurnRecovery = keepNothing;

export function chatTurnRecovery(): ChatTurnRecovery {
  return current;
}

// Installs the recovery hooks; answers the function that puts the previous ones back.
export function setChatTurnRecovery(r: ChatTurnRecovery): () => void {
  const previous = current;
  current = r;
  return () => {
    current = previous;
  };
}
