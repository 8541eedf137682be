// Types of the cloud stand-in for the interface's tests.
export interface StandinFrame {
  type?: string;
  [key: string]: unknown;
}

export interface StandinScenario {
  frames?: StandinFrame[];
  status?: 'done' | 'failed' | 'requires_action' | 'cancelled';
  errorMessage?: string;
  result?: unknown;
  resultRef?: string | null;
  resultGone?: 'RESULT_EXPIRED' | 'RESULT_CONSUMED' | 'TASK_NOT_FOUND';
  resultBase64?: string;
  resultContentType?: string;
  terminalFrame?: boolean;
  frameIntervalMs?: number;
  stuck?: boolean;
  dropStreamAtSeq?: number;
  dropMode?: 'drop' | 'end';
  duplicateFrames?: boolean;
  reorder?: boolean;
  heartbeatMs?: number;
  silentStream?: boolean;
  crlf?: boolean;
  titleWatch?: { status: string; expires_at?: string | number | null };
  aux?: Record<string, string>;
  // The result of an "image.generate" task (a tiny PNG when nothing is given).
  image?: { bytes?: string; size?: number; mime?: string; meta?: Record<string, unknown>; declaredLength?: number };
}

export interface StandinRequest {
  method: string;
  url: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}

export interface CloudStandin {
  url: string;
  port: number;
  /** "https://localhost:<port>" when started with `presentationTls`, else null. */
  presentationBase: string | null;
  apiKey: string;
  controlToken: string;
  log: StandinRequest[];
  tasks: Map<string, { id: string; submission: Record<string, unknown>; consumed: boolean; cancelled: boolean }>;
  script(...scenarios: (StandinScenario | StandinScenario[])[]): void;
  failNext(counts: Partial<Record<'submit' | 'poll' | 'stream' | 'result', number>>, answer?: { status: number; body: unknown }): void;
  route(
    method: string,
    path: string,
    fn: (req: { body: unknown; query: URLSearchParams; headers: Record<string, unknown> }) => { status?: number; body?: unknown } | Promise<{ status?: number; body?: unknown }>,
  ): void;
  reset(): void;
  recordedText(): string;
  close(): Promise<void>;
}

export const STANDIN_MODEL_ID: string;
export const STANDIN_MANIFEST: { capabilities: Record<string, unknown>[]; count: number; protocol_version: string; generated_at: string };
export function bagOfWordsVector(text: string): number[];
export function startCloudStandin(opts?: { apiKey?: string; port?: number; maxRequests?: number; lifetimeMs?: number; frameIntervalMs?: number; imageGenerate?: boolean; projectTools?: boolean; presentationTls?: { key: string; cert: string } }): Promise<CloudStandin>;
export const IMAGE_ACCEPTANCE: Record<string, unknown>;
export function testPng(w?: number, h?: number, a?: number[], b?: number[]): Buffer;
