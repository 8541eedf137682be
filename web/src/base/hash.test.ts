import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { vaultHash } from './hash';

describe('vaultHash', () => {
  it.each([
    ['abc', '375fut'],
    ['', (5381).toString(36)],
  ])('%j hashes to %s', (text, want) => {
    expect(vaultHash(text)).toBe(want);
  });

  it('separates two spellings of one Vault root', () => {
    expect(vaultHash('/home/u/Vault')).not.toBe(vaultHash('/home/u/Vault/'));
    expect(vaultHash('/home/u/Vault')).not.toBe(vaultHash('/home/u/vault'));
  });

  it('is a base-36 text of an unsigned 32-bit value for any string', () => {
    fc.assert(
      fc.property(fc.string({ unit: 'binary' }), (s) => {
        const n = parseInt(vaultHash(s), 36);
        return /^[0-9a-z]+$/.test(vaultHash(s)) && n >= 0 && n < 2 ** 32;
      }),
    );
  });
});
