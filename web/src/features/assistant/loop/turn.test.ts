// @vitest-environment node
// Orchestrated turns scripted on the loopback cloud stand-in, acting through the
// real native core on a temporary Vault.
import { linkSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import { startCloudStandin, type CloudStandin } from '../../../../../tests/cloud-standin/standin.mjs';
import { initialFoundryState, useFoundryStore, type FoundryCapability } from '../../../platform/foundry';
import { designateSanctum, initSanctumSet } from '../../../platform/private-domain';
import type { HandlerEnv } from '../handlers/environment';
import { MediaAttachmentStore } from '../handlers/media';
import { decide } from './confirmation';
import { approveAfterRestart } from './restart';
import { runConduitTurn, type ConduitTurnOptions } from './turn';
import { assemblePickedContext } from '../chat-panel/context';
import type { LoopOutcome } from './loop';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const native = nativeHostBinary() !== null;
let vault = '';
let cloud: CloudStandin;

const obj = (properties: Record<string, unknown>, required: string[] = []) => ({ type: 'object', properties, required });
const MANIFEST: FoundryCapability[] = [
  { id: 'sarv.vault.list', execution_locus: 'client', side_effects: 'read', vault_aware: true, display: { summary: 'List a folder' },
    input_schema: obj({ directory: { type: 'string' }, depth: { type: 'integer' } }) },
  { id: 'sarv.vault.read', execution_locus: 'client', side_effects: 'read', vault_aware: true, display: { summary: 'Read a note' },
    input_schema: obj({ path: { type: 'string', minLength: 1 }, max_lines: { type: 'integer' } }, ['path']) },
  { id: 'sarv.vault.write', execution_locus: 'client', side_effects: 'write', vault_aware: true, display: { summary: 'Write a note' },
    input_schema: obj({ path: { type: 'string', minLength: 1 }, content: { type: 'string' }, operation: { type: 'string' },
      expected_revision: { type: ['string', 'null'] }, vault_context: obj({ namespace: { type: 'string' } }) }, ['path', 'content']) },
  // The manifest may not weaken a local capability: the floor keeps "write" and confirmation.
  { id: 'sarv.vault.append', execution_locus: 'client', side_effects: 'none', vault_aware: true,
    input_schema: obj({ path: { type: 'string' }, content: { type: 'string' } }, ['path', 'content']) },
];

const call = (n: number, id: string, args: Record<string, unknown>) => ({ call_id: `call_${n}`, capability_id: id, arguments: args });
const toolTurn = (...requests: ReturnType<typeof call>[]) => ({
  status: 'requires_action' as const, frames: [{ type: 'text', content: 'Working…' }],
  result: { outcome: 'requires_action', response_text: 'Working…', tool_requests: requests },
});
const finalTurn = (text: string) => ({ status: 'done' as const, frames: [{ type: 'text', content: text }], result: { outcome: 'completed', response_text: text, tool_requests: [] } });

const submissions = () =>
  cloud.log.filter((r) => r.method === 'POST' && r.url.includes('submit')).map((r) => JSON.parse(r.body) as { params: Record<string, unknown> });

function options(over: Partial<ConduitTurnOptions> = {}): ConduitTurnOptions {
  const env: HandlerEnv = { vaultPath: vault, settings: { serverUrl: cloud.url, apiKey: cloud.apiKey }, media: new MediaAttachmentStore() };
  return {
    settings: { serverUrl: cloud.url, apiKey: cloud.apiKey },
    capabilities: MANIFEST,
    env,
    run_id: 'f'.repeat(32),
    allowlist: ['sarv.vault.list', 'sarv.vault.read', 'sarv.vault.write', 'sarv.vault.append'],
    basePayload: () => ({ message: 'Plan my week', mode: 'velocity', requested_model: 'standin', vault_context: { namespace: 'master' } }),
    ...over,
  };
}

describe.skipIf(!native)('orchestrated turns on the stand-in and the native core', () => {
  beforeAll(async () => {
    vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-loop-')));
    startNativeHost([vault]);
    mkdirSync(join(vault, 'Private'));
    writeFileSync(join(vault, 'Private', 'diary.md'), 'CANARY-7f3a my private thoughts\n');
    writeFileSync(join(vault, 'plan.md'), '# Plan\n\nMonday: write.\n');
    await initSanctumSet(vault);
    await designateSanctum(vault, join(vault, 'Private'));
    await initSanctumSet(vault);
    cloud = await startCloudStandin({ apiKey: 'loop-key', frameIntervalMs: 0 });
  });
  afterAll(async () => {
    await cloud?.close();
    await stopNativeHost();
    rmSync(vault, { recursive: true, force: true });
  });
  beforeEach(() => {
    cloud.reset();
    useFoundryStore.setState(initialFoundryState());
  });

  it('carries every earlier result and stops at the step budget', async () => {
    cloud.script(...Array.from({ length: 13 }, (_, i) => toolTurn(call(i, 'sarv.vault.list', { directory: '.' }))));
    const out = await runConduitTurn(options());
    expect(out).toMatchObject({ kind: 'budget_exhausted', steps: 12 });
    const subs = submissions();
    expect(subs).toHaveLength(12);
    expect(subs.map((s) => ((s.params.tool_results as unknown[]) ?? []).length).slice(0, 3)).toEqual([0, 1, 2]);
    const tools = (subs[0].params.tools as { name: string; parameters: { properties: Record<string, unknown> } }[]).map((t) => t.name);
    expect(tools).toEqual(['sarv_vault_list', 'sarv_vault_read', 'sarv_vault_write', 'sarv_vault_append']);
    const write = (subs[0].params.tools as { name: string; parameters: { properties: Record<string, unknown> } }[])[2];
    expect(Object.keys(write.parameters.properties)).toEqual(['path', 'content']);

    cloud.reset();
    useFoundryStore.setState({ policy: { ...initialFoundryState().policy, orchestration: { max_steps_default: 20, max_steps_hard: 8 } } });
    cloud.script(...Array.from({ length: 9 }, (_, i) => toolTurn(call(i, 'sarv.vault.list', { directory: '.' }))));
    expect(await runConduitTurn(options({ run_id: 'e'.repeat(32) }))).toMatchObject({ kind: 'budget_exhausted', steps: 8 });
  });

  it('asks before a write, writes the approved bytes, and asks again when the arguments change', async () => {
    cloud.script(toolTurn(call(1, 'sarv.vault.write', { path: 'Weekly.md', content: '# Week\n' })), finalTurn('Saved your plan.'));
    const paused = await runConduitTurn(options());
    expect(paused.kind).toBe('paused');
    if (paused.kind !== 'paused') return;
    expect(paused.paused.awaiting).toMatchObject({ reason: 'write_side_effect', capability_id: 'sarv.vault.write' });
    expect(existsSync(join(vault, 'Weekly.md'))).toBe(false);

    // An approval of other arguments is stale.
    const stale = await runConduitTurn(options({
      approvals: [{ run_id: 'f'.repeat(32), step_n: 1, call_id: 'call_1', arguments_fingerprint: '{"path":"Other.md"}' }],
      start: { kind: 'resume', paused: paused.paused, decision: { approved: true } },
    }));
    expect(stale).toMatchObject({ kind: 'paused', paused: { awaiting: { reason: 'approval_stale' } } });

    const { decision, approval } = decide('f'.repeat(32), paused.paused, 'approve', 'chat.confirm_opt_write');
    const done = await runConduitTurn(options({ approvals: [approval!], start: { kind: 'resume', paused: paused.paused, decision } }));
    expect(done).toMatchObject({ kind: 'completed', response_text: 'Saved your plan.' });
    expect(readFileSync(join(vault, 'Weekly.md'), 'utf8')).toBe('# Week\n');
  });

  it('leaves the Vault byte for byte as it was when the user declines, and keeps the text in the chat', async () => {
    const before = readFileSync(join(vault, 'plan.md'));
    cloud.script(toolTurn(call(1, 'sarv.vault.write', { path: 'plan.md', content: 'overwritten\n' })));
    const paused = (await runConduitTurn(options({ run_id: 'd'.repeat(32) }))) as Extract<LoopOutcome, { kind: 'paused' }>;
    expect(paused.paused.awaiting.arguments).toMatchObject({ operation: 'replace_existing' });
    const { decision } = decide('d'.repeat(32), paused.paused, 'decline', 'chat.confirm_opt_no');
    const out = await runConduitTurn(options({ run_id: 'd'.repeat(32), start: { kind: 'resume', paused: paused.paused, decision } }));
    expect(out).toMatchObject({ kind: 'completed', response_text: 'overwritten\n', host_completion: 'declined_content' });
    expect(readFileSync(join(vault, 'plan.md')).equals(before)).toBe(true);
  });

  it('runs an approval after a restart alone, from the pending state', async () => {
    cloud.script(toolTurn(call(1, 'sarv.vault.write', { path: 'Restarted.md', content: 'after restart\n' })));
    const paused = (await runConduitTurn(options({ run_id: 'c'.repeat(32) }))) as Extract<LoopOutcome, { kind: 'paused' }>;
    const { decision, approval } = decide('c'.repeat(32), paused.paused, 'approve', 'chat.confirm_opt_write');
    const summary = await approveAfterRestart({
      capabilities: MANIFEST,
      env: options().env,
      runId: 'c'.repeat(32),
      stepN: paused.paused.step_n,
      request: { ...paused.paused.remaining[0], arguments: decision.effective_arguments! },
      approval: approval!,
      scopeSnapshot: null,
      allowlist: options().allowlist,
    });
    expect(summary).toMatchObject({ done: true, path: 'Restarted.md' });
    expect(readFileSync(join(vault, 'Restarted.md'), 'utf8')).toBe('after restart\n');
  });

  it('never sends private, hidden or outside content, and ends the turn at the private boundary', async () => {
    writeFileSync(join(vault, '.hidden.md'), 'CANARY-hidden\n');
    cloud.script(
      toolTurn(call(1, 'sarv.vault.read', { path: '../outside.md' })),
      toolTurn(call(2, 'sarv.vault.read', { path: 'Private/diary.md' })),
      finalTurn('never reached'),
    );
    const out = await runConduitTurn(options({ run_id: 'b'.repeat(32) }));
    expect(out.kind).toBe('sovereignty_blocked');
    const subs = submissions();
    expect(subs).toHaveLength(2);
    const results = subs[1].params.tool_results as { result: { status: string; error: { code: string } } }[];
    expect(results.map((r) => r.result.status)).toEqual(['failed']);
    // A hidden control file is refused by the core and ends the turn the same way.
    cloud.reset();
    cloud.script(toolTurn(call(3, 'sarv.vault.read', { path: '.hidden.md' })), finalTurn('never reached'));
    expect((await runConduitTurn(options({ run_id: '8'.repeat(32) }))).kind).toBe('sovereignty_blocked');
    expect(submissions()).toHaveLength(1);
    expect(cloud.recordedText()).not.toContain('CANARY-7f3a');
    expect(cloud.recordedText()).not.toContain('CANARY-hidden');
  });

  it('sends nothing of a private note or image through a hard link in a shared folder: read tools and picked context', async () => {
    const pixels = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.from('CANARY-pixels-41c2')]);
    writeFileSync(join(vault, 'Private', 'photo.png'), pixels);
    mkdirSync(join(vault, 'Shared'), { recursive: true });
    linkSync(join(vault, 'Private', 'diary.md'), join(vault, 'Shared', 'diary.md'));
    linkSync(join(vault, 'Private', 'photo.png'), join(vault, 'Shared', 'photo.png'));
    const media: FoundryCapability = { id: 'sarv.vault.read_media', execution_locus: 'client', side_effects: 'read', vault_aware: true,
      display: { summary: 'Read an image' }, input_schema: obj({ path: { type: 'string', minLength: 1 } }, ['path']) };
    cloud.script(
      toolTurn(call(1, 'sarv.vault.read', { path: 'Shared/diary.md' }), call(2, 'sarv.vault.read_media', { path: 'Shared/photo.png' }),
        call(3, 'sarv.vault.list', { directory: 'Shared' })),
      finalTurn('done'),
    );
    await runConduitTurn(options({ run_id: '7'.repeat(32), capabilities: [...MANIFEST, media], allowlist: [...options().allowlist!, 'sarv.vault.read_media'] }));
    const results = submissions().flatMap((s) => (s.params.tool_results as { result: { status: string } }[] | undefined) ?? []);
    expect(results.slice(0, 2).map((r) => r.result.status)).toEqual(['failed', 'failed']);

    // The same two files picked as context for a message.
    const picked = await assemblePickedContext(
      [
        { type: 'file', path: join(vault, 'Shared', 'diary.md'), name: 'diary.md', fileType: 'md' },
        { type: 'file', path: join(vault, 'Shared', 'photo.png'), name: 'photo.png', fileType: 'image' },
        { type: 'folder', path: join(vault, 'Shared'), name: 'Shared', fileType: 'other' },
      ],
      'standin',
      vault,
    );
    expect(picked.files).toEqual([]);
    expect(picked.unsent.unreadable).toBe(3);
    cloud.script(finalTurn('ok'));
    await runConduitTurn(options({ run_id: '6'.repeat(32), basePayload: () => ({ message: `${picked.context}\nhello`, files: picked.files, mode: 'velocity', requested_model: 'standin', vault_context: { namespace: 'master' } }) }));
    const recorded = cloud.recordedText();
    for (const leak of ['CANARY-7f3a', 'CANARY-pixels-41c2', pixels.toString('base64').slice(0, 16)]) expect(recorded).not.toContain(leak);
  });

  it('refuses a request for a capability the turn did not offer before anything runs', async () => {
    cloud.script(toolTurn(call(1, 'sarv.vault.list', { directory: '.' }), call(2, 'sarv.vault.move', { source_path: 'plan.md', destination_parent: 'x' })));
    await expect(runConduitTurn(options({ run_id: 'a'.repeat(32) }))).rejects.toThrow(/NotModelExposable/);
    expect(existsSync(join(vault, 'plan.md'))).toBe(true);
  });

  it('ends with capability_failed when an approved external call fails, and is not run again', async () => {
    const manifest = [...MANIFEST, { id: 'document.export', execution_locus: 'client', side_effects: 'external', input_schema: { type: 'object' } }];
    cloud.script(toolTurn(call(1, 'document.export', { source: { source_ref: 'plan.md' }, format: 'pdf' })), finalTurn('never reached'));
    const opts = options({ run_id: '7'.repeat(32), capabilities: manifest, allowlist: [...options().allowlist!, 'document.export'] });
    const paused = (await runConduitTurn(opts)) as Extract<LoopOutcome, { kind: 'paused' }>;
    expect(paused.paused.awaiting.reason).toBe('external_side_effect');
    const { decision, approval } = decide('7'.repeat(32), paused.paused, 'approve', 'chat.confirm_opt_continue');
    const out = await runConduitTurn({ ...opts, approvals: [approval!], start: { kind: 'resume', paused: paused.paused, decision } });
    expect(out).toMatchObject({ kind: 'capability_failed', capability_id: 'document.export' });
    expect(submissions()).toHaveLength(1);
  });

  it("adds the host's project stamp after a note the model created in a bound project", async () => {
    cloud.script(toolTurn(call(1, 'sarv.vault.write', { path: 'Stamped.md', content: 'new\n' })), finalTurn('done'));
    const env = { ...options().env, scopeSource: { boundProjectId: 'proj-one', memberAbsPaths: [], snapshotAvailable: true } };
    const opts = options({ run_id: '6'.repeat(32), env, allowlist: [...options().allowlist!, 'sarv.project.stamp'] });
    const paused = (await runConduitTurn(opts)) as Extract<LoopOutcome, { kind: 'paused' }>;
    const { decision, approval } = decide('6'.repeat(32), paused.paused, 'approve', 'chat.confirm_opt_write');
    expect(await runConduitTurn({ ...opts, approvals: [approval!], start: { kind: 'resume', paused: paused.paused, decision } })).toMatchObject({ kind: 'completed' });
    const results = submissions()[1].params.tool_results as { call_id: string; capability_id: string; provenance: { origin: string; parent_call_id?: string } }[];
    expect(results.map((r) => [r.capability_id, r.provenance.origin])).toEqual([['sarv.vault.write', 'provider'], ['sarv.project.stamp', 'host']]);
    expect(results[1]).toMatchObject({ call_id: 'call_1__host_project_stamp', provenance: { parent_call_id: 'call_1' } });
  });

  it('keeps the floor of a local capability the manifest tried to weaken', async () => {
    cloud.script(toolTurn(call(1, 'sarv.vault.append', { path: 'plan.md', content: 'more\n' })));
    const out = await runConduitTurn(options({ run_id: '9'.repeat(32) }));
    expect(out).toMatchObject({ kind: 'paused', paused: { awaiting: { reason: 'write_side_effect' } } });
  });
});
