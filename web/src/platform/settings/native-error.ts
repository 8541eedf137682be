import { isPlainRecord } from './values';

// The code a native refusal carries (a bare code, or a record or error that names one).
export function nativeErrorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (isPlainRecord(e)) {
    for (const k of ['code', 'error', 'message']) if (typeof e[k] === 'string') return e[k] as string;
  }
  return String(e);
}
