// The local handlers against the real native core (the headless command host) on a
// temporary Vault: derived safety arguments, the reference scan, the media budget
// and export verification.
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import { argumentsFingerprint, type CapabilityDescriptor, type HandlerCall } from './contract';
import { makeVaultContextEnricher, DerivationError } from './enricher';
import type { HandlerEnv } from './environment';
import { buildLocalCapabilityHandlers } from './handlers';
import { MediaAttachmentStore } from './media';
import { projectVaultReferences } from './references';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

const native = nativeHostBinary() !== null;
let vault = '';
let call = 0;

function files(tree: Record<string, string | Uint8Array>) {
  for (const [rel, body] of Object.entries(tree)) {
    mkdirSync(join(vault, rel, '..'), { recursive: true });
    writeFileSync(join(vault, rel), body);
  }
}

const read = (rel: string) => readFileSync(join(vault, rel), 'utf8');
const descriptor = (id: string): CapabilityDescriptor => ({ id, execution_locus: 'client', side_effects: 'write' });

function harness(extra: Partial<HandlerEnv> = {}) {
  const env: HandlerEnv = {
    vaultPath: vault,
    settings: { serverUrl: '', apiKey: '' },
    media: new MediaAttachmentStore(),
    readBytesForCloud: async (abs) => {
      if (abs.includes('/Private/')) return { kind: 'private' };
      try {
        return { kind: 'bytes', base64: readFileSync(abs).toString('base64') };
      } catch {
        return { kind: 'unreadable' };
      }
    },
    ...extra,
  };
  const enrich = makeVaultContextEnricher(env, (abs) => abs.includes('/Private/'));
  const handlers = buildLocalCapabilityHandlers(env);
  const run = async (id: string, args: Record<string, unknown>, opts: { run?: string; approvals?: HandlerCall['approvals']; callId?: string } = {}) => {
    const c: HandlerCall = { call_id: opts.callId ?? `c${++call}`, capability_id: id, arguments: args, run_id: opts.run ?? 'r1', step_n: 1, approvals: opts.approvals };
    const fields = await enrich(c, descriptor(id));
    const enriched = { ...c, arguments: { ...args, ...fields } };
    return { result: await handlers.get(id)!(enriched, descriptor(id)), args: enriched.arguments };
  };
  return { env, run };
}

describe.skipIf(!native)('local capability handlers on the native core', () => {
  beforeAll(async () => {
    vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-handlers-')));
    const host = startNativeHost([vault]);
    await host.call('cfp_begin_sanctum_rebind', { vaultPath: vault });
    await host.call('cfp_refresh_sanctum_roots', { vaultPath: vault, generation: 1 });
  });
  afterAll(async () => {
    await stopNativeHost();
    rmSync(vault, { recursive: true, force: true });
  });

  it('turns a create over an existing file into a replacement against the revision just read', async () => {
    files({ 'Daily/plan.md': 'old\n' });
    const { run } = harness();
    const { result, args } = await run('sarv.vault.write', { path: 'Daily/plan.md', content: 'new\n', operation: 'create_new', expected_revision: null });
    expect(args.operation).toBe('replace_existing');
    expect(args.expected_revision).toMatch(/^sha256:[0-9a-f]{64}$/);
    expect(result.status).toBe('ok');
    expect(read('Daily/plan.md')).toBe('new\n');
  });

  it('gives a new Markdown note the unique name the Vault’s name authority chooses', async () => {
    files({ 'Projects/Ideas.md': 'taken\n' });
    mkdirSync(join(vault, 'Inbox'));
    const { run } = harness();
    const { result, args } = await run('sarv.vault.write', { path: 'Inbox/Ideas.md', content: 'fresh\n', operation: 'create_new' });
    expect(args.operation).toBe('create_new');
    expect(args.path).not.toBe('Inbox/Ideas.md');
    expect(String(args.path)).toMatch(/^Inbox\/Ideas.+\.md$/);
    expect(result.error).toBeNull();
    expect(read('Projects/Ideas.md')).toBe('taken\n');
    expect(read(String(args.path))).toBe('fresh\n');
  });

  it('refuses a patch of a file this run has not read, and binds the read revision once it has', async () => {
    files({ 'patch-me.md': 'alpha beta\n' });
    const { run } = harness();
    const patch = { path: 'patch-me.md', hunks: [{ old_text: 'beta', new_text: 'gamma', expected_occurrences: 1 }], expected_revision: 'sha256:' + '0'.repeat(64) };
    await expect(run('sarv.vault.patch', patch, { run: 'unread' })).rejects.toBeInstanceOf(DerivationError);
    await run('sarv.vault.read', { path: 'patch-me.md' }, { run: 'reader' });
    const { result, args } = await run('sarv.vault.patch', patch, { run: 'reader' });
    expect(args.expected_revision).not.toBe(patch.expected_revision);
    expect(result.status).toBe('ok');
    expect(read('patch-me.md')).toBe('alpha gamma\n');
  });

  it('answers a stale revision with the native error, never a silent overwrite', async () => {
    files({ 'stale.md': 'one\n' });
    const { env, run } = harness();
    const handlers = buildLocalCapabilityHandlers(env);
    const r = await handlers.get('sarv.vault.write')!(
      { call_id: 'x', capability_id: 'sarv.vault.write', run_id: 'r', step_n: 1, arguments: { path: 'stale.md', content: 'two\n', operation: 'replace_existing', expected_revision: 'sha256:' + '1'.repeat(64), vault_context: { namespace: 'master' } } },
      descriptor('sarv.vault.write'),
    );
    expect(r.status).toBe('failed');
    expect(r.error?.code).toBeTruthy();
    expect(read('stale.md')).toBe('one\n');
    void run;
  });

  it('counts references before a rename and refuses one an ambiguous name could mean', async () => {
    files({
      'refs/Target.md': 'target\n',
      'refs/linker.md': '---\nconnections:\n  - refs/Target\n---\nSee [[refs/Target]] and [t](Target.md) and [web](https://x.org/Target.md).\n',
    });
    expect(await projectVaultReferences(vault, 'refs/Target.md')).toEqual({ complete: true, count: 3 });
    const { run } = harness();
    const { result, args } = await run('sarv.vault.rename', { path: 'refs/Target.md', new_name: 'Renamed.md', reference_policy: 'fail_if_referenced' });
    expect(args.vault_context).toMatchObject({ reference_check_complete: true, known_reference_count: 3, leave_unchanged_authorized: false });
    expect(args.expected_source_revision).toMatch(/^entry:/);
    expect(result.status).toBe('failed'); // the native side will not leave three links broken
    expect(result.error?.message).toMatch(/known path references/);
    files({ 'amb/Same.md': 'a\n', 'other/Same.md': 'b\n', 'amb/uses.md': 'see [[Same]]\n' });
    const scan = await projectVaultReferences(vault, 'amb/Same.md');
    expect(scan.complete).toBe(false);
    await expect(run('sarv.vault.rename', { path: 'amb/Same.md', new_name: 'Other.md' })).rejects.toThrow(/ambiguous/);
  });

  it('authorizes leaving references unchanged only with an approval of exactly those arguments', async () => {
    files({ 'lu/Note.md': 'n\n', 'lu/from.md': '[[lu/Note]]\n' });
    const { run } = harness();
    const model = { path: 'lu/Note.md', new_name: 'Moved.md', reference_policy: 'leave_unchanged' };
    const first = await run('sarv.vault.rename', model, { callId: 'k1' });
    expect(first.args.vault_context).toMatchObject({ leave_unchanged_authorized: false, known_reference_count: 1 });
    const approved = { ...first.args, vault_context: { ...(first.args.vault_context as object), leave_unchanged_authorized: true } };
    const approval = { run_id: 'r1', step_n: 1, call_id: 'k1', arguments_fingerprint: argumentsFingerprint(approved) };
    const second = await run('sarv.vault.rename', model, { callId: 'k1', approvals: [approval] });
    expect(second.args.vault_context).toMatchObject({ leave_unchanged_authorized: true });
    expect(second.result.status).toBe('ok');
    expect(second.result.semantic_note).toContain('1 known Markdown references');
  });

  it('moves with the derived source and destination revisions', async () => {
    files({ 'mv/a.md': 'a\n' });
    mkdirSync(join(vault, 'dest'), { recursive: true });
    const { run } = harness();
    const { result, args } = await run('sarv.vault.move', { source_path: 'mv/a.md', destination_parent: './', reference_policy: 'fail_if_referenced' });
    expect(args).toMatchObject({ destination_parent: '.', conflict_policy: 'fail' });
    expect(args.expected_destination_revision).toMatch(/^tree:/);
    expect(result.error).toBeNull();
    expect(read('a.md')).toBe('a\n');
  });

  it('keeps the media budget of a run and refuses hidden, private and empty files', async () => {
    files({
      'm/1.png': new Uint8Array([1, 2, 3]), 'm/2.png': new Uint8Array([1]), 'm/3.jpg': new Uint8Array([1]),
      'm/4.pdf': new Uint8Array([1]), 'm/5.mp3': new Uint8Array([1]), 'm/empty.png': new Uint8Array(),
      '.hidden/x.png': new Uint8Array([1]), 'Private/p.png': new Uint8Array([1]),
    });
    const { run } = harness();
    const codes = [];
    for (const p of ['m/empty.png', '.hidden/x.png', 'Private/p.png', '../x.png', 'm/1.png', 'm/2.png', 'm/3.jpg', 'm/4.pdf', 'm/5.mp3']) {
      const { result } = await run('sarv.vault.read_media', { path: p }, { run: 'media-run' });
      codes.push(result.status === 'ok' ? `ok:${(result.output as { mime_type: string }).mime_type}` : result.error!.code);
    }
    expect(codes).toEqual([
      'empty_file', 'SovereignDataViolation', 'SovereignDataViolation', 'InvalidRequest',
      'ok:image/png', 'ok:image/png', 'ok:image/jpeg', 'ok:application/pdf', 'attachment_budget_exhausted',
    ]);
  });

  it('sends no bytes through the real read gate while the private folders are not known', async () => {
    files({ 'gate/pic.png': new Uint8Array([1, 2]) });
    const { run } = harness({ readBytesForCloud: undefined });
    const { result } = await run('sarv.vault.read_media', { path: 'gate/pic.png' }, { run: 'gate-run' });
    expect(result).toMatchObject({ status: 'failed', output: null, error: { code: 'SovereignDataViolation' } });
  });

  it('narrows a listing to the project and refuses a read outside it', async () => {
    files({ 'pj/in.md': 'in\n', 'pj/out.md': 'out\n' });
    const { run } = harness({ scopeSource: { boundProjectId: 'proj-one', memberAbsPaths: [join(vault, 'pj/in.md')], snapshotAvailable: true } });
    const { result } = await run('sarv.vault.list', { directory: 'pj', limit: 1 });
    expect(result.output).toMatchObject({ has_more: false, next_cursor: null });
    expect((result.output as { entries: { path: string }[] }).entries.map((e) => e.path)).toEqual(['pj/in.md']);
    expect((await run('sarv.vault.read', { path: 'pj/out.md' })).result.error?.code).toBe('OutsideProjectBoundary');
    const noSnapshot = harness({ scopeSource: { boundProjectId: 'proj-one', memberAbsPaths: [], snapshotAvailable: false } });
    expect((await noSnapshot.run('sarv.vault.create_folder', { parent_path: '.', name: 'N' })).result.error?.code).toBe('BoundarySnapshotUnavailable');
  });

  it('exports only the document the user approved, word for word', async () => {
    files({ 'ex/report.md': '# Quarterly 报告\n\nBody.\n', 'ex/big.md': 'x\n'.repeat(524_289), 'Private/secret.md': 'canary\n' });
    const exported: unknown[] = [];
    const { run } = harness({ documentExport: async (a) => (exported.push(a), { path: '/out/report.pdf' }) });
    const request = { source: { source_ref: 'ex/report.md' }, format: 'pdf' };
    const { result, args } = await run('document.export', request);
    expect(args).toMatchObject({
      source: { kind: 'vault_document', title: 'Quarterly 报告', language: 'zh-CN', source_ref: 'ex/report.md' },
      render: { template: 'sovereign', paper_size: 'a4', raw_html_policy: 'reject' },
      delivery: { mode: 'save_file', suggested_basename: 'Quarterly 报告' },
    });
    expect(result).toMatchObject({ status: 'ok', output: { path: '/out/report.pdf' } });
    expect(exported).toHaveLength(1);
    await expect(run('document.export', { source: { source_ref: 'ex/big.md' }, format: 'pdf' })).rejects.toThrow(/1 MiB/);
    await expect(run('document.export', { source: { source_ref: 'Private/secret.md' }, format: 'pdf' })).rejects.toThrow(/Private/);
    // Edited between the card and the approval: the handler reads again and refuses.
    const { env } = harness({ documentExport: async () => exported.push('again') });
    const h = buildLocalCapabilityHandlers(env);
    writeFileSync(join(vault, 'ex/report.md'), '# Quarterly 报告\n\nBody, edited.\n');
    const late = await h.get('document.export')!({ call_id: 'e', capability_id: 'document.export', run_id: 'r', step_n: 1, arguments: args }, descriptor('document.export'));
    expect(late.status).toBe('failed');
    expect(exported).toHaveLength(1);
  });
});
