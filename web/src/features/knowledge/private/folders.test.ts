import { describe, expect, it } from 'vitest';
import { displayRoot, eligibleFolders } from './folders';

describe('folders offered for sealing', () => {
  const folders = ['Inbox', 'Journal', 'Journal/2025', 'Journal/2025/May', 'Work', 'Work/Clients'];
  const cases: [string, string[], string, string[]][] = [
    ['everything without roots', [], '', folders],
    ['not a root nor below it', ['/v/Journal/2025'], '', ['Inbox', 'Journal', 'Work', 'Work/Clients']],
    ['a root written with a trailing separator', ['/v/Work/'], '', ['Inbox', 'Journal', 'Journal/2025', 'Journal/2025/May']],
    ['the filter matches the folder name without case', [], 'CLI', ['Work/Clients']],
    ['the filter does not match parent names', [], 'journal', ['Journal']],
    ['nothing when the whole Vault is private', ['/v'], '', []],
  ];
  it.each(cases)('%s', (_name, roots, filter, expected) => {
    expect(eligibleFolders(folders, '/v', roots, filter)).toEqual(expected);
  });

  it('shows roots relative to the Vault, "/" for the Vault itself', () => {
    expect(displayRoot('/v/', '/v')).toBe('/');
    expect(displayRoot('/v', '/v/Work/Clients')).toBe('Work/Clients');
    expect(displayRoot('/v', '/elsewhere')).toBe('/elsewhere');
  });
});
