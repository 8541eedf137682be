import { mkdirSync, mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { setSanctumRoots } from '../../../platform/private-domain';
import { assemblePickedContext, composeUserMessage } from './context';
import type { SelectedItem } from './store';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

let vault = '';
const file = (rel: string, fileType: SelectedItem['fileType'] = 'md'): SelectedItem => ({ type: 'file', path: join(vault, rel), name: rel.split('/').pop()!, fileType });

beforeAll(() => {
  vault = mkdtempSync(join(tmpdir(), 'sv-pick-'));
  mkdirSync(join(vault, 'Private'));
  mkdirSync(join(vault, 'Notes'));
  writeFileSync(join(vault, 'Private/a.md'), 'secret a');
  writeFileSync(join(vault, 'Private/b.md'), 'secret b');
  writeFileSync(join(vault, 'Notes/plan.md'), '# Plan\nship it');
  writeFileSync(join(vault, 'Notes/other.md'), 'other');
  writeFileSync(join(vault, 'huge.pdf'), '');
  truncateSync(join(vault, 'huge.pdf'), 48 * 1024 * 1024 + 1);
  setSanctumRoots([join(vault, 'Private')], vault);
});
afterAll(() => rmSync(vault, { recursive: true, force: true }));

describe('picked context', () => {
  it('leaves out private and oversized files and says so in the message', async () => {
    const items = [file('Private/a.md'), file('Private/b.md'), file('huge.pdf', 'pdf'), file('Notes/plan.md')];
    const picked = await assemblePickedContext(items, 'gemini-3.5-flash');
    expect(picked.unsent).toEqual({ sanctum: 2, oversize: 1, unreadable: 0 });
    expect(picked.context).toContain('[plan.md]\n# Plan\nship it');
    expect(picked.context).not.toContain('secret');
    const message = composeUserMessage('What now?', items, picked.sentPaths, vault, picked.unsent);
    expect(message).toBe('[plan.md](<Notes/plan.md>)\nWhat now?\n<!-- sarvoketra:unsent sanctum:2,oversize:1 -->');
  });

  it('sends a note to a claude- model as a file and reads a folder without its private notes', async () => {
    const picked = await assemblePickedContext([file('Notes/plan.md')], 'claude-sonnet');
    expect(picked.files).toMatchObject([{ name: 'plan.md', type: 'md', mimeType: 'text/markdown' }]);
    const folder = await assemblePickedContext([{ type: 'folder', path: vault, name: 'Vault', fileType: 'other' }], 'x');
    expect(folder.context).toContain('[Folder: Vault]');
    expect(folder.context).toContain('### plan.md');
    expect(folder.context).not.toContain('secret');
    expect(folder.unsent.sanctum).toBe(2);
  });
});
