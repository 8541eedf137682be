import { describe, expect, it } from 'vitest';
import { deriveProducedArtifact } from './artifact';
import { resultFromNativeRejection } from './contract';
import { cleanReferenceValue, ledgerPaths, normalizeVaultTarget } from './references';

const rev = 'sha256:' + 'a'.repeat(64);

describe('deriveProducedArtifact', () => {
  it.each([
    ['a created note', { path: 'n.md', disposition: 'created', new_revision: rev }, { content: 'x' },
      { path: 'n.md', operation: 'create_new', kind: 'document', content: 'x', revision: rev, autoReveal: true, pushCard: true }],
    ['a replacement', { path: 'n.md', disposition: 'replaced', new_revision: rev }, {},
      { operation: 'replace_existing', pushCard: false, autoReveal: true }],
    ['an append keeps the call’s operation', { path: 'n.md', disposition: 'appended', new_revision: rev }, { operation: 'append_existing' },
      { operation: 'append_existing', pushCard: false }],
    ['a patch', { path: 'p.md', committed: true, new_revision: rev, hunks_applied: 2 }, {},
      { operation: 'patch_existing', kind: 'document', pushCard: false, autoReveal: true, revision: rev }],
    ['a deck', { deck_path: 'd/deck.json' }, {}, { kind: 'deck', operation: '', pushCard: true, autoReveal: false }],
    ['saved audio by extension', { saved_path: 'a/talk.M4A' }, {}, { kind: 'audio' }],
    ['an artifact of unknown type', { artifact_path: 'x.bin' }, {}, { kind: 'other' }],
  ])('%s', (_name, output, args, expected) => {
    expect(deriveProducedArtifact(output, args)).toMatchObject(expected);
  });

  it('gives nothing for outputs that name no file', () => {
    expect(deriveProducedArtifact({ entries: [] })).toBeNull();
    expect(deriveProducedArtifact(null)).toBeNull();
  });
});

describe('native rejections', () => {
  it('maps capability errors, keeps an indeterminate publication as partial with its receipt, rethrows the rest', () => {
    expect(resultFromNativeRejection({ error_code: 'RevisionMismatch', message: 'm' })).toEqual({
      status: 'failed', output: null, error: { code: 'RevisionMismatch', message: 'm' },
    });
    const details = { commit_state: 'indeterminate', retry_safe: false, receipt: { path: 'a.md' } };
    const r = resultFromNativeRejection({ error_code: 'AdapterError', message: 'm', details });
    expect(r).toMatchObject({ status: 'partial', output: { path: 'a.md' }, error: { code: 'AdapterError', details } });
    expect(r.semantic_note).toMatch(/do not retry/);
    expect(() => resultFromNativeRejection('bridge down')).toThrow();
  });
});

describe('reference values', () => {
  it.each([
    ['<My Note.md>', 'My Note.md'],
    ['Note|alias', 'Note'],
    ['Note#Heading', 'Note'],
    ['#local', null],
    ['https://example.org/a.md', null],
    ['mailto:x@y', null],
    ['My%20Note.md', 'My Note.md'],
    ['%E0%A4%A', '%E0%A4%A'],
    ['  ', null],
  ])('%j → %j', (raw, want) => expect(cleanReferenceValue(raw)).toBe(want));

  it('folds dot segments and refuses to climb above the Vault', () => {
    expect(normalizeVaultTarget('/a/./b/../c.md')).toBe('a/c.md');
    expect(normalizeVaultTarget('a/../../x')).toBeNull();
  });

  it('reads member paths and provenance keys from a project ledger', () => {
    const ledger = 'id: proj-x\nmembers:\n  files:\n    - a/one.md\n    - path: "b/two.pdf"\n  md: []\nprovenance:\n  "a/one.md":\n    via: user\n  c/three.md:\n    via: agent\n';
    expect(ledgerPaths(ledger)).toEqual(['a/one.md', 'b/two.pdf', 'a/one.md', 'c/three.md']);
  });
});
