// The privacy gate, the project scope and the handlers read one path the same way: every
// spelling of a Vault path (".", "..", doubled or trailing "/", "\", NFD text, absolute or
// relative) lands on the same Vault-relative form, so none of them can be talked past.
import fc from 'fast-check';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { vaultRelative } from '../../../base/paths';
import { clearSanctumRoots, isSanctumPath, setSanctumRoots } from '../../../platform/private-domain';
import { CAP_VAULT_CREATE_FOLDER, type CapabilityDescriptor } from './contract';
import { makeVaultContextEnricher } from './enricher';
import { projectScopeFilter } from './scope';

const VAULT = '/v';
const NFC = 'Ré';
const NFD = 'Re\u0301';
const PRIVATE = ['Private', `notes/${NFC}`];
const MEMBERS = ['notes/a.md', `notes/${NFC}/b.md`, 'Private/c.md', 'd.md'];

// The reference: NFC, "" and "." dropped, ".." folded; null once it climbs out of the Vault.
function expected(segs: string[]): string | null {
  const out: string[] = [];
  for (const s of segs.map((x) => x.normalize('NFC'))) {
    if (s === '' || s === '.') continue;
    if (s === '..') {
      if (out.length === 0) return null;
      out.pop();
    } else out.push(s);
  }
  return out.join('/');
}

const under = (rel: string, root: string) => rel === root || rel.startsWith(`${root}/`);

// A path as the model or a view might spell it, with the segments it stands for.
const spelled = fc
  .record({
    segs: fc.array(fc.constantFrom('notes', 'Private', NFC, NFD, 'a.md', 'b.md', 'c.md', 'd.md', '.', '..', ''), { maxLength: 6 }),
    lead: fc.constantFrom('', './', '/v/', '/v//', '\\v\\', '/v/../v/'),
    sep: fc.constantFrom('/', '//', '\\'),
    trail: fc.constantFrom('', '/', '//'),
  })
  // A relative spelling that would begin with a separator is written from "./".
  .map(({ segs, lead, sep, trail }) => ({ segs, text: (lead === '' && (segs.length === 0 || segs[0] === '') ? './' : lead) + segs.join(sep) + trail }));

describe('one reading of a path across the gate, the scope and the handlers', () => {
  beforeAll(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    setSanctumRoots(PRIVATE.map((r) => `${VAULT}/${r}`), VAULT);
  });
  afterAll(() => clearSanctumRoots());

  const scope = projectScopeFilter(VAULT, { boundProjectId: 'p', memberAbsPaths: MEMBERS.map((m) => `${VAULT}/${m}`), snapshotAvailable: true });
  const enrich = makeVaultContextEnricher({ vaultPath: VAULT, settings: { serverUrl: '', apiKey: '' } }, isSanctumPath);
  const descriptor: CapabilityDescriptor = { id: CAP_VAULT_CREATE_FOLDER, execution_locus: 'client', side_effects: 'write' };
  const namespaceOf = async (parent: string) => {
    const fields = await enrich({ call_id: 'c', capability_id: CAP_VAULT_CREATE_FOLDER, arguments: { parent_path: parent, name: 'n' }, run_id: 'r', step_n: 1 }, descriptor);
    return (fields.vault_context as { namespace: string }).namespace;
  };

  it('every spelling classifies, scopes and resolves as its folded form', async () => {
    await fc.assert(
      fc.asyncProperty(spelled, async ({ segs, text }) => {
        const rel = expected(segs);
        expect(vaultRelative(VAULT, text)).toBe(rel);
        // Outside the Vault (or climbing out of it) nothing is a member, and a relative path
        // the Vault cannot vouch for counts as private.
        const isPrivate = rel === null ? !text.startsWith('/') && !text.startsWith('\\') : PRIVATE.some((r) => under(rel, r));
        expect(isSanctumPath(text)).toBe(isPrivate);
        expect(scope.allows(text)).toBe(rel !== null && MEMBERS.includes(rel));
        expect(await namespaceOf(text)).toBe(isPrivate || rel === null ? 'sanctum' : 'master');
        if (rel !== null && rel !== '') {
          expect(scope.allowsParent(text)).toBe(MEMBERS.some((m) => m.startsWith(`${rel}/`)));
        }
      }),
      { numRuns: 400 },
    );
  });

  it.each([
    [`notes/${NFD}/b.md`, true, true],
    [`/v/notes/${NFD}/`, true, false],
    ['notes/x/../../Private/c.md', true, true],
    ['./Private//c.md/', true, true],
    ['notes/a.md/', false, true],
    ['/v/../w/Private/c.md', false, false],
    ['../v/Private/c.md', true, false],
  ])('%j: private %s, member %s', (path, isPrivate, member) => {
    expect(isSanctumPath(path)).toBe(isPrivate);
    expect(scope.allows(path)).toBe(member);
  });
});
