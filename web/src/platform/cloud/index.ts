// The cloud service client: where the service is and how requests are signed,
// the table of its paths, the two stream readers, the task protocol every cloud
// task uses, and the chat-turn client.
export { DEFAULT_SERVER_URL, CloudConfigError, cloudBase, cloudUrl, cloudHeaders, cloudFetch, type CloudSettings, type CloudRequest } from './config';
export { CLOUD_PATHS, taskPaths, consumerResultAck } from './paths';
export { checkApiKey } from './check-key';
export { ChatTaskHttpError, RecoverableChatTaskError, isGoneResultError, type RecoverableChatTaskErrorInit } from './errors';
export { EventRecordParser, DataLineParser, readFrames, type FrameParser, type StreamFrame } from './stream';
export {
  TASK_STATUSES,
  submitTaskAsync,
  pollTask,
  decodeTaskSnapshot,
  attachTaskStream,
  fetchTaskResultBytes,
  fetchTaskResultJson,
  fetchTaskAux,
  cancelTask,
  type TaskStatus,
  type TaskFrame,
  type TaskSnapshot,
  type TitleWatchState,
  type SubmitTaskBody,
  type SubmitTaskAnswer,
  type ContextAtlasActivation,
} from './tasks';
export {
  CHAT_TURN_POLL_DEADLINE_MS,
  generateOrchestrationRunId,
  generateChatSessionId,
  generateStableEventId,
  submitChatTurnAsync,
  pollChatTask,
  attachChatStream,
  fetchChatResult,
  consumeChatResult,
  cancelChatTask,
  activateContextAtlas,
  streamChatTurnViaTask,
  type ChatTurnPayload,
  type ChatTurnResult,
  type SubmitChatTurnOptions,
  type StreamChatTurnOptions,
} from './chat-turn';
export {
  CHAT_TURN_TASK_ID,
  chatTurnRecovery,
  setChatTurnRecovery,
  type ChatTurnRecovery,
  type PendingChatTurnRecord,
  type PendingChatTurnPatch,
  type RecoveryState,
  type TitleWatchRequest,
  type TitleReadyHandler,
} from './recovery';
export { defaultIntervalMs, waitDefaultInterval, setCloudClock, cloudClock, setStreamIdleLimit, streamIdleLimit, type CloudClock } from './timing';
