// The model's recall against the real native core on a temporary Vault, with the query
// embedded by the loopback cloud stand-in.
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { bagOfWordsVector, startCloudStandin, type CloudStandin } from '../../../../../tests/cloud-standin/standin.mjs';
import { invokeRaw, nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';
import { initSanctumSet } from '../../../platform/private-domain';
import type { HandlerCall } from './contract';
import { buildLocalCapabilityHandlers } from './handlers';
import { MediaAttachmentStore } from './media';

// Every native command the handler sends, as it sent it.
const sent = vi.hoisted(() => [] as { cmd: string; args: Record<string, unknown> }[]);
vi.mock('../../../platform/ipc/bridge', async () => {
  const host = await import('../../../../test-support/native-host');
  return {
    ...host,
    invokeRaw: (cmd: string, args: Record<string, unknown> = {}) => {
      sent.push({ cmd, args });
      return host.invokeRaw(cmd, args);
    },
  };
});

const native = nativeHostBinary() !== null;
let vault = '';
let cloud: CloudStandin;

describe.skipIf(!native)("the model's recall", () => {
  beforeAll(async () => {
    vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-recall-')));
    startNativeHost([vault]);
    writeFileSync(join(vault, 'garden.md'), '# Garden\n\nTomatoes need sun.\n');
    await invokeRaw('embedding_open_vault', { vaultPath: vault });
    await invokeRaw('search_build_index', { vaultPath: vault });
    await invokeRaw('crystal_index_open_vault', { vaultPath: vault });
    await initSanctumSet(vault);
    cloud = await startCloudStandin({ apiKey: 'recall-key' });
  });
  afterAll(async () => {
    await cloud?.close();
    await stopNativeHost();
    rmSync(vault, { recursive: true, force: true });
  });

  const recall = (args: Record<string, unknown>) => {
    const handlers = buildLocalCapabilityHandlers({ vaultPath: vault, settings: { serverUrl: cloud.url, apiKey: cloud.apiKey }, media: new MediaAttachmentStore() });
    const call: HandlerCall = { call_id: 'c1', capability_id: 'sarv.cognitive.recall', arguments: args, run_id: 'r1', step_n: 1 };
    return handlers.get('sarv.cognitive.recall')!(call, { id: 'sarv.cognitive.recall', execution_locus: 'client', side_effects: 'read', default_timeout: 20 });
  };
  const recallRequests = () => sent.filter((s) => s.cmd === 'cfp_recall_for_ai').map((s) => s.args);

  it.each([
    ['a plain question keeps the given profiles', 'tomatoes in the garden', ['default_search'], ['default_search']],
    ['a question about pictures is planned onto the image profile', 'photos of tomatoes', ['default_search'], ['search_images']],
  ])('%s and sends the embedded query vector', async (_name, query, profiles, expected) => {
    sent.length = 0;
    const result = await recall({ protocol_version: 'cfp/0.1', query, profiles, limit: 5 });
    expect(result).toMatchObject({ status: 'ok', error: null });
    const [request] = recallRequests();
    expect(request.queryVector).toEqual(bagOfWordsVector(query));
    expect((request.queryVector as number[]).length).toBeGreaterThan(0);
    expect(request).toMatchObject({ vaultPath: vault, timeoutSecs: 20, hostQueryContext: { scope_intent: 'global' } });
    expect(request.request).toMatchObject({ protocol_version: 'cfp/0.1', query, limit: 5 });
    expect((request.request as { profiles: string[] }).profiles).toEqual(expected);
  });

  it('refuses arguments outside the contract without reaching the core or the service', async () => {
    sent.length = 0;
    cloud.reset();
    expect(await recall({ protocol_version: 'cfp/0.1', query: 'x', profiles: [] })).toMatchObject({ status: 'failed', error: { code: 'InvalidRequest' } });
    expect(recallRequests()).toEqual([]);
    expect(cloud.log).toEqual([]);
  });
});
