import { describe, expect, it } from 'vitest';
import { classifyError } from './classify';

describe('classifyError', () => {
  it.each([
    ['minisign: signature mismatch', 'signature', false],
    ['Untrusted comment tampered', 'signature', false],
    ['invalid update artifact', 'signature', false],
    ['write failed: No space left on device', 'disk', false],
    ['ENOSPC', 'disk', false],
    ['the update feed answered 404', 'server', true],
    ['HTTP 503 Service Unavailable', 'server', true],
    ['status 5034', 'unknown', true], // four digits are not a status code
    ['connection refused', 'network', true],
    ['operation timed out', 'network', true],
    ['could not resolve host', 'network', true],
    ['something odd', 'unknown', true],
    ['signature check failed with 404', 'signature', false], // first match wins
  ])('%j → %s', (message, kind, retriable) => {
    const e = classifyError(new Error(message));
    expect(e.kind).toBe(kind);
    expect(e.retriable).toBe(retriable);
    expect(e.messageKey).toBe(`ota.error_msg_${kind}`);
  });

  it('reads plain strings and objects the native side rejects with', () => {
    expect(classifyError('Network unreachable').kind).toBe('network');
    expect(classifyError({ code: 500 }).kind).toBe('server');
  });
});
