// A conversation bound to a project: the pill's binding lands in the file and comes
// back on opening, and a project-only turn sends the history from the epoch on, the
// project's scope, and works inside its members (a note outside it is refused and
// its text never reaches the service). Against the cloud stand-in and the native
// core on a temporary Vault.
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import { startCloudStandin, type CloudStandin } from '../../../../../tests/cloud-standin/standin.mjs';
import { initialFoundryState, useFoundryStore, type FoundryCapability } from '../../../platform/foundry';
import { initSanctumSet } from '../../../platform/private-domain';
import { projects as P, useAppStore, useCloudAccess, useMemoryPersona } from '../../../workbench';
import { loadPendingRunForChat } from '../flow/records';
import { createChatPanelController } from './controller';
import { epochAfterChange, historyForTurn } from './project';
import { NO_PROJECT, useChatStore } from './store';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const native = nativeHostBinary() !== null;
let vault = '';
let cloud: CloudStandin;
let projectId = '';

const obj = (properties: Record<string, unknown>, required: string[] = []) => ({ type: 'object', properties, required });
const CAPS: FoundryCapability[] = [
  { id: 'sarv.vault.read', execution_locus: 'client', side_effects: 'read', vault_aware: true, display: { summary: 'Read a note' },
    input_schema: obj({ path: { type: 'string', minLength: 1 } }, ['path']) },
  { id: 'sarv.vault.write', execution_locus: 'client', side_effects: 'write', vault_aware: true, display: { summary: 'Write a note' },
    input_schema: obj({ path: { type: 'string', minLength: 1 }, content: { type: 'string' } }, ['path', 'content']) },
];
const text = (content: string) => ({ type: 'text', content });
const answer = (s: string) => ({ status: 'done' as const, frames: [text(s)], result: { outcome: 'completed', response_text: s, tool_requests: [] } });
const asks = (...tool_requests: object[]) => ({
  status: 'requires_action' as const,
  frames: [text('Looking… ')],
  result: { outcome: 'requires_action', response_text: 'Looking… ', tool_requests },
});
const submissions = () =>
  cloud.log.filter((r) => r.method === 'POST' && r.url.includes('submit')).map((r) => JSON.parse(r.body) as { params: Record<string, unknown> });
type ToolResult = { call_id: string; result: { status: string; error?: { code: string } | null; output?: unknown } };
const fileText = () => readFileSync(join(vault, 'SARVOKETRA/history', useChatStore.getState().currentChatFilename!), 'utf8');

describe('project binding helpers', () => {
  it.each([
    ['bound, only: every non-empty message', ['p'], 'only', 3],
    ['bound, all memory', ['p'], 'all', 0],
    ['unbound', [], 'only', 0],
  ] as const)('epoch after a change: %s', (_n, ids, scope, want) => {
    expect(epochAfterChange([{ content: 'a' }, { content: ' ' }, { content: 'b' }, { content: 'c' }], [...ids], scope)).toBe(want);
  });
  it('sends the history from the epoch on only in a project-only turn', () => {
    const turn = { projectId: 'p', memberAbsPaths: [], scope: { kind: 'project' as const, projectId: 'p', documents: 0, attachments: 0, derivedDocuments: 0, missing: 0, blockedPrivate: 0 } };
    expect(historyForTurn([1, 2, 3], { ids: ['p'], scope: 'only', epoch: 2 }, turn)).toEqual([3]);
    expect(historyForTurn([1, 2, 3], { ids: ['p'], scope: 'only', epoch: 9 }, turn)).toEqual([]);
    expect(historyForTurn([1, 2, 3], { ids: ['p'], scope: 'all', epoch: 2 }, null)).toEqual([1, 2, 3]);
  });
});

describe.skipIf(!native)('a project-bound conversation on the stand-in and the native core', () => {
  beforeAll(async () => {
    vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-chat-project-')));
    mkdirSync(join(vault, 'Field'), { recursive: true });
    writeFileSync(join(vault, 'Field/Inside.md'), '# Inside\nThe river samples are from May.\n');
    writeFileSync(join(vault, 'Outside.md'), '# Outside\nCANARY-OUTSIDE-7731 salary figures.\n');
    startNativeHost([vault]);
    await initSanctumSet(vault);
    cloud = await startCloudStandin({ apiKey: 'project-key', frameIntervalMs: 0 });
    const made = await P.createProjectFromRelPaths(vault, 'Field study', ['Field/Inside.md'], 'pick', {});
    projectId = made.project!.id;
  });
  afterAll(async () => {
    await cloud?.close();
    await stopNativeHost();
    rmSync(vault, { recursive: true, force: true });
  });
  beforeEach(() => {
    cloud.reset();
    useFoundryStore.setState({ manifest: { ...initialFoundryState().manifest, capabilities: CAPS } });
    useAppStore.setState({ vaultPath: vault });
    useMemoryPersona.getState().applyMemoryPersona({ memoryMode: 'off', systemPrompt: '' });
    useCloudAccess.setState({ serverUrl: cloud.url, apiKey: cloud.apiKey });
    useChatStore.getState().setProjectBinding(NO_PROJECT);
    useChatStore.getState().newConversation();
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
  });

  it('moves a conversation into the project and answers only from its members', async () => {
    const panel = createChatPanelController();
    cloud.script(answer('Before the project.'));
    await panel.sendChatMessage('Earlier question');
    const filename = useChatStore.getState().currentChatFilename!;

    await panel.changeProjectBinding({ ids: [projectId], scope: 'only' });
    expect(fileText()).toContain(`user:projects:\n  - ${projectId}\nproject_history_epoch: 2\n---`);

    cloud.reset();
    cloud.script(
      asks(
        { call_id: 'c1', capability_id: 'sarv.vault.read', arguments: { path: 'Outside.md' } },
        { call_id: 'c2', capability_id: 'sarv.vault.read', arguments: { path: 'Field/Inside.md' } },
      ),
      answer('From the project: May.'),
    );
    await panel.sendChatMessage('When were the samples taken?');
    const [first, second] = submissions();
    // The messages before the move stay out; the request says it is a project turn.
    expect(first.params.history ?? []).toEqual([]);
    expect(String(first.params.system_prompt)).toContain(`Active project: Field study (${projectId}).`);
    const results = second.params.tool_results as ToolResult[];
    expect(results.find((r) => r.call_id === 'c1')?.result.error?.code).toBe('OutsideProjectBoundary');
    expect(JSON.stringify(results.find((r) => r.call_id === 'c2')?.result.output)).toContain('river samples');
    // Nothing of the note outside the project went out.
    expect(cloud.log.every((r) => !r.body.includes('CANARY-OUTSIDE-7731'))).toBe(true);
    const steps = useChatStore.getState().messages.at(-1)!.narrativeActions ?? [];
    expect(steps.length).toBeGreaterThan(0);
    expect(steps.every((s) => s.semantic?.scope === 'current_project')).toBe(true);

    // Opened again, the conversation is in the project with its epoch.
    useChatStore.getState().setProjectBinding(NO_PROJECT);
    useChatStore.getState().newConversation();
    await panel.openConversation(filename);
    expect(useChatStore.getState().projectBinding).toEqual({ ids: [projectId], scope: 'only', epoch: 2 });

    // "All memory" drops the epoch and the boundary: the whole history goes out again.
    await panel.changeProjectBinding({ ids: [projectId], scope: 'all' });
    expect(fileText()).toContain(`user:projects:\n  - ${projectId}\nproject_scope: all\n---`);
    cloud.reset();
    cloud.script(answer('Vault-wide.'));
    await panel.sendChatMessage('And elsewhere?');
    const [wide] = submissions();
    expect((wide.params.history as unknown[]).length).toBe(4);
    expect(String(wide.params.system_prompt)).not.toContain('<project_context>');
  });

  it('binds a new conversation in its first save and keeps the boundary with a paused write', async () => {
    const panel = createChatPanelController();
    await panel.changeProjectBinding({ ids: [projectId], scope: 'only' });
    cloud.script(asks({ call_id: 'w1', capability_id: 'sarv.vault.write', arguments: { path: 'Field/Notes.md', content: '# Notes\n' } }));
    await panel.sendChatMessage('Write the notes');
    expect(fileText()).toContain(`user:projects:\n  - ${projectId}\nproject_history_epoch: 0\n---`);
    const rel = `SARVOKETRA/history/${useChatStore.getState().currentChatFilename}`;
    const pending = await loadPendingRunForChat(vault, rel);
    expect(pending?.scope_snapshot?.boundProjectId).toBe(projectId);
    expect(pending?.scope_snapshot?.memberAbsPaths).toEqual([join(vault, 'Field/Inside.md')]);
  });

  it('bounds a turn of a project that no longer exists to nothing', async () => {
    const panel = createChatPanelController();
    const gone = 'proj-00000000-0000-4000-8000-000000000000';
    await panel.changeProjectBinding({ ids: [gone], scope: 'only' });
    cloud.script(asks({ call_id: 'r1', capability_id: 'sarv.vault.read', arguments: { path: 'Outside.md' } }), answer('Nothing here.'));
    await panel.sendChatMessage('Anything?');
    const results = submissions()[1].params.tool_results as ToolResult[];
    expect(results[0].result.error?.code).toBe('OutsideProjectBoundary');
    expect(cloud.log.every((r) => !r.body.includes('CANARY-OUTSIDE-7731'))).toBe(true);
  });
});
