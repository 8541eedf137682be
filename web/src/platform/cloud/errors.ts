// Errors of the task protocol that callers tell apart by name and fields.

export class ChatTaskHttpError extends Error {
  readonly status: number;
  readonly code: string | null;
  constructor(message: string, status: number, code: string | null) {
    super(message);
    this.name = 'ChatTaskHttpError';
    this.status = status;
    this.code = code;
  }
}

export interface RecoverableChatTaskErrorInit {
  taskId: string;
  resultRef?: string | null;
  terminalResultVerified?: boolean;
  preserveDeliveredText?: boolean;
  cause?: unknown;
}

// A turn that could not be settled now but can be finished later from the pending record.
export class RecoverableChatTaskError extends Error {
  readonly taskId: string;
  readonly resultRef: string | null;
  readonly terminalResultVerified: boolean;
  readonly preserveDeliveredText: boolean;
  declare readonly cause?: unknown;
  constructor(message: string, init: RecoverableChatTaskErrorInit) {
    super(message);
    this.name = 'RecoverableChatTaskError';
    this.taskId = init.taskId;
    this.resultRef = init.resultRef ?? null;
    this.terminalResultVerified = init.terminalResultVerified ?? false;
    this.preserveDeliveredText = init.preserveDeliveredText ?? false;
    if (init.cause !== undefined) Object.defineProperty(this, 'cause', { value: init.cause, enumerable: false });
  }
}

const GONE_CODES = new Set(['RESULT_EXPIRED', 'RESULT_CONSUMED', 'TASK_NOT_FOUND']);

// A stored result that is gone for good (expired, already consumed, or no such task).
export function isGoneResultError(e: unknown): boolean {
  return e instanceof ChatTaskHttpError && (e.status === 404 || e.status === 410) && e.code !== null && GONE_CODES.has(e.code);
}
