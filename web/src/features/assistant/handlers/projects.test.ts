// The assistant's project tools against the real native core on a temporary Vault.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import { clearSanctumRoots, setSanctumRoots } from '../../../platform/private-domain';
import { createAndSaveProject, readMdProjects } from '../../../workbench/projects';
import { buildLocalCapabilityHandlers } from './handlers';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

let vault = '';
beforeAll(() => {
  vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-project-tools-')));
  if (nativeHostBinary()) startNativeHost([vault]);
  setSanctumRoots([join(vault, 'Private')], vault);
});
afterAll(async () => {
  clearSanctumRoots();
  await stopNativeHost();
  rmSync(vault, { recursive: true, force: true });
});

const put = (rel: string, text: string) => {
  mkdirSync(join(vault, rel, '..'), { recursive: true });
  writeFileSync(join(vault, rel), text);
};

describe.skipIf(!nativeHostBinary())('the project tools', () => {
  it('answers the assistant: an id that climbs reads nothing, a boundary is Vault-relative', async () => {
    const handlers = buildLocalCapabilityHandlers({ vaultPath: vault, settings: { serverUrl: '', apiKey: '' } });
    const call = (id: string, args: Record<string, unknown>) => handlers.get(id)!({ run_id: 'r', call_id: 'c', capability_id: id, arguments: args } as never, {} as never);
    const bad = await call('sarv.project.resolve', { project_id: '../x' });
    expect(bad).toMatchObject({ status: 'failed', error: { code: 'InvalidRequest' } });
    const climbing = await call('sarv.project.stamp', { project_id: 'proj-../../x', rel_paths: ['bound/n.md'], via: 'agent' });
    expect(climbing).toMatchObject({ status: 'failed', error: { code: 'InvalidRequest' } });
    put('bound/n.md', 'note');
    put('bound/f.pdf', 'pdf bytes');
    const p = await createAndSaveProject(vault, { title: 'Bound', now: '2026-04-01T00:00:00.000Z' });
    const stamped = await call('sarv.project.stamp', { project_id: p.id, rel_paths: ['bound/n.md', 'bound/f.pdf', 'Private/secret.md'], via: 'agent' });
    expect(stamped).toMatchObject({ status: 'ok', output: { added: 2, blocked_private: 1, stamped_md: ['bound/n.md'], ledger_files: ['bound/f.pdf'] } });
    const resolved = await call('sarv.project.resolve', { project_id: p.id });
    expect(resolved).toMatchObject({ status: 'ok', output: { project_id: p.id, members: { md: ['bound/n.md'], files: ['bound/f.pdf'] }, counts: { documents: 1, attachments: 1 } } });
    const un = await call('sarv.project.unstamp', { project_id: p.id, rel_paths: ['bound/n.md', 'bound/f.pdf'] });
    expect(un).toMatchObject({ status: 'ok', output: { removed: 2, missing: [] } });
    expect(readMdProjects(readFileSync(join(vault, 'bound/n.md'), 'utf8'))).toEqual([]);
  });
});
