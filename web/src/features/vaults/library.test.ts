import { describe, expect, it } from 'vitest';
import { renamedVaultList } from '../../workbench';

describe('renaming the Vault display name', () => {
  const list = [{ path: '/v/Notes', name: 'Notes' }, { path: '/v/Work', name: 'Work' }];
  it.each([
    ['a new name replaces only that entry', '/v/Work', '  Office  ', [{ path: '/v/Notes', name: 'Notes' }, { path: '/v/Work', name: 'Office' }]],
    ['an empty name changes nothing', '/v/Work', '   ', null],
    ['the same name changes nothing', '/v/Notes', ' Notes ', null],
    ['a case change is a change', '/v/Notes', 'notes', [{ path: '/v/Notes', name: 'notes' }, { path: '/v/Work', name: 'Work' }]],
    ['a Vault missing from the library joins it', '/v/Other', 'Elsewhere', [...list, { path: '/v/Other', name: 'Elsewhere' }]],
  ])('%s', (_, path, text, want) => {
    expect(renamedVaultList(list, path, text)).toEqual(want);
    expect(list[1].name).toBe('Work'); // the stored list is not changed in place
  });
});
