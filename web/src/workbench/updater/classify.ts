// Maps an updater failure to what the toast shows and whether it is retried.
import { errorText } from '../../base/async';

export type UpdateErrorKind = 'signature' | 'disk' | 'server' | 'network' | 'unknown';

export interface UpdateError {
  kind: UpdateErrorKind;
  message: string;
  messageKey: string;
  retriable: boolean;
}

const RULES: { kind: UpdateErrorKind; test: (m: string) => boolean; message: string; retriable: boolean }[] = [
  {
    kind: 'signature',
    test: (m) => ['signature', 'minisign', 'untrusted', 'invalid update'].some((w) => m.includes(w)),
    message: 'Signature verification failed. Update aborted for your safety.',
    retriable: false,
  },
  {
    kind: 'disk',
    test: (m) => ['no space', 'disk full', 'enospc', 'not enough space'].some((w) => m.includes(w)),
    message: 'Not enough disk space. Free up space and try again.',
    retriable: false,
  },
  { kind: 'server', test: (m) => /\b[45]\d\d\b/.test(m), message: 'Update server unavailable. Retrying shortly.', retriable: true },
  {
    kind: 'network',
    test: (m) =>
      ['network', 'timeout', 'timed out', 'failed to fetch', 'load failed', 'connection', 'resolve'].some((w) => m.includes(w)),
    message: 'Network unavailable. Retrying shortly.',
    retriable: true,
  },
];

export function classifyError(error: unknown): UpdateError {
  const m = errorText(error).toLowerCase();
  for (const r of RULES) {
    if (r.test(m)) return { kind: r.kind, message: r.message, messageKey: `ota.error_msg_${r.kind}`, retriable: r.retriable };
  }
  return { kind: 'unknown', message: 'Update failed. Retrying shortly.', messageKey: 'ota.error_msg_unknown', retriable: true };
}

export const SESSION_EXPIRED: UpdateError = {
  kind: 'unknown',
  message: 'Update session expired. Please check for updates again.',
  messageKey: 'ota.error_msg_session_expired',
  retriable: false,
};
